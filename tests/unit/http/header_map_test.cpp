/*
 * Checks that a header map stores names in canonical case, finds them in any case and keeps
 * repeated values in order; the steps share one map, so each relies on those before it.
 */
#include "http/header_map.h"

#include <gtest/gtest.h>

namespace screenproxy::http {
namespace {

TEST(HeaderMapTest, CanonicalNamesCaseInsensitiveLookupOrderedValues) {
  HeaderMap h;
  h.add("content-TYPE", "text/plain");
  h.add("x-forwarded-for", "1.2.3.4");
  h.add("X-FORWARDED-FOR", "5.6.7.8");
  h.add("www-authenticate", "a");
  EXPECT_EQ(h.fields()[0].name, "Content-Type");
  EXPECT_EQ(h.fields()[3].name, "Www-Authenticate");
  EXPECT_EQ(h.value("CONTENT-type"), "text/plain");
  EXPECT_EQ(h.values("X-Forwarded-For"), (std::vector<std::string_view>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(h.names(),
            (std::vector<std::string_view>{"Content-Type", "X-Forwarded-For", "Www-Authenticate"}));
  EXPECT_EQ(h.get("Missing"), nullptr);
  EXPECT_EQ(h.value("Missing"), "");

  // Replaces both earlier values with one, which is why two fields remain after the removal below.
  h.set("x-forwarded-for", "9.9.9.9");
  EXPECT_EQ(h.values("X-Forwarded-For"), (std::vector<std::string_view>{"9.9.9.9"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.size(), 2u);
}

}  // namespace
}  // namespace screenproxy::http
