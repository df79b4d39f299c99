/*
 * Checks the spelling of header names and the walk over comma-separated lists. Names go through
 * both the copying and the in-place function, which must agree. Lists are collected item by item,
 * with the set of blanks to trim given by each case.
 */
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
TEST(AsciiTest, CommaSeparatedListItems) {
  struct Case {
    std::string_view list;
    std::string_view blanks;
    std::vector<std::string> items;
  } cases[] = {
      {"", " \t", {}},
      {"a", " \t", {"a"}},
      {" a ,b,\t c\t", " \t", {"a", "b", "c"}},
      {",, a,,b ,", " \t", {"a", "b"}},
      {"a\r\n, b", " \t", {"a\r\n", "b"}},
      {"a\r\n, b", " \t\r\n", {"a", "b"}},
      {"x;q=1, \"y\"", " \t", {"x;q=1", "\"y\""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The callable returns nothing here, so the walk has no answer to stop on and must report
    // false. Empty items are skipped: ",, a,,b ," gives only "a" and "b". With " \t" as blanks,
    // "a\r\n" keeps its line break.
    bool stopped = forEachListItem(
        c.list, [&](std::string_view item) { got.emplace_back(item); }, c.blanks);
    EXPECT_FALSE(stopped) << c.list;
    EXPECT_EQ(got, c.items) << c.list;
  }
  // A callable that answers true stops the walk there.
  std::vector<std::string> seen;
  EXPECT_TRUE(forEachListItem("a, b, c", [&](std::string_view item) {
    seen.emplace_back(item);
    return item == "b";
  }));
  // The item that stopped the walk has been seen, but "c" after it has not.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(forEachListItem("a, b", [](std::string_view) { return false; }));
}

}  // namespace screenproxy::base
