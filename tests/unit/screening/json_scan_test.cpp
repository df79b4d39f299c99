// The strict JSON scanner: one passing and one failing row per rule, the limits (depth, number
// range), surrogates, invalid UTF-8, duplicate keys, and a differential check against a plain
// recursive reference decoder over generated documents, valid and mutated.
#include "screening/json_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace screenproxy::screening {
namespace {

using Members = std::map<std::string, std::string>;

// The scan as a map (nullopt on error); fails the test when a key is reported twice.
std::optional<Members> scan(std::string_view doc) {
  // The members are views into the document or the scan result, so they are copied into a map of
  // owned strings that can outlive both.
  auto result = scanJson(doc);
  if (!result.ok()) return std::nullopt;
  Members m;
  for (const auto& member : result->members()) {
    // A plain assignment into the map would hide a key reported twice; emplace returns false for
    // it. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(m.emplace(member.key, member.value).second) << "key twice: " << member.key;
  }
  return m;
}

// Members{} and nullopt are different answers: the first is a document accepted without any text
// member to report, the second a refused one.
struct Row {
  const char* name;
  std::string doc;
  std::optional<Members> want;  // nullopt: the document is refused
};

void runRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    std::optional<Members> got = scan(r.doc);
    // ASSERT ends the table at the first disagreement, because the comparison below may read
    // *r.want only when both sides hold a map. The document is scanned again just to get its error
    // text for the message.
    ASSERT_EQ(got.has_value(), r.want.has_value())
        << r.name << ": " << ::testing::PrintToString(r.doc)
        << (got ? "" : " refused: " + scanJson(r.doc).error().message);
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.name;
    }
  }
}

const std::nullopt_t kError = std::nullopt;

TEST(JsonScanTest, Grammar) {
  runRows({
      {"object", R"({"q":"select 1","n":1})", Members{{"q", "select 1"}}},
      {"empty object", "{}", Members{}},
      {"empty body", "", kError},
      {"only white space", " \t\r\n", kError},
      {"surrounding white space", " \t\r\n{\"q\":\"x\"}\n\r\t ", Members{{"q", "x"}}},
      {"form feed is no white space", "{\"q\":\"x\"}\f", kError},
      {"vertical tab is no white space", "\v{}", kError},
      {"no-break space is no white space", "\xc2\xa0{}", kError},
      {"byte-order mark", "\xef\xbb\xbf{}", kError},
      {"data after the value", R"({"q":"x"}x)", kError},
      {"second value", "{} {}", kError},
      {"truncated object", R"({"q":"x")", kError},
      {"truncated string", R"({"q":"x)", kError},
      {"truncated after comma", R"({"q":"x",)", kError},
      {"trailing comma in object", R"({"q":"x",})", kError},
      {"trailing comma in list", R"({"q":[1,]})", kError},
      {"leading comma", R"({,"q":"x"})", kError},
      {"missing colon", R"({"q" "x"})", kError},
      {"missing comma", R"({"q":"x" "r":"y"})", kError},
      {"single quotes", R"({'q':'x'})", kError},
      {"unquoted key", R"({q:"x"})", kError},
      {"comment", "{/*c*/}", kError},
      {"line comment", "{}//", kError},
      {"mismatched close", R"({"q":[1}})", kError},
      {"literals", R"({"a":true,"b":false,"c":null,"q":"x"})", Members{{"q", "x"}}},
      {"capital literal", R"({"a":True})", kError},
      {"truncated literal", R"({"a":nul})", kError},
      {"literal with tail", R"({"a":nullx})", kError},
      // Only text members of a top-level object are reported.
      {"nested values are not members", R"({"q":["select 1"],"r":{"s":"select 1"}})", Members{}},
      {"top-level list", R"([{"q":"select 1"}])", Members{}},
      {"top-level text", R"("select 1")", Members{}},
      {"top-level null", "null", Members{}},
      {"top-level number", " -0.5e-3 ", Members{}},
      {"key is kept apart from value", R"({"select 1":"x"})", Members{{"select 1", "x"}}},
      // Nested values are still checked in full.
      {"error inside a nested value", R"({"q":"x","r":[{"s":tru}]})", kError},
      {"error in a top-level list", "[1,2,]", kError},
  });
}

