#include "admin/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace screenproxy::admin {
namespace {

TEST(JsonString, EscapesEveryByteThatJsonDoesNotTakeAsItIs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/path?a=1&b=2", R"("/path?a=1&b=2")"},
      {R"(a"b\c/)", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      // Valid UTF-8 is copied, whatever the character.
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"\xC2\x85", "\"\xC2\x85\""},
      // A byte that is not part of valid UTF-8 is written as its value; the rest goes on.
      {"\xff", R"("\u00ff")"},
      {"a\xC3", R"("a\u00c3")"},
      {"\xC3(", R"("\u00c3(")"},
      {"\xC0\xAF", R"("\u00c0\u00af")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},            // surrogate half
      {"\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       R"("\u00e2\u0082x")"},  // cut short
  };
  for (const Case& c : cases) {
    std::string out = "[";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << testing::PrintToString(c.in);
  }
}

TEST(JsonNumbers, MillisecondsWithThreeDecimals) {
  struct Case {
    int64_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {0, "0.000"},         {999, "0.000"},         {1'000, "0.001"},
      {1'234'567, "1.234"}, {12'000'000, "12.000"}, {61'000'999'999, "61000.999"},
      {-5, "0.000"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendMillis(out, c.nanos);
    EXPECT_EQ(out, c.want) << c.nanos;
  }
  std::string out;
  appendDecimal(out, 18446744073709551615u);
  EXPECT_EQ(out, "18446744073709551615");
}

}  // namespace
}  // namespace screenproxy::admin
