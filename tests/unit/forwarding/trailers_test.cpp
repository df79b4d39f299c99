// The plan for a relayed response's trailers, case by case (the relay itself is exercised in
// forwarder_test.cpp).
#include "forwarding/trailers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace screenproxy::forwarding {
namespace {

TEST(PlanTrailers, Table) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> announced;
    Fields received;
    bool flush;
    Fields delivered;  // in order, as added to the client response's header map
  } cases[] = {
      {"nothing announced, nothing came", {}, {}, false, {}},
      // The response must still go out chunked: its head announced trailers.
      {"announced, none came", {"X-Sum"}, {}, true, {}},
      {"announced and came", {"X-Sum"}, {{"X-Sum", "7"}}, true, {{"X-Sum", "7"}}},
      {"names match whatever their case", {"X-Sum"}, {{"x-sum", "7"}}, true, {{"X-Sum", "7"}}},
      {"a repeated field keeps each value",
       {"X-Sum"},
       {{"X-Sum", "1"}, {"X-Sum", "2"}},
       true,
       {{"X-Sum", "1"}, {"X-Sum", "2"}}},
      {"some of the announced came, in their own order",
       {"X-A", "X-B", "X-C"},
       {{"X-C", "3"}, {"X-A", "1"}},
       true,
       {{"X-C", "3"}, {"X-A", "1"}}},
      {"came unannounced", {}, {{"X-Sum", "7"}}, true, {{"Trailer:X-Sum", "7"}}},
      // One name more than announced sends every trailer, the announced ones too, prefixed.
      {"one more than announced",
       {"X-Sum"},
       {{"X-Sum", "7"}, {"X-More", "8"}},
       true,
       {{"Trailer:X-Sum", "7"}, {"Trailer:X-More", "8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::HeaderMap received;
    for (const auto& [name, value] : c.received) received.add(name, value);
    TrailerDelivery d = planTrailers(c.announced, received);
    EXPECT_EQ(d.flush, c.flush);
    Fields delivered;
    for (const auto& f : d.fields) delivered.emplace_back(f.name, f.value);
    EXPECT_EQ(delivered, c.delivered);
  }
}

}  // namespace
}  // namespace screenproxy::forwarding
