// The field line of a plain HTTP/1 head, as the direct head scans of requests
// (server/request_head_scan) and responses (forwarding/transport/response_parser) read it:
// a token name followed at once by ":", optional blanks, a value without control bytes other
// than HTAB, trailing blanks dropped, CRLF, and a next line that does not continue this one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace screenproxy::http {

enum : unsigned char {
  kTokenByte = 1,  // tchar of RFC 9110
  kTextByte = 2,   // may stand in a field value or a reason phrase: no control byte but HTAB
  kUpperByte = 4,
  kLowerByte = 8,
  kTargetByte = 16,  // may stand in a request target: visible ASCII or any byte from 0x80
};

constexpr std::array<unsigned char, 256> makePlainByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    unsigned char v = 0;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha || (c >= '0' && c <= '9')) v |= kTokenByte;
    for (char x : std::string_view("!#$%&'*+-.^_`|~")) {
      if (c == static_cast<unsigned char>(x)) v |= kTokenByte;
    }
    if ((c >= 0x20 && c != 0x7f) || c == '\t') v |= kTextByte;
    if (c >= 'A' && c <= 'Z') v |= kUpperByte;
    if (c >= 'a' && c <= 'z') v |= kLowerByte;
    if ((c > 0x20 && c < 0x7f) || c >= 0x80) v |= kTargetByte;
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}

inline constexpr std::array<unsigned char, 256> kPlainByteClass = makePlainByteClasses();

inline unsigned char plainByteClass(char c) {
  return kPlainByteClass[static_cast<unsigned char>(c)];
}

// The first byte at or after q that may not stand in a field value (kTextByte), or e. Values and
// reason phrases are most of a head's bytes: sixteen at a time where SSE2 is there.
inline const char* skipTextBytes(const char* q, const char* e) {
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(0x1f);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7f);
  while (e - q >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Control bytes (0x00-0x1f) but HTAB, and DEL; bytes from 0x80 are text.
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, limit), x);
    __m128i bad =
        _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, tab), control), _mm_cmpeq_epi8(x, del));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    if (mask != 0) return q + __builtin_ctz(mask);
    q += 16;
  }
#endif
  while (q < e && (plainByteClass(*q) & kTextByte)) ++q;
  return q;
}

// A non-empty run of token bytes.
inline bool isPlainToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(plainByteClass(c) & kTokenByte)) return false;
  }
  return true;
}

// The plain form of a Content-Length value: 1 to 18 digits, and the first such field of the head
// (length is then set). False for anything else, a second Content-Length included.
inline bool takePlainLength(std::string_view value, std::optional<uint64_t>& length) {
  if (length || value.empty() || value.size() > 18) return false;
  uint64_t len = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + static_cast<uint64_t>(c - '0');
  }
  length = len;
  return true;
}

#if defined(__SSE2__)
// The usual field name in one step: fewer than 16 letters, digits and hyphens followed by ':',
// when 16 bytes can be read at q. Moves q to the ':' and tells whether the name is canonical;
// false, with nothing moved, for anything else (the byte-by-byte scan then decides).
inline bool scanShortName(const char*& q, const char* e, std::string_view& name, bool& canonical) {
  if (e - q < 16) return false;
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  unsigned colon = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(':'))));
  if (colon == 0) return false;
  unsigned len = static_cast<unsigned>(__builtin_ctz(colon));
  if (len == 0) return false;
  const unsigned within = (1u << len) - 1;
  // Signed compares: bytes from 0x80 fall in no range, and so leave it to the slow scan.
  auto inRange = [&x](char lo, char hi) {
    __m128i above = _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1)));
    __m128i below = _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(above, below)));
  };
  const unsigned upper = inRange('A', 'Z');
  const unsigned lower = inRange('a', 'z');
  const unsigned digit = inRange('0', '9');
  const unsigned dash =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('-'))));
  if (((upper | lower | digit | dash) & within) != within) return false;
  // A word starts the name and follows every hyphen: upper case there, lower case elsewhere.
  const unsigned start = ((dash << 1) | 1u) & within;
  canonical = (((upper & ~start) | (lower & start)) & within) == 0;
  name = std::string_view(q, len);
  q += len;
  return true;
}
#endif

struct PlainField {
  std::string_view name;
  std::string_view value;
  bool canonical = true;  // the name is in canonical form already
};

// Reads one field line at q (which is not the empty line ending the head) and moves q past its
// CRLF. False for anything else, including a line that does not end before e.
inline bool scanPlainField(const char*& q, const char* e, PlainField& f) {
  const char* n = q;
  bool canonical = true;
#if defined(__SSE2__)
  std::string_view shortName;
  if (!scanShortName(q, e, shortName, canonical)) {
#else
  {
#endif
    bool wordStart = true;
    while (q < e) {
      unsigned char cls = plainByteClass(*q);
      if (!(cls & kTokenByte)) break;
      if (cls & (wordStart ? kLowerByte : kUpperByte)) canonical = false;
      wordStart = *q == '-';
      ++q;
    }
  }
  if (q == n || q >= e || *q != ':') return false;
  f.name = std::string_view(n, static_cast<size_t>(q - n));
  ++q;
  while (q < e && (*q == ' ' || *q == '\t')) ++q;
  const char* v = q;
  q = skipTextBytes(q, e);
  // The line ends in CRLF, and the next one does not continue it (a folded value).
  if (e - q < 3 || q[0] != '\r' || q[1] != '\n' || q[2] == ' ' || q[2] == '\t') return false;
  const char* valueEnd = q;
  while (valueEnd > v && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
  q += 2;
  f.value = std::string_view(v, static_cast<size_t>(valueEnd - v));
  f.canonical = canonical;
  return true;
}

}  // namespace screenproxy::http
