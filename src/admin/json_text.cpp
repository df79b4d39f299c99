/*
 * Appends JSON strings and numbers to a caller's buffer, so a line is built up in one std::string.
 * Strings are taken in runs: plain bytes are copied together, and the byte that ends a run is
 * escaped or, when it starts a valid UTF-8 sequence, copied with it.
 */
#include "admin/json_text.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace screenproxy::admin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a JSON string takes as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void appendUnicodeEscape(std::string& out, unsigned char c) {
  const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(escape, sizeof escape);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain ASCII is copied at once.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = 1;
      if (base::decodeUtf8(s, i, len) >= 0) {
        out.append(s.data() + i, len);
      } else {
        appendUnicodeEscape(out, c);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // The remaining control characters and DEL, which kPlain also leaves out.
      default:
        appendUnicodeEscape(out, c);
    }
    ++i;
  }
  out.push_back('"');
}

void appendDecimal(std::string& out, uint64_t n) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void appendMillis(std::string& out, int64_t nanos) {
  if (nanos < 0) nanos = 0;
  // Cut to whole microseconds, not rounded: 5'007'900 ns is 5007 µs, written "5.007" with its
  // zeros kept.
  uint64_t micros = static_cast<uint64_t>(nanos) / 1000;
  appendDecimal(out, micros / 1000);
  const unsigned frac = static_cast<unsigned>(micros % 1000);
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  out.append(digits, sizeof digits);
}

}  // namespace screenproxy::admin