// Numbers are never reported as members, so a row that has a q beside the number shows that the
// scan found the number's end and carried on. The row with 1 and 5000 zeros shows that length is
// no reason to refuse.
TEST(JsonScanTest, Numbers) {
  runRows({
      {"integer", R"({"n":0,"m":-0,"o":120,"q":"x"})", Members{{"q", "x"}}},
      {"fraction and exponent", R"({"n":-1.5e+10,"m":2E-3,"o":0.0e0,"q":"x"})",
       Members{{"q", "x"}}},
      {"leading zero", R"({"n":01})", kError},
      {"negative leading zero", R"({"n":-01})", kError},
      {"plus sign", R"({"n":+1})", kError},
      {"bare minus", R"({"n":-})", kError},
      {"dot without digits", R"({"n":1.})", kError},
      {"dot first", R"({"n":.5})", kError},
      {"exponent without digits", R"({"n":1e})", kError},
      {"exponent sign only", R"({"n":1e+})", kError},
      {"hex", R"({"n":0x10})", kError},
      // Python's json module reads these, so they are numbers here.
      {"infinity word", R"({"n":Infinity,"q":"x"})", Members{{"q", "x"}}},
      {"negative infinity word", R"({"n":-Infinity,"q":"x"})", Members{{"q", "x"}}},
      {"NaN", R"({"q":"select 1","n":NaN})", Members{{"q", "select 1"}}},
      {"other spellings", R"({"n":nan})", kError},
      {"infinity abbreviated", R"({"n":Inf})", kError},
      {"plus infinity", R"({"n":+Infinity})", kError},
      // A number of any magnitude is a number: readers take an overflow as an infinity.
      {"overflow", R"({"q":"select 1","n":1e400})", Members{{"q", "select 1"}}},
      {"negative overflow", R"({"n":-1e400})", Members{}},
      {"nested overflow", R"({"q":"x","n":[[{"m":1e309}]]})", Members{{"q", "x"}}},
      {"overflow in a top-level list", "[1e400]", Members{}},
      {"underflow", R"({"q":"x","n":1e-400})", Members{{"q", "x"}}},
      {"precision loss", R"({"q":"x","n":3.14159265358979323846264338327950288})",
       Members{{"q", "x"}}},
      {"long integer", "{\"q\":\"x\",\"n\":1" + std::string(5000, '0') + "}", Members{{"q", "x"}}},
      {"huge exponent", R"({"n":1e99999999999999999999999})", Members{}},
      {"huge negative exponent", R"({"q":"x","n":1e-99999999999999999999999})",
       Members{{"q", "x"}}},
  });
}

