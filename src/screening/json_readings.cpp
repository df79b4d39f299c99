/*
 * Works out which Unicode encodings a JSON body might be read in and turns the body into UTF-8
 * text for any one of them. jsonReadings gathers the candidates without duplicates from UTF-8, the
 * first bytes and the charset, and sets a refusal for a "utf-" charset it does not handle.
 * jsonReadingText then takes one candidate at a time and transcodes through appendUtf8. Malformed
 * input raises no error: it leaves bytes in the output that are not valid UTF-8.
 */
#include "screening/json_readings.h"

#include <cstdint>

#include "base/ascii.h"

namespace screenproxy::screening {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The cast matters where char is signed: 0xFF would otherwise compare as -1.
uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool startsWith(std::string_view s, std::initializer_list<uint8_t> bytes) {
  if (s.size() < bytes.size()) return false;
  size_t i = 0;
  for (uint8_t b : bytes) {
    if (byteAt(s, i++) != b) return false;
  }
  return true;
}

// The encoding detected from the first bytes, in the order Python's json.detect_encoding tests.
JsonEncoding detected(std::string_view b, bool& withBom) {
  withBom = true;
  // The UTF-32 little-endian mark must be tested before the UTF-16 one, because FF FE 00 00 also
  // starts with FF FE.
  if (startsWith(b, {0x00, 0x00, 0xFE, 0xFF})) return JsonEncoding::kUtf32Be;
  if (startsWith(b, {0xFF, 0xFE, 0x00, 0x00})) return JsonEncoding::kUtf32Le;
  if (startsWith(b, {0xFE, 0xFF})) return JsonEncoding::kUtf16Be;
  if (startsWith(b, {0xFF, 0xFE})) return JsonEncoding::kUtf16Le;
  withBom = false;
  // Without a mark, the zero bytes around a leading ASCII character decide: 7B 00 22 00 is UTF-16
  // LE, 7B 00 00 00 is UTF-32 LE, 00 00 00 7B is UTF-32 BE.
  if (b.size() >= 4) {
    if (byteAt(b, 0) == 0)
      return byteAt(b, 1) != 0 ? JsonEncoding::kUtf16Be : JsonEncoding::kUtf32Be;
    if (byteAt(b, 1) == 0) {
      return byteAt(b, 2) != 0 || byteAt(b, 3) != 0 ? JsonEncoding::kUtf16Le
                                                    : JsonEncoding::kUtf32Le;
    }
  } else if (b.size() == 2) {
    if (byteAt(b, 0) == 0) return JsonEncoding::kUtf16Be;
    if (byteAt(b, 1) == 0) return JsonEncoding::kUtf16Le;
  }
  return JsonEncoding::kUtf8;
}

// A charset name as the decoders match it: lower case, nothing but letters and digits.
std::string canonicalCharset(std::string_view charset) {
  std::string out;
  for (char c : charset) {
    if (base::isAlpha(c) || base::isDigit(c)) out.push_back(base::toLower(c));
  }
  return out;
}

void transcodeUtf16(std::string_view b, bool bigEndian, std::string& out) {
  auto unit = [&](size_t i) -> uint32_t {
    uint32_t hi = byteAt(b, i), lo = byteAt(b, i + 1);
    return bigEndian ? (hi << 8) | lo : (lo << 8) | hi;
  };
  size_t i = 0;
  while (i + 1 < b.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < b.size()) {
      uint32_t low = unit(i);
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second unit is no low
      // surrogate, i stays put and that unit is read again by itself.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    appendUtf8(out, u);
  }
  // An odd last byte becomes FF, which no valid UTF-8 contains, so a cut-off body stays
  // distinguishable from a whole one.
  if (i < b.size()) out.push_back('\xFF');
}

void transcodeUtf32(std::string_view b, bool bigEndian, std::string& out) {
  size_t i = 0;
  for (; i + 3 < b.size(); i += 4) {
    uint32_t x0 = byteAt(b, i), x1 = byteAt(b, i + 1), x2 = byteAt(b, i + 2), x3 = byteAt(b, i + 3);
    uint32_t cp = bigEndian ? (x0 << 24) | (x1 << 16) | (x2 << 8) | x3
                            : (x3 << 24) | (x2 << 16) | (x1 << 8) | x0;
    appendUtf8(out, cp);
  }
  if (i < b.size()) out.push_back('\xFF');
}

}  // namespace

// Surrogates are not rejected: a lone D800 is written as ED A0 80. Values above 0x10FFFF, which
// UTF-32 input can hold, become a single FF.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back('\xFF');
  }
}

// One jsonReadings call adds at most four distinct encodings (UTF-8, the detected one, two byte
// orders), so the array needs room for four.
void JsonReadings::add(JsonEncoding e) {
  for (size_t i = 0; i < count; ++i) {
    if (encodings[i] == e) return;
  }
  encodings[count++] = e;
}

JsonReadings jsonReadings(std::string_view body, const std::string* charset) {
  JsonReadings out;
  out.add(JsonEncoding::kUtf8);
  bool withBom = false;
  out.add(detected(body, withBom));
  if (charset == nullptr) return out;
  // body-parser decodes by any charset whose name begins "utf-" (415 for others), with a decoder
  // that matches names on their letters and digits and tells the byte order of "utf-16" and
  // "utf-32" by a byte-order mark, else by guessing.
  if (!base::toLowerCopy(*charset).starts_with("utf-")) return out;
  std::string name = canonicalCharset(*charset);
  if (name == "utf8") return out;
  if (name == "utf16le") {
    out.add(JsonEncoding::kUtf16Le);
  } else if (name == "utf16be") {
    out.add(JsonEncoding::kUtf16Be);
  } else if (name == "utf16") {
    out.add(JsonEncoding::kUtf16Le);
    out.add(JsonEncoding::kUtf16Be);
  } else if (name == "utf32le") {
    out.add(JsonEncoding::kUtf32Le);
  } else if (name == "utf32be") {
    out.add(JsonEncoding::kUtf32Be);
  } else if (name == "utf32") {
    out.add(JsonEncoding::kUtf32Le);
    out.add(JsonEncoding::kUtf32Be);
  } else {
    // The encodings added so far stay in the list beside the refusal; "utf-7" ends here.
    out.refusal = "charset not read by the screening";
  }
  return out;
}

// The result points into body for UTF-8 and into out otherwise, so it lasts only as long as that
// storage is unchanged. Body must not refer to out, which is cleared first.
std::string_view jsonReadingText(std::string_view body, JsonEncoding encoding, std::string& out) {
  out.clear();
  switch (encoding) {
    case JsonEncoding::kUtf8:
      if (body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());
      return body;
    case JsonEncoding::kUtf16Le:
    case JsonEncoding::kUtf16Be:
      // A two-byte unit grows to at most three bytes of UTF-8; a surrogate pair stays at four.
      out.reserve(body.size() / 2 * 3);
      transcodeUtf16(body, encoding == JsonEncoding::kUtf16Be, out);
      break;
    case JsonEncoding::kUtf32Le:
    case JsonEncoding::kUtf32Be:
      out.reserve(body.size());
      transcodeUtf32(body, encoding == JsonEncoding::kUtf32Be, out);
      break;
  }
  std::string_view text = out;
  // A byte-order mark read in the right byte order has become EF BB BF by now, so one check serves
  // all four encodings.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return text;
}

}  // namespace screenproxy::screening
