#include "screening/url_encoded.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"

namespace screenproxy::screening {

namespace {

// Per byte: the value of a hexadecimal digit, or -1.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = static_cast<signed char>(base::hexValue(static_cast<char>(c)));
  }
  return t;
}();

// Per 8 bytes: the top bit of every byte that equals b, exactly (no false positives). The byte
// order makes the lowest set bit the first such byte.
static_assert(std::endian::native == std::endian::little);
inline uint64_t bytesEqual(uint64_t x, unsigned char b) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  uint64_t y = x ^ (0x0101010101010101ULL * b);  // zero where equal
  uint64_t nonzero = ((y & kLow7) + kLow7) | y;
  return ~nonzero & ~kLow7;
}

}  // namespace

void unescapeFormComponent(std::string_view in, std::string& out) {
  // Written through a pointer: the result is never longer than the input, so the write position
  // never passes the read position. Eight bytes at a time while they hold no "%": each "+"
  // becomes a blank in place.
  size_t start = out.size();
  out.resize(start + in.size());
  char* w = out.data() + start;
  const char* p = in.data();
  const char* end = p + in.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      uint64_t percent = bytesEqual(x, '%');
      if (percent == 0) {
        x ^= (bytesEqual(x, '+') >> 7) * ('+' ^ ' ');
        std::memcpy(w, &x, 8);
        p += 8;
        w += 8;
        continue;
      }
      // The bytes before the first "%" one by one, then the "%" below.
      for (int k = std::countr_zero(percent) / 8; k > 0; --k) {
        char c = *p++;
        *w++ = c == '+' ? ' ' : c;
      }
    }
    char c = *p++;
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && end - p >= 2) {
      int hi = kHexValue[static_cast<unsigned char>(p[0])];
      int lo = kHexValue[static_cast<unsigned char>(p[1])];
      if ((hi | lo) >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        p += 2;
      }
    }
    *w++ = c;
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

ValueList decodeUrlEncoded(std::string_view text) {
  ValueList list;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name;
    std::string value;
    unescapeFormComponent(pair.substr(0, eq), name);
    if (eq != std::string_view::npos) unescapeFormComponent(pair.substr(eq + 1), value);
    list.add(std::move(name), std::move(value));
  }
  return list;
}

}  // namespace screenproxy::screening
