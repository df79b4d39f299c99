#include "screening/url_encoded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace screenproxy::screening {
namespace {

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

Pairs flatten(const ValueList& list) {
  Pairs out;
  for (const auto& e : list.entries()) {
    out.emplace_back(e.name, std::vector<std::string>(e.values.begin(), e.values.end()));
  }
  return out;
}

TEST(UrlEncodedTest, Decoding) {
  struct Case {
    std::string text;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"q=select+*+from+t", {{"q", {"select * from t"}}}},
      {"q=sel%65ct%20x", {{"q", {"select x"}}}},
      {"q=%2B", {{"q", {"+"}}}},  // an escaped plus is a plus, not a blank
      {"q", {{"q", {""}}}},       // no "=": the empty value
      {"q=", {{"q", {""}}}},
      {"=x", {{"", {"x"}}}},
      {"a=b=c", {{"a", {"b=c"}}}},                   // the first "=" splits
      {"q=a&q=delete", {{"q", {"a", "delete"}}}},    // values keep their order
      {"Q=1&q=2", {{"Q", {"1"}}, {"q", {"2"}}}},     // names compare as bytes
      {"&a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}},  // empty pairs are skipped
      {"a=%00%ff", {{"a", {std::string("\0\xff", 2)}}}},
      {"a=%4a%4A", {{"a", {"JJ"}}}},
      // Pairs that a stricter decoding would drop are kept: a ";" is an ordinary byte and a "%"
      // without two hexadecimal digits stands for itself, so such values are still screened.
      {"q=select+*+from+t;", {{"q", {"select * from t;"}}}},
      {"a;b=1", {{"a;b", {"1"}}}},
      {"a=%zz&b=x", {{"a", {"%zz"}}, {"b", {"x"}}}},
      {"a=%", {{"a", {"%"}}}},
      {"a=%4", {{"a", {"%4"}}}},
      {"a=100%&b=%3B", {{"a", {"100%"}}, {"b", {";"}}}},
      {"%zz=1", {{"%zz", {"1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(flatten(decodeUrlEncoded(c.text)), c.want);
  }
}

TEST(UrlEncodedTest, ManyDistinctNamesStayLinear) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "n" + std::to_string(i) + "=v&";
  ValueList list = decodeUrlEncoded(text);
  ASSERT_EQ(list.entries().size(), 100000u);
  EXPECT_EQ(list.valuesOf("n99999"), std::vector<std::string_view>{"v"});
  EXPECT_TRUE(list.valuesOf("missing").empty());
}

}  // namespace
}  // namespace screenproxy::screening

namespace screenproxy::screening {
namespace {

// The byte-by-byte reading of the rules, to check the decoder (which works eight bytes at a time
// where it can) against.
std::string referenceUnescape(std::string_view in) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

TEST(UrlEncodedTest, ComponentDecodingAgreesWithTheByteByByteRules) {
  const std::string alphabet = std::string("+%aF09gz ;=&") + '\0' + "\xc3\xa9\xff";
  uint64_t seed = 7;
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  for (int i = 0; i < 50000; ++i) {
    std::string in;
    size_t len = next(40);
    for (size_t k = 0; k < len; ++k) in.push_back(alphabet[next(alphabet.size())]);
    std::string out = "prefix";
    unescapeFormComponent(in, out);
    ASSERT_EQ(out, "prefix" + referenceUnescape(in)) << in;
  }
}

}  // namespace
}  // namespace screenproxy::screening

namespace screenproxy::screening {
namespace {

// The rules of decodeUrlEncoded spelled out one step at a time: split at "&", skip empty pairs,
// split at the first "=", unescape both halves, group the values by name in order of first
// appearance.
Pairs referenceDecode(std::string_view text) {
  Pairs out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = referenceUnescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : referenceUnescape(pair.substr(eq + 1));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it == out.end()) {
      out.push_back({name, {value}});
    } else {
      it->second.push_back(value);
    }
  }
  return out;
}

// The one-pass decoder (eight bytes at a time between delimiters) against the step-by-step rules,
// on texts dense in delimiters and escapes and on texts with long plain runs, including many
// repeated names so that the grouping past the index threshold is covered.
TEST(UrlEncodedTest, DecodingAgreesWithTheStepByStepRules) {
  const std::string dense = std::string("&=+%aF09g;") + '\0' + "\xc3\xff";
  uint64_t seed = 11;
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t len = next(i % 10 == 0 ? 400 : 60);
    while (text.size() < len) {
      if (next(4) == 0) {
        text.append(next(20), static_cast<char>('a' + next(3)));  // a plain run, few names
      } else {
        text.push_back(dense[next(dense.size())]);
      }
    }
    ASSERT_EQ(flatten(decodeUrlEncoded(text)), referenceDecode(text)) << text;
  }
}

TEST(UrlEncodedTest, DecodingAppendsToAList) {
  ValueList list;
  decodeUrlEncoded("a=1&b=2", list);
  decodeUrlEncoded("a=3&c", list);
  EXPECT_EQ(flatten(list), (Pairs{{"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}}}));
}

}  // namespace
}  // namespace screenproxy::screening
