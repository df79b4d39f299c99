#include "http/status.h"

#include <gtest/gtest.h>

#include <climits>

namespace screenproxy::http {
namespace {

TEST(StatusLine, KnownUnknownAndShortCodes) {
  struct Case {
    int major, minor, code;
    const char* want;
  } cases[] = {
      {1, 1, 200, "HTTP/1.1 200 OK"},
      {1, 0, 404, "HTTP/1.0 404 Not Found"},
      {1, 1, 599, "HTTP/1.1 599 status code 599"},
      {1, 1, 99, "HTTP/1.1 099 status code 99"},
      {1, 1, 7, "HTTP/1.1 007 status code 7"},
      {2, 0, 502, "HTTP/2.0 502 Bad Gateway"},
      // The longest line there can be: the buffer it is written to must hold it.
      {INT_MIN, INT_MIN, INT_MIN,
       "HTTP/-2147483648.-2147483648 -2147483648 status code -2147483648"},
      {1, 1, 511, "HTTP/1.1 511 Network Authentication Required"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusLine(c.major, c.minor, c.code), c.want) << c.code;
}

}  // namespace
}  // namespace screenproxy::http
