/*
 * Checks the two decisions around transparent gzip as tables: whether a request should ask for it,
 * and whether the answer should then be inflated. Each case builds its header from scratch and
 * calls one predicate, with no connection or decoder involved.
 */
#include "forwarding/transport/gzip_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace screenproxy::forwarding::transport {
namespace {

TEST(GzipRule, AskedOnlyWhenTheClientAskedForNoEncodingAndNoRange) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    bool want;
  } cases[] = {
      {"plain GET", "GET", {}, true},
      {"POST", "POST", {}, true},
      {"HEAD", "HEAD", {}, false},
      {"client's own encoding", "GET", {{"Accept-Encoding", "br"}}, false},
      {"empty first Accept-Encoding",
       "GET",
       {{"Accept-Encoding", ""}, {"Accept-Encoding", "br"}},
       true},
      {"range", "GET", {{"Range", "bytes=0-9"}}, false},
      {"empty first Range", "GET", {{"Range", ""}}, true},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    // Added in table order, because the first value decides: an empty Accept-Encoding followed by
    // "br" counts as no encoding asked for, so gzip is still requested.
    for (const auto& [n, v] : c.fields) r.header.add(n, v);
    EXPECT_EQ(transportRequestsGzip(r), c.want) << c.name;
  }
}

// All three conditions must hold together. The first Content-Encoding value is compared whole and
// without regard to case, so "GZip" matches while "gzip, br" does not.
TEST(GzipRule, InflatedOnlyWhenAskedWithABodyAndGzipFirst) {
  struct Case {
    const char* name;
    bool asked;
    bool body;
    std::vector<std::string> encodings;
    bool want;
  } cases[] = {
      {"gzip", true, true, {"gzip"}, true},
      {"letters in any case", true, true, {"GZip"}, true},
      {"not asked: relayed as sent", false, true, {"gzip"}, false},
      {"no body (HEAD, 204, 304)", true, false, {"gzip"}, false},
      {"no encoding", true, true, {}, false},
      {"another coding", true, true, {"br"}, false},
      {"the first value decides", true, true, {"identity", "gzip"}, false},
      {"a list is not gzip", true, true, {"gzip, br"}, false},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (const auto& v : c.encodings) h.add("Content-Encoding", v);
    EXPECT_EQ(decodesGzip(c.asked, c.body, h), c.want) << c.name;
  }
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
