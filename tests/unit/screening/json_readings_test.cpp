// The readings of a JSON body: which encodings are read for which first bytes and charset, and
// the transcoding of each to UTF-8.
#include "screening/json_readings.h"

#include <gtest/gtest.h>

#include <vector>

namespace screenproxy::screening {
namespace {

using E = JsonEncoding;

std::vector<E> readingsOf(std::string_view body, const char* charset) {
  std::string cs = charset ? charset : "";
  JsonReadings r = jsonReadings(body, charset ? &cs : nullptr);
  EXPECT_TRUE(r.refusal.empty()) << body;
  return {r.encodings.begin(), r.encodings.begin() + static_cast<long>(r.count)};
}

TEST(JsonReadings, EncodingsRead) {
  using namespace std::string_view_literals;
  struct Row {
    const char* name;
    std::string_view body;
    const char* charset;
    std::vector<E> want;
  } rows[] = {
      {"plain UTF-8", R"({"q":"x"})", nullptr, {E::kUtf8}},
      {"charset utf-8", R"({"q":"x"})", "UTF-8", {E::kUtf8}},
      {"UTF-8 mark", "\xEF\xBB\xBF{}", nullptr, {E::kUtf8}},
      {"UTF-16LE mark", "\xFF\xFE{\0}\0"sv, nullptr, {E::kUtf8, E::kUtf16Le}},
      {"UTF-16BE mark", "\xFE\xFF\0{\0}"sv, nullptr, {E::kUtf8, E::kUtf16Be}},
      {"UTF-32LE mark before UTF-16LE", "\xFF\xFE\0\0{\0\0\0"sv, nullptr, {E::kUtf8, E::kUtf32Le}},
      {"UTF-32BE mark", "\0\0\xFE\xFF\0\0\0{"sv, nullptr, {E::kUtf8, E::kUtf32Be}},
      // RFC 4627 section 3: the zero bytes of the first four tell the encoding.
      {"UTF-16LE by zeros", "{\0\"\0"sv, nullptr, {E::kUtf8, E::kUtf16Le}},
      {"UTF-16BE by zeros", "\0{\0\""sv, nullptr, {E::kUtf8, E::kUtf16Be}},
      {"UTF-32LE by zeros", "{\0\0\0"sv, nullptr, {E::kUtf8, E::kUtf32Le}},
      {"UTF-32BE by zeros", "\0\0\0{"sv, nullptr, {E::kUtf8, E::kUtf32Be}},
      {"two bytes, UTF-16LE", "1\0"sv, nullptr, {E::kUtf8, E::kUtf16Le}},
      // body-parser decodes by the charset, whatever the bytes.
      {"labelled UTF-16", R"({"q":"x"})", "utf-16", {E::kUtf8, E::kUtf16Le, E::kUtf16Be}},
      {"labelled UTF-16BE", R"({"q":"x"})", "UTF-16BE", {E::kUtf8, E::kUtf16Be}},
      {"labelled UTF-32", R"({"q":"x"})", "utf-32", {E::kUtf8, E::kUtf32Le, E::kUtf32Be}},
      {"charset spelt loosely", R"({"q":"x"})", "utf-16_le", {E::kUtf8, E::kUtf16Le}},
      {"charsets outside utf- are not decoded by it", R"({"q":"x"})", "latin1", {E::kUtf8}},
  };
  for (const Row& r : rows) EXPECT_EQ(readingsOf(r.body, r.charset), r.want) << r.name;

  for (const char* refused : {"utf-7", "UTF-7-IMAP", "utf-9"}) {
    std::string cs = refused;
    EXPECT_FALSE(jsonReadings("{}", &cs).refusal.empty()) << refused;
  }
}

TEST(JsonReadings, Transcoding) {
  using namespace std::string_view_literals;
  struct Row {
    const char* name;
    std::string_view body;
    E encoding;
    std::string_view want;
  } rows[] = {
      {"UTF-8 mark dropped", "\xEF\xBB\xBFx", E::kUtf8, "x"},
      {"UTF-16LE with mark", "\xFF\xFEs\0\xE9\0"sv, E::kUtf16Le, "s\xC3\xA9"},
      {"UTF-16BE pair", "\xD8\x3D\xDE\x00"sv, E::kUtf16Be, "\xF0\x9F\x98\x80"},
      // Units that make no character come out as bytes that are no UTF-8.
      {"UTF-16 lone surrogate", "\x00\xD8x\0"sv, E::kUtf16Le, "\xED\xA0\x80x"},
      {"UTF-16 odd last byte", "x\0y"sv, E::kUtf16Le, "x\xFF"},
      {"UTF-32LE", "s\0\0\0\x00\xF6\x01\0"sv, E::kUtf32Le, "s\xF0\x9F\x98\x80"},
      {"UTF-32BE past U+10FFFF", "\0\x11\0\0"sv, E::kUtf32Be, "\xFF"},
      {"UTF-32 mark dropped", "\0\0\xFE\xFF\0\0\0x"sv, E::kUtf32Be, "x"},
  };
  for (const Row& r : rows) {
    std::string out;
    EXPECT_EQ(jsonReadingText(r.body, r.encoding, out), r.want) << r.name;
  }
  // The UTF-8 reading is a view of the body itself.
  std::string body = R"({"q":"x"})", out;
  EXPECT_EQ(jsonReadingText(body, E::kUtf8, out).data(), body.data());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace screenproxy::screening
