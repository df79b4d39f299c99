#include "screening/url_encoded.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Copies one block of kBlock bytes from p to w with each "+" made a blank, and returns a mask of
// its "&", "=" and "%" bytes, 0 when it holds none; firstSpecial(mask) is how many bytes come
// before the first of them.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
inline unsigned copyBlock(const char* p, char* w) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('='))),
      _mm_cmpeq_epi8(x, _mm_set1_epi8('%')));
  x = _mm_xor_si128(x,
                    _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_set1_epi8('+' ^ ' ')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
inline size_t firstSpecial(unsigned mask) { return static_cast<size_t>(std::countr_zero(mask)); }
#else
constexpr size_t kBlock = 8;
inline uint64_t copyBlock(const char* p, char* w) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t special = bytesEqual(x, '&') | bytesEqual(x, '=') | bytesEqual(x, '%');
  x ^= (bytesEqual(x, '+') >> 7) * ('+' ^ ' ');
  std::memcpy(w, &x, 8);
  return special;
}
inline size_t firstSpecial(uint64_t mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}
#endif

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

void decodeUrlEncoded(std::string_view text, ValueList& list) {
  if (text.empty()) return;
  // One pass over the text, written straight into the list's bytes: a block at a time while the
  // blocks hold none of "&", "=" and "%", one byte at a time at those and in the last partial
  // block. The decoded text is never longer than the raw one, and the write position never runs
  // ahead of the read position, so the bytes are sized once and a block stored at the write
  // position, while a block remains to be read, always stays inside them.
  std::string& bytes = list.bytes_;
  const size_t base = bytes.size();
  bytes.resize(base + text.size());
  char* const out = bytes.data();
  char* w = out + base;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* const pairStart = p;
    char* const name = w;
    char* nameEnd = nullptr;  // where the first "=" split the pair
    bool separated = false;   // the pair ended at an "&", not at the end of the text
    for (;;) {
      if (static_cast<size_t>(end - p) >= kBlock) {
        const auto special = copyBlock(p, w);
        if (special == 0) {
          p += kBlock;
          w += kBlock;
          continue;
        }
        const size_t plain = firstSpecial(special);
        p += plain;
        w += plain;
      } else {
        for (; p < end && *p != '&' && *p != '=' && *p != '%'; ++p) *w++ = *p == '+' ? ' ' : *p;
        if (p == end) break;
      }
      char c = *p++;
      if (c == '&') {
        separated = true;
        break;
      }
      if (c == '%') {
        if (end - p >= 2) {
          int hi = kHexValue[static_cast<unsigned char>(p[0])];
          int lo = kHexValue[static_cast<unsigned char>(p[1])];
          if ((hi | lo) >= 0) {
            c = static_cast<char>(hi * 16 + lo);
            p += 2;
          }
        }
      } else if (nameEnd == nullptr) {  // the first "="
        nameEnd = w;
        continue;
      }
      *w++ = c;
    }
    // An empty pair (nothing before its "&") is skipped.
    if (separated && p - pairStart == 1) continue;
    if (nameEnd == nullptr) nameEnd = w;
    list.addStored(static_cast<size_t>(name - out), static_cast<size_t>(nameEnd - name),
                   static_cast<size_t>(nameEnd - out), static_cast<size_t>(w - nameEnd));
  }
  bytes.resize(static_cast<size_t>(w - out));
}

ValueList decodeUrlEncoded(std::string_view text) {
  ValueList list;
  decodeUrlEncoded(text, list);
  return list;
}

}  // namespace screenproxy::screening