// The raw NUL row passes its length, 11, because the literal would otherwise end at the NUL. Some
// literals are split, as in "\xbd" "b", because a hex escape takes in every hex digit that follows
// it.
TEST(JsonScanTest, Strings) {
  runRows({
      {"two-character escapes", R"({"q":"\"\\\/\b\f\n\r\t"})", Members{{"q", "\"\\/\b\f\n\r\t"}}},
      {"unicode escape", R"({"q":"sel\u0065ct 1"})", Members{{"q", "select 1"}}},
      {"escaped tab", R"({"q":"select\t1"})", Members{{"q", "select\t1"}}},
      {"raw tab", "{\"q\":\"select\t1\"}", kError},
      {"raw line feed", "{\"q\":\"a\nb\"}", kError},
      {"raw NUL", std::string("{\"q\":\"a\0b\"}", 11), kError},
      {"raw control in a nested string", "{\"q\":[\"\x1f\"]}", kError},
      {"raw DEL is fine", "{\"q\":\"a\x7f\"}", Members{{"q", "a\x7f"}}},
      {"escaped NUL", R"({"q":"a\u0000b"})", Members{{"q", std::string("a\0b", 3)}}},
      {"upper-case hex", R"({"q":"\u00E9\u00e9"})", Members{{"q", "\xc3\xa9\xc3\xa9"}}},
      {"unknown escape", R"({"q":"\x41"})", kError},
      {"escaped single quote", R"({"q":"\'"})", kError},
      {"short unicode escape", R"({"q":"\u12"})", kError},
      {"non-hex unicode escape", R"({"q":"\u12g4"})", kError},
      {"escape at the end", R"({"q":"\)", kError},
      {"bad escape in a nested string", R"({"q":[{"a":"\v"}]})", kError},
      // Surrogate escapes: a high one followed by a low one is one character.
      {"surrogate pair", R"({"q":"\ud83d\ude00"})", Members{{"q", "\xf0\x9f\x98\x80"}}},
      {"lone high surrogate", R"({"q":"a\ud83db"})",
       Members{{"q",
                "a\xef\xbf\xbd"
                "b"}}},
      {"lone low surrogate", R"({"q":"\ude00"})", Members{{"q", "\xef\xbf\xbd"}}},
      {"high surrogate at the end", R"({"q":"\ud83d"})", Members{{"q", "\xef\xbf\xbd"}}},
      {"high then non-surrogate escape", R"({"q":"\ud83d\u0041"})",
       Members{{"q",
                "\xef\xbf\xbd"
                "A"}}},
      {"two high then low", R"({"q":"\ud83d\ud83d\ude00"})",
       Members{{"q", "\xef\xbf\xbd\xf0\x9f\x98\x80"}}},
      {"reversed pair", R"({"q":"\ude00\ud83d"})", Members{{"q", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"high surrogate then text escape", R"({"q":"\ud83d\n"})", Members{{"q", "\xef\xbf\xbd\n"}}},
      // Invalid UTF-8 inside strings is accepted, each bad byte becoming U+FFFD.
      {"valid UTF-8 kept", "{\"q\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
       Members{{"q", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}},
      {"invalid byte",
       "{\"q\":\"a\xff"
       "b\"}",
       Members{{"q",
                "a\xef\xbf\xbd"
                "b"}}},
      {"truncated sequence, byte by byte",
       "{\"q\":\"\xe2\x82"
       "a\"}",
       Members{{"q",
                "\xef\xbf\xbd\xef\xbf\xbd"
                "a"}}},
      {"overlong form", "{\"q\":\"\xc0\xaf\"}", Members{{"q", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"overlong three-byte form", "{\"q\":\"\xe0\x80\xaf\"}",
       Members{{"q", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"invalid byte just before the quote, more data behind",
       "{\"q\":\"\xff"
       "abc\",\"r\":\"0123456789\"}",
       Members{{"q",
                "\xef\xbf\xbd"
                "abc"},
               {"r", "0123456789"}}},
      {"encoded surrogate", "{\"q\":\"\xed\xa0\x80\"}",
       Members{{"q", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"past U+10FFFF", "{\"q\":\"\xf4\x90\x80\x80\"}",
       Members{{"q", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      // A key with something that is no character stands for its raw bytes, behind 0xFF.
      {"invalid byte in a key", "{\"\xff\":\"x\"}", Members{{"\xff\xff", "x"}}},
      {"lone surrogate in a key", R"({"q\ud800":"x"})", Members{{"\xffq\\ud800", "x"}}},
      {"surrogate pair in a key", R"({"\ud83d\ude00":"x"})", Members{{"\xf0\x9f\x98\x80", "x"}}},
      {"invalid byte before the closing quote", "{\"q\":\"\xc3\"}", Members{{"q", "\xef\xbf\xbd"}}},
      {"invalid UTF-8 outside strings", "{\"q\":\"x\"}\xff", kError},
      {"long plain text", "{\"q\":\"" + std::string(1000, 'a') + "\"}",
       Members{{"q", std::string(1000, 'a')}}},
      {"escape after a long run", "{\"q\":\"" + std::string(40, 'a') + "\\n\"}",
       Members{{"q", std::string(40, 'a') + "\n"}}},
      {"control byte after a long run", "{\"q\":\"" + std::string(40, 'a') + "\x01\"}", kError},
  });
}

TEST(JsonScanTest, DuplicateKeys) {
  runRows({
      {"last value wins", R"({"q":"select 1","q":"x"})", Members{{"q", "x"}}},
      {"last value wins through an escaped key", R"({"q":"select 1","\u0071":"x"})",
       Members{{"q", "x"}}},
      {"escaped key first", R"({"\u0071":"select 1","q":"x"})", Members{{"q", "x"}}},
      {"a later non-text value removes the text", R"({"q":"select 1","q":1})", Members{}},
      {"a later object removes the text", R"({"q":"select 1","q":{"a":"b"}})", Members{}},
      {"a later text replaces a non-text", R"({"q":[1],"q":"x"})", Members{{"q", "x"}}},
      {"keys differ in case", R"({"q":"a","Q":"b"})", Members{{"q", "a"}, {"Q", "b"}}},
      {"nested duplicates do not count", R"({"q":"a","r":{"q":"b"}})", Members{{"q", "a"}}},
      // Readers keep these keys apart (one holds U+FFFD, the other a byte or a surrogate), so
      // each value is tested.
      {"invalid UTF-8 and U+FFFD", "{\"\xff\":\"a\",\"\\ufffd\":\"b\"}",
       Members{{"\xef\xbf\xbd", "b"}, {"\xff\xff", "a"}}},
      {"keys differing in a lone surrogate", R"({"q\ud800":"select 1","q\udbff":"x"})",
       Members{{"\xffq\\ud800", "select 1"}, {"\xffq\\udbff", "x"}}},
      {"lone surrogate and U+FFFD", R"({"q\ud800":"select 1","q\ufffd":"x"})",
       Members{{"\xffq\\ud800", "select 1"}, {"q\xef\xbf\xbd", "x"}}},
      {"the same raw key twice", R"({"q\ud800":"select 1","q\ud800":"x"})",
       Members{{"\xffq\\ud800", "x"}}},
  });
}

// The members come in the order of the occurrences that decide them, which is the order their
// values are tested and logged in.
TEST(JsonScanTest, MembersInTheOrderOfTheirDecidingOccurrences) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // In the first row the later a replaces the earlier one and takes its own place, after b. In the
  // third, null removes y, and z moves from first to last.
  const std::pair<std::string, Pairs> cases[] = {
      {R"({"a":"1","b":"2","a":"3","c":"4"})", {{"b", "2"}, {"a", "3"}, {"c", "4"}}},
      {R"({"a":"1","b":"2","c":3,"a":[],"b":"5"})", {{"b", "5"}}},
      {R"({"z":"1","y":"2","x":"3","y":null,"w":"4","z":"5"})",
       {{"x", "3"}, {"w", "4"}, {"z", "5"}}},
  };
  // These rows do not go through scan(), whose map would sort the keys and lose the order under
  // test.
  for (const auto& [doc, want] : cases) {
    auto result = scanJson(doc);
    ASSERT_TRUE(result.ok()) << doc;
    Pairs got;
    for (const auto& m : result->members()) got.emplace_back(m.key, m.value);
    EXPECT_EQ(got, want) << doc;
  }
}

// Objects and lists alternate, starting with an object: depth 3 around 1 gives {"a":[{"a":1}]}.
std::string nested(size_t depth, std::string_view inner) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += (i % 2 == 0) ? "{\"a\":" : "[";
  doc += inner;
  // The index runs back from depth - 1 to 0, so each level gets the bracket that matches its
  // opening one. The decrement inside the condition keeps the unsigned index from wrapping before
  // the last round.
  for (size_t i = depth; i-- > 0;) doc += (i % 2 == 0) ? "}" : "]";
  return doc;
}

// The limit counts open containers of either kind, and an empty one counts as well: kJsonMaxDepth
// - 1 levels around [] reach the limit and pass, one level more fails.
TEST(JsonScanTest, Depth) {
  EXPECT_TRUE(scanJson(nested(kJsonMaxDepth, "1")).ok());
  auto deep = scanJson(nested(kJsonMaxDepth + 1, "1"));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message.find("nesting too deep"), std::string::npos);
  // The deepest level may be an empty container.
  EXPECT_TRUE(scanJson(nested(kJsonMaxDepth - 1, "[]")).ok());
  EXPECT_FALSE(scanJson(nested(kJsonMaxDepth, "[]")).ok());
  EXPECT_FALSE(
      scanJson(std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']')).ok());
  EXPECT_TRUE(scanJson(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')).ok());
  // A deep document that is cut short is refused, not crashed on.
  EXPECT_FALSE(scanJson(std::string(1000000, '[')).ok());
}

// A text without escapes is returned as a view, which ties the result to the document: doc must
// stay alive and unchanged for as long as the members are read.
TEST(JsonScanTest, PlainMembersViewTheDocument) {
  std::string doc = R"({"q":"plain","r":"esc\u0061ped"})";
  auto result = scanJson(doc);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->members().size(), 2u);
  const auto& q = result->members()[0];
  EXPECT_EQ(q.value, "plain");
  // Equal text would not prove a view, so the address itself must lie within the document.
  EXPECT_GE(q.value.data(), doc.data());
  EXPECT_LT(q.value.data(), doc.data() + doc.size());
  EXPECT_EQ(result->members()[1].value, "escaped");
  // Moving the result keeps the decoded texts where the members point.
  JsonTopLevelStrings moved = std::move(*result);
  // With common string implementations a text as short as this one sits inside the string object
  // and changes its address on a move. It would therefore expose members that still point at the
  // old place.
  EXPECT_EQ(moved.members()[1].value, "escaped");
}

// A reported offset promises that no member views the document before it. A caller may then drop
// those bytes while the scan goes on, so an offset beyond a retained view would leave that view
// dangling.
TEST(JsonScanTest, ProgressOffsetsNeverPassARetainedView) {
  // A large nested list, then a text member too long to be copied: the offsets may pass the
  // list, and the key that came before it must no longer view the document.
  std::string doc = "{\"data\":[";
  while (doc.size() < 3 * kJsonProgressInterval) doc += "[1,2,3,\"abcdef\"],";
  std::string text = "select 1 " + std::string(kJsonProgressInterval, 'x');
  doc += "0],\"q\":\"" + text + "\",\"tail\":[";
  // Kept as an index and not as a pointer, because the document still grows below and may move.
  // The list before it holds no "select 1", so the first match is the start of the text.
  size_t textAt = doc.find("select 1");
  while (doc.size() < 8 * kJsonProgressInterval) doc += "0,";
  // The long list behind the text gives the scan several more intervals to report, during which
  // the offset must stay at or before the text.
  doc += "0]}";
  std::vector<size_t> offsets;
  auto result = scanJson(doc, [&](size_t off) { offsets.push_back(off); });
  ASSERT_TRUE(result.ok());
  ASSERT_GE(offsets.size(), 4u);
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GE(offsets[i], offsets[i - 1]);
  EXPECT_GT(offsets.front(), kJsonProgressInterval / 2);  // the key "data" does not hold it back
  for (size_t off : offsets) EXPECT_LE(off, textAt);      // the retained text does
  ASSERT_EQ(result->members().size(), 1u);
  const auto& m = result->members()[0];
  EXPECT_EQ(m.key, "q");
  EXPECT_EQ(m.value, text);
  // A text longer than the interval is not copied, so its view must start exactly where the text
  // stands in the document.
  EXPECT_EQ(m.value.data(), doc.data() + textAt);
  // True for a view that lies outside the document, which means that its bytes were copied.
  auto owned = [&](std::string_view v) {
    return v.data() < doc.data() || v.data() >= doc.data() + doc.size();
  };
  // The key may have been copied or may still view the document. In the second case it has to lie
  // at or after the last offset reported.
  EXPECT_TRUE(owned(m.key) || static_cast<size_t>(m.key.data() - doc.data()) >= offsets.back());
}

TEST(JsonScanTest, ShortTextMembersDoNotHoldProgressBack) {
  // Short texts around a large list, the common shape of a big upload: they are copied, so the
  // offsets follow the scan instead of staying at the first text.
  std::string doc = "{\"title\":\"hello\",\"esc\":\"a\\u0062\",\"big\":[";
  while (doc.size() < 6 * kJsonProgressInterval) doc += "[1,\"select 1\",{\"k\":null}],";
  // An empty text is a member like any other and has to be reported with its empty value.
  doc += "0],\"q\":\"select 1\",\"e\":\"\"}";
  std::vector<size_t> offsets;
  auto result = scanJson(doc, [&](size_t off) { offsets.push_back(off); });
  ASSERT_TRUE(result.ok());
  ASSERT_GE(offsets.size(), 4u);
  // If the first text were kept as a view, the offsets would stay at its place near the start of
  // the document and never get this far.
  EXPECT_GT(offsets.back(), 4 * kJsonProgressInterval);
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& m : result->members()) members.emplace_back(m.key, m.value);
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"title", "hello"}, {"esc", "ab"}, {"q", "select 1"}, {"e", ""}}));
}

TEST(JsonScanTest, ProgressGoesOnInsideALongNestedString) {
  // A nested text is never kept, so the offsets may pass through it; escapes and a fault deep
  // inside it are still read as in a short one.
  std::string body;
  while (body.size() < 5 * kJsonProgressInterval) body += "abcdefghijklmnopqrstuvw\\\"\\u0041xyz";
  // The same long string is scanned twice, once intact and once with a raw control byte just
  // before its closing quote. That byte makes the document invalid only after several intervals
  // have been reported.
  for (const std::string& tail : {std::string(), std::string("\x01")}) {
    std::string doc = "{\"k\":[\"" + body + tail + "\"],\"q\":\"select 1\"}";
    std::vector<size_t> offsets;
    auto result = scanJson(doc, [&](size_t off) { offsets.push_back(off); });
    // Checked before the verdict because both documents must get here: offsets are handed out
    // while the scan runs, so a caller can receive them for a document that is refused in the end.
    ASSERT_GE(offsets.size(), 4u);
    EXPECT_GT(offsets.back(), 4 * kJsonProgressInterval);
    for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GE(offsets[i], offsets[i - 1]);
    if (!tail.empty()) {
      EXPECT_FALSE(result.ok());
      continue;
    }
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->members().size(), 1u);
    EXPECT_EQ(result->members()[0].value, "select 1");
  }
}

// ---------------------------------------------------------------------------------------------
// Reference: a plain recursive decoder that builds every value, written for clarity.

struct RefValue;
// The methods share the cursor i and return false at the first fault, after which the whole decode
// is given up, so the cursor need not be put back. The input is only viewed and has to outlive the
// decoder.
struct RefDecoder {
  std::string_view s;
  size_t i = 0;
  int depth = 0;

  bool ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return true;
  }
  // The cursor stays put on a mismatch, which lets value() try a comma first and then the closing
  // bracket. At the end of the input substr gives an empty view, so the comparison simply fails.
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // Expects no surrogate; str() puts U+FFFD in place of a lone one before calling. U+00E9, for
  // example, takes the second branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
  static void put(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6), out += char(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12), out += char(0x80 | (cp >> 6 & 63)),
          out += char(0x80 | (cp & 63));
    } else {
      out += char(0xF0 | cp >> 18), out += char(0x80 | (cp >> 12 & 63));
      out += char(0x80 | (cp >> 6 & 63)), out += char(0x80 | (cp & 63));
    }
  }
  // Decodes one UTF-8 character generically; false for anything not minimal, in range and
  // outside the surrogates.
  bool utf8(size_t at, uint32_t& cp, size_t& len) {
    unsigned char c = s[at];
    // A continuation byte, 80 to BF, cannot start a character and gets length 0, like ASCII, which
    // str() handles before calling here.
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c >= 0xF8 || at + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = s[at + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 63);
    }
    // The smallest code point that needs each length, indexed by that length. C0 AF decodes to
    // 0x2F, below 0x80, and is refused as overlong. ED A0 80 gives D800, a surrogate, and F4 90 80
    // 80 gives 0x110000, past the range.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  }
  // Reads four digits without moving the cursor, so that str() can look ahead at a possible second
  // half of a surrogate pair.
  bool hex(size_t at, uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[at + k];
      int d = isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')               ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')               ? c - 'A' + 10
                                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    return true;
  }
  // Set by str(): whether the text held only characters (no lone surrogate escape, no byte that
  // is not part of UTF-8), and where its raw bytes began.
  bool whole = true;
  size_t rawStart = 0;
  // Must be called at the opening quote; on success the cursor is just behind the closing one.
  // Every call overwrites whole and rawStart, so a caller has to use them before it decodes
  // another string.
  bool str(std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    whole = true;
    rawStart = i;
    for (;;) {
      if (i >= s.size()) return false;
      unsigned char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i + 1 >= s.size()) return false;
        char e = s[i + 1];
        i += 2;
        // The two strings run in parallel: the position of the letter in the first is the position
        // of its byte in the second. A letter that is not found, such as v, is refused below
        // unless it is u.
        const std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
        if (size_t k = simple.find(e); k != std::string_view::npos) {
          out += meaning[k];
          continue;
        }
        uint32_t u;
        if (e != 'u' || !hex(i, u)) return false;
        i += 4;
        uint32_t lo;
        if (u >= 0xD800 && u < 0xDC00 && s.substr(i, 2) == "\\u" && hex(i + 2, lo) &&
            lo >= 0xDC00 && lo < 0xE000) {
          put(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 6;
        } else {
          bool lone = u >= 0xD800 && u < 0xE000;
          whole = whole && !lone;
          put(out, lone ? 0xFFFD : u);
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++i;
        continue;
      }
      uint32_t cp;
      size_t len;
      if (utf8(i, cp, len)) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        // Only one byte is passed for each replacement, so E2 82 before an a gives two of them and
        // the a is read as itself.
        out += "\xEF\xBF\xBD";
        whole = false;
        ++i;
      }
    }
  }
  // Checks the form only and never computes a value, so 1e400 is accepted. It stops at the first
  // byte that does not fit: of 0x10 it takes the 0, and the caller then fails on the x.
  bool num() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    auto digits = [&] {
      size_t b = i;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
      return i - b;
    };
    size_t intStart = i;
    size_t n = digits();
    // A zero may stand alone but not lead: 0 and -0 pass, 01 and -01 do not.
    if (n == 0 || (n > 1 && s[intStart] == '0')) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    (void)start;
    return true;
  }
  // Any value; for a top-level object, *members gets its text members (last wins).
  bool value(Members* members) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      // Counted on entry, so 10000 open containers pass and the next one fails. A failing return
      // leaves the count raised, which is harmless because the decode ends there.
      if (++depth > 10000) return false;
      ++i;
      ws();
      char close = c == '{' ? '}' : ']';
      // With the empty container handled here, the loop can demand an element after every comma.
      // In [1,] the value after the comma starts with ], which num() refuses for want of a digit.
      if (i < s.size() && s[i] == close) {
        ++i;
        --depth;
        return true;
      }
      for (;;) {
        ws();
        std::string key;
        if (c == '{') {
          if (!str(key)) return false;
          if (!whole) key = "\xFF" + std::string(s.substr(rawStart, i - 1 - rawStart));
          ws();
          if (!lit(":")) return false;
          ws();
        }
        size_t at = i;
        // Passing no map down keeps the texts of nested objects out of the result, while their
        // grammar is still checked.
        if (!value(nullptr)) return false;
        if (members != nullptr) {
          // The old entry goes whatever the new value is, so in {"q":"a","q":1} no q remains. A
          // text is put back just below.
          members->erase(key);
          if (s[at] == '"') {
            // value() has thrown the decoded text away, so it is decoded again from the place
            // noted in at. A separate decoder does this, leaving the cursor of this one untouched.
            RefDecoder sub{s.substr(at), 0, 0};
            std::string text;
            sub.str(text);
            (*members)[key] = text;
          }
        }
        ws();
        if (lit(",")) continue;
        if (!lit(std::string_view(&close, 1))) return false;
        --depth;
        return true;
      }
    }
    if (c == '"') {
      std::string ignored;
      return str(ignored);
    }
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    if (c == 'N') return lit("NaN");
    if (c == 'I') return lit("Infinity");
    // Has to come before num(), which would take the minus sign and then fail for want of a digit.
    if (s.substr(i, 2) == "-I") return lit("-Infinity");
    return num();
  }
  std::optional<Members> document() {
    Members members;
    ws();
    bool object = i < s.size() && s[i] == '{';
    // A top-level value other than an object gets no map. It is checked in full and, when valid,
    // yields an empty map and not nullopt.
    if (!value(object ? &members : nullptr)) return std::nullopt;
    ws();
    if (i != s.size()) return std::nullopt;
    return members;
  }
};

