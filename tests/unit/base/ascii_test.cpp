#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace screenproxy::base {
namespace {

TEST(AsciiTest, CanonicalHeaderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Type", "Content-Type"},  // already canonical: unchanged
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-type", "Content-Type"},  // one letter off after a hyphen
      {"ConTent-Type", "Content-Type"},  // one letter off inside a word
      {"x-forwarded-for", "X-Forwarded-For"},
      {"te", "Te"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"x_y", "X_y"},  // only a hyphen starts a word
      {"1abc", "1abc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(canonicalHeaderName(in), want) << in;
    std::string s = in;
    canonicalizeHeaderName(s);
    EXPECT_EQ(s, want) << in;
  }
}

}  // namespace
}  // namespace screenproxy::base