// Every piece it draws from is valid for the scanner, odd strings and numbers included, so a
// document is accepted as long as mutate() has not touched it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    maybeSpace(out);
    // One document in ten is any value, possibly still an object; the others are objects outright,
    // since only those can have members to compare.
    if (pick(10) == 0) {
      value(out, 0);
    } else {
      object(out, 0);
    }
    maybeSpace(out);
    return out;
  }

  // Changes, drops or inserts a few bytes, favouring the bytes that matter to the grammar.
  std::string mutate(std::string doc) {
    static const std::string_view kBytes =
        "{}[],:\"\\ \t\n\x01\xff"
        "0e-+.u";
    // One to three edits. A cut or a removal may empty the document, so the later edits have to
    // cope with length 0.
    size_t n = 1 + pick(3);
    for (size_t k = 0; k < n; ++k) {
      size_t at = doc.empty() ? 0 : pick(doc.size());
      switch (pick(4)) {
        case 0:
          if (!doc.empty()) doc.erase(at, 1);
          break;
        case 1:
          // The byte goes in before an existing one, so nothing is added behind the last byte
          // unless the document is empty.
          doc.insert(doc.begin() + at, kBytes[pick(kBytes.size())]);
          break;
        case 2:
          if (!doc.empty()) doc[at] = kBytes[pick(kBytes.size())];
          break;
        default:
          doc.resize(at);
          break;
      }
    }
    return doc;
  }

 private:
  // n must be at least 1, since n - 1 would wrap for 0 and ask for the whole range of size_t. That
  // is why mutate() checks for an empty document before picking a position.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void maybeSpace(std::string& out) {
    static const char* const kSpace[] = {"", "", " ", "\n", "\t", "\r\n  "};
    out += kSpace[pick(6)];
  }

  void text(std::string& out) {
    static const char* const kPieces[] = {"q",
                                          "select",
                                          " ",
                                          "1",
                                          "a",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b",
                                          "\\f",
                                          "\\n",
                                          "\\r",
                                          "\\t",
                                          "\\u0071",
                                          "\\u0000",
                                          "\\u00e9",
                                          "\\u20AC",
                                          "\\ud83d\\ude00",
                                          "\\ud83d",
                                          "\\ude00",
                                          "\\ud83d\\u0041",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xff",
                                          "\xe2\x82",
                                          "\xc0\xaf",
                                          "\xe0\x80\xaf",
                                          "\xed\xa0\x80",
                                          "\xf4\x90\x80\x80",
                                          "\x7f",
                                          "abcdefghijklmnopqrstuvwxyz"};
    out += '"';
    size_t n = pick(6);
    for (size_t k = 0; k < n; ++k) out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  void key(std::string& out) {
    static const char* const kKeys[] = {"\"q\"", "\"\\u0071\"", "\"r\"",      "\"Q\"",
                                        "\"\"",  "\"\xff\"",    "\"\\ufffd\""};
    if (pick(4) == 0) {
      text(out);
    } else {
      out += kKeys[pick(std::size(kKeys))];
    }
  }

  void number(std::string& out) {
    // The values crowd around the largest double, where 1.7976931348623157e308 still fits and
    // 1.7976931348623159e308 does not. Neither side of that edge may change whether a document is
    // accepted.
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "1",
                                           "-12",
                                           "3.25",
                                           "1e5",
                                           "2E-3",
                                           "1e308",
                                           "1.7976931348623157e308",
                                           "1.7976931348623159e308",
                                           "1e309",
                                           "1e400",
                                           "-1e400",
                                           "NaN",
                                           "-Infinity",
                                           "1e-400",
                                           "0.001e311",
                                           "123456789012345678901234567890",
                                           "0e99999",
                                           "9.99e307"};
    out += kNumbers[pick(std::size(kNumbers))];
  }

  void object(std::string& out, int depth) {
    out += '{';
    size_t n = pick(5);
    for (size_t k = 0; k < n; ++k) {
      if (k) out += ',';
      maybeSpace(out);
      key(out);
      maybeSpace(out);
      out += ':';
      maybeSpace(out);
      value(out, depth + 1);
      maybeSpace(out);
    }
    out += '}';
  }

  void value(std::string& out, int depth) {
    // Beyond depth 4 only cases 0 to 4 can be drawn, which hold no container, so the recursion is
    // sure to end.
    switch (pick(depth > 4 ? 5 : 7)) {
      case 0:
      case 1:
        text(out);
        break;
      case 2:
        number(out);
        break;
      case 3:
        out += pick(2) ? "true" : "null";
        break;
      case 4:
        out += "false";
        break;
      case 5:
        object(out, depth);
        break;
      default: {
        out += '[';
        size_t n = pick(4);
        for (size_t k = 0; k < n; ++k) {
          if (k) out += ',';
          maybeSpace(out);
          value(out, depth + 1);
        }
        out += ']';
      }
    }
  }

  std::mt19937 rng_;
};

TEST(JsonScanTest, SameResultsAsReferenceDecoder) {
  // The seed is fixed so that a failure can be repeated. The standard fixes the engine's sequence
  // but not how the distribution uses it, so another standard library may generate other
  // documents.
  Generator gen(4242);
  size_t accepted = 0;
  size_t refused = 0;
  size_t withMembers = 0;
  for (int n = 0; n < 60000; ++n) {
    std::string doc = gen.document();
    // Even rounds keep the document as generated and odd ones mutate it, giving 30000 of each.
    // Some mutated documents are still valid, so the reference decides for every one.
    if (n % 2 == 1) doc = gen.mutate(doc);
    std::optional<Members> want = RefDecoder{doc}.document();
    std::optional<Members> got = scan(doc);
    // Both have to agree on acceptance before the maps can be compared. The document is printed
    // with its bytes escaped, as it may hold control bytes or invalid UTF-8.
    ASSERT_EQ(got.has_value(), want.has_value())
        << ::testing::PrintToString(doc)
        << (got ? "" : " refused: " + scanJson(doc).error().message);
    if (!want) {
      ++refused;
      continue;
    }
    ++accepted;
    withMembers += !want->empty();
    ASSERT_EQ(*got, *want) << ::testing::PrintToString(doc);
  }
  // These floors keep the comparison from becoming hollow, for instance if a change to the
  // generator made nearly all documents fail or left them without text members.
  EXPECT_GT(accepted, 15000u);
  EXPECT_GT(refused, 15000u);
  EXPECT_GT(withMembers, 10000u);
}

}  // namespace
}  // namespace screenproxy::screening
