// The two attack patterns, compiled once, and the value check. Tested in
// tests/unit/screening/patterns_test.cpp (edge cases and a differential check against two
// sequential searches).
#include "screening/patterns.h"

#include <re2/re2.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unaligned.h"

namespace screenproxy::screening {
namespace {

// The pattern texts, exactly as fixed for the system; they are not configurable.
constexpr std::string_view kCommandPattern =
    "(?i)(\\bnet\\b|\\bshell\\b|\\bcmd\\b|\\bexec\\b|\\bspawn\\b|\\bpopen\\b|\\bpassthru\\b|"
    "\\bsystem\\b|\\bproc_open\\b|\\bwget\\b|\\bcurl\\b|\\bpasswd\\b|\\bsocket_connect\\b|"
    "\\bopen_basedir\\b|\\bdisable_functions\\b|\\bfile_get_contents\\b|"
    "\\bfile_put_contents\\b|\\bcopy\\b|\\bmove\\b|\\brename\\b|\\bdelete\\b|\\bshell_exec\\b)";
constexpr std::string_view kSqlPattern =
    "(?i)(\\bselect\\b|\\bupdate\\b|\\bdelete\\b|\\binsert\\b|\\breplace\\b|\\btruncate\\b|"
    "\\bcreate\\b|\\bdrop\\b|\\bunion\\b|\\bexec\\b|\\bsp_exec\\b|\\bxp_cmdshell\\b|"
    "\\bcall\\b)\\s+";
static_assert(kCommandPattern.size() == 284);
static_assert(kSqlPattern.size() == 153);

constexpr std::string_view kGroupOpen = "(?i)(";
constexpr std::string_view kCommandTail = ")";
constexpr std::string_view kSqlTail = ")\\s+";

// "command matches || sql matches" is one boolean, so a single search of the alternation of both
// gives the same verdict with half the work: "(?i)(?:<command alternatives>)|(?:<sql
// alternatives>)\s+". One RE2 rather than an RE2::Set: when the DFA runs out of memory a plain
// RE2 search falls back to the NFA, while a Set search would just report "no match".
std::string combinedPattern() {
  static_assert(kCommandPattern.starts_with(kGroupOpen) && kCommandPattern.ends_with(kCommandTail));
  static_assert(kSqlPattern.starts_with(kGroupOpen) && kSqlPattern.ends_with(kSqlTail));
  std::string_view cmd = kCommandPattern.substr(
      kGroupOpen.size(), kCommandPattern.size() - kGroupOpen.size() - kCommandTail.size());
  std::string_view sql = kSqlPattern.substr(
      kGroupOpen.size(), kSqlPattern.size() - kGroupOpen.size() - kSqlTail.size());
  std::string text = "(?i)(?:";
  text += cmd;
  text += ")|(?:";
  text += sql;
  text += ")\\s+";
  return text;
}

const RE2& attackPattern() {
  static const RE2* const re = [] {
    RE2::Options options;  // UTF-8, case folding through (?i)
    options.set_never_capture(true);
    auto* r = new RE2(combinedPattern(), options);
    if (!r->ok()) std::abort();  // a fixed text: failing here is a build fault
    return r;
  }();
  return *re;
}

// Bytes that RE2's \b counts as word characters: ASCII letters, digits and the underscore.
[[maybe_unused]] constexpr bool isWordByte(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26 ||
         static_cast<unsigned char>(c - '0') < 10 || c == '_';
}

// Every keyword of both patterns, lower case. Each stands between two \b, so in a value without
// characters that fold onto a keyword letter from outside ASCII it can only match a whole run of
// word bytes, compared without regard to case.
constexpr std::string_view kKeywords[] = {"net",
                                          "shell",
                                          "cmd",
                                          "exec",
                                          "spawn",
                                          "popen",
                                          "passthru",
                                          "system",
                                          "proc_open",
                                          "wget",
                                          "curl",
                                          "passwd",
                                          "socket_connect",
                                          "open_basedir",
                                          "disable_functions",
                                          "file_get_contents",
                                          "file_put_contents",
                                          "copy",
                                          "move",
                                          "rename",
                                          "delete",
                                          "shell_exec",
                                          "select",
                                          "update",
                                          "insert",
                                          "replace",
                                          "truncate",
                                          "create",
                                          "drop",
                                          "union",
                                          "sp_exec",
                                          "xp_cmdshell",
                                          "call"};
constexpr size_t kShortestKeyword = 3;
constexpr size_t kLongestKeyword = 17;

// Word bytes compared through their low five bits: both cases of a letter give its place in the
// alphabet (1 for a, 26 for z), the digits 0 to 9 give the places of p to y and the underscore 31.
// So a key of five-bit codes never misses a keyword written in any case; a digit may pass for a
// letter, which only lets a run through to the exact comparison.
inline unsigned code5(unsigned char c) { return c & 31u; }

// The keyword lengths by the codes of the first and last byte: bit n of kShapes[first << 5 |
// last] is set when a keyword of n bytes begins and ends with those letters.
constexpr auto kShapes = [] {
  std::array<uint32_t, 32 * 32> t{};
  for (std::string_view k : kKeywords) {
    t[(static_cast<unsigned>(k.front()) & 31u) << 5 | (static_cast<unsigned>(k.back()) & 31u)] |=
        1u << k.size();
  }
  return t;
}();
static_assert(kLongestKeyword < 32);

// The keywords grouped by length, every byte with bit 0x20 set: within a run of word bytes,
// (b | 0x20) == (k | 0x20) holds exactly when b is k without regard to case (the underscore
// gives 0x7F, which no other word byte gives, and no digit folds onto a letter).
struct KeywordsByLength {
  std::array<std::array<char, kLongestKeyword>, std::size(kKeywords)> folded{};
  // The keywords of n bytes are folded[first[n]] up to folded[first[n + 1]].
  std::array<unsigned char, kLongestKeyword + 2> first{};
};
constexpr KeywordsByLength kByLength = [] {
  KeywordsByLength t;
  size_t at = 0;
  for (size_t n = 0; n <= kLongestKeyword; ++n) {
    t.first[n] = static_cast<unsigned char>(at);
    for (std::string_view k : kKeywords) {
      if (k.size() != n) continue;
      for (size_t i = 0; i < n; ++i) t.folded[at][i] = static_cast<char>(k[i] | 0x20);
      ++at;
    }
  }
  t.first[kLongestKeyword + 1] = static_cast<unsigned char>(at);
  return t;
}();
static_assert(kByLength.first[kLongestKeyword + 1] == std::size(kKeywords));

// Whether the size bytes at run, all word bytes, are a keyword without regard to case.
bool isKeyword(const char* run, size_t size) {
  if (size < kShortestKeyword || size > kLongestKeyword) return false;
  for (size_t k = kByLength.first[size]; k < kByLength.first[size + 1]; ++k) {
    const char* word = kByLength.folded[k].data();
    size_t i = 0;
    while (i < size && static_cast<char>(run[i] | 0x20) == word[i]) ++i;
    if (i == size) return true;
  }
  return false;
}

// Whether some keyword could be the run: one lookup by the codes of its first and last byte and
// its length, which turns away nearly every run that is not a keyword. A size of 32 or more
// wraps around onto a smaller one; that only sends a run on to isKeyword, which refuses it.
inline bool keywordShape(const char* run, size_t size) {
  uint32_t lengths = kShapes[code5(static_cast<unsigned char>(run[0])) << 5 |
                             code5(static_cast<unsigned char>(run[size - 1]))];
  return (lengths >> (size & 31)) & 1;
}

// The first two bytes of the keywords, by their five-bit codes: bit (second << 8 | first) is set
// when a keyword begins with those letters. Reading the two bytes as one little-endian word and
// masking it with 0x1F1F gives that index.
static_assert(std::endian::native == std::endian::little);
constexpr auto kStarts = [] {
  std::array<uint64_t, (0x1F1F >> 6) + 1> t{};
  for (std::string_view k : kKeywords) {
    unsigned at = (static_cast<unsigned>(k[1]) & 31u) << 8 | (static_cast<unsigned>(k[0]) & 31u);
    t[at >> 6] |= uint64_t{1} << (at & 63);
  }
  return t;
}();

// Whether some keyword could begin with the first two bytes of a run of at least two: turns
// away most runs before their length is even known.
inline bool keywordStart(const char* run) {
  uint16_t pair;
  std::memcpy(&pair, run, 2);
  const unsigned at = pair & 0x1F1Fu;
  return (kStarts[at >> 6] >> (at & 63)) & 1;
}

// A cheap test that lets most benign values skip the search: a match needs a whole run of word
// bytes that is a keyword, unless the value holds the lead byte of U+017F (0xC5) or U+212A
// (0xE2), the only characters outside ASCII that fold onto a keyword letter; such values go to
// the search whatever else they hold. The pattern search stays the judge of every value that
// passes.
#if defined(__SSE2__)

bool hasFoldingLead(const unsigned char* p, size_t n) {
  return std::memchr(p, 0xC5, n) != nullptr || std::memchr(p, 0xE2, n) != nullptr;
}

// Classifies 16 bytes: returns a mask with bit i set when byte i is a word byte, and ORs the
// bytes into high (so that its top bits tell whether any byte was 0x80 or above). Same
// arithmetic as isWordByte, on signed lanes: a byte b is in [lo, lo + n) when b - lo + 0x80,
// read as signed, is below -128 + n.
inline unsigned wordMask16(__m128i x, __m128i& high) {
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                     _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                     _mm_set1_epi8(static_cast<char>(-128 + 10)));
  const __m128i underscore = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
  high = _mm_or_si128(high, x);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), underscore)));
}

inline unsigned wordMask16(const unsigned char* p, __m128i& high) {
  return wordMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), high);
}

// The index of the lowest set bit of x, which is not 0.
inline unsigned ctz(uint64_t x) { return static_cast<unsigned>(__builtin_ctzll(x)); }

using base::load4;
using base::load8;

// The n bytes at p (3 <= n < 16) followed by zeros, read without passing the end by loads that
// overlap (an overlapped byte is ORed with itself). NUL is no word byte and below 0x80.
inline __m128i loadShort(const unsigned char* p, size_t n) {
  uint64_t lo;
  uint64_t hi = 0;
  if (n >= 8) {
    lo = load8(p);
    hi = (load8(p + n - 8) >> (8 * (15 - n))) >> 8;
  } else if (n >= 4) {
    lo = load4(p) | (load4(p + n - 4) << (8 * (n - 4)));
  } else {
    lo = uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16);
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// The word-byte mask of the block of up to 32 bytes at base: bits past the value's end are clear.
// A block of fewer than 32 bytes (the last one) is read without passing the end: by loads that
// end at the value's end and overlap bytes already read (classified the same way, so the masks
// agree there), or for a value under 16 bytes by loadShort.
[[gnu::always_inline]] inline uint64_t blockMask(const unsigned char* p, size_t n, size_t base,
                                                 __m128i& high) {
  if (base >= n) return 0;
  const size_t rest = n - base;
  if (rest >= 32) return wordMask16(p + base, high) | (wordMask16(p + base + 16, high) << 16);
  if (n < 16) return wordMask16(loadShort(p, n), high);
  if (rest >= 16) {
    return wordMask16(p + base, high) | (wordMask16(p + n - 16, high) << (rest - 16));
  }
  return wordMask16(p + n - 16, high) >> (16 - rest);
}

// The value is read 32 bytes at a time into masks of word bytes, looking one block ahead: the
// runs that start in a block are found from a 64-bit window over it and the next one, so that a
// run's length is read off the window even when it crosses into the next block (a run that
// goes on past the window is longer than any keyword). Only runs of three or more bytes are
// looked at: a run must begin like a keyword before its length is counted, and is compared
// with the keywords only when its length and shape fit one as well. Whether a byte folds is
// asked only of values with a byte from 0x80 up.
bool mayMatch(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  if (n < kShortestKeyword) return false;

  __m128i high = _mm_setzero_si128();
  uint64_t window = blockMask(p, n, 0, high) | (blockMask(p, n, 32, high) << 32);
  uint64_t before = 0;  // 1 when the byte before the block is a word byte
  for (const char* block = value.data();; block += 32) {
    const uint64_t starts = window & ~((window << 1) | before);
    // The runs of at least three bytes that start in this block.
    uint32_t runs = static_cast<uint32_t>(starts & (window >> 1) & (window >> 2));
    // The bytes that end a run, and the window's last byte: a run that reaches it started in
    // the first half, so it is at least 33 bytes long and counted at least 32, too long for a
    // keyword either way.
    const uint64_t stops = ~window | (uint64_t{1} << 63);
    while (runs != 0) {
      const char* run = block + __builtin_ctz(runs);
      runs &= runs - 1;
      if (!keywordStart(run)) continue;
      const unsigned size = ctz(stops >> (run - block));
      if (keywordShape(run, size) && isKeyword(run, size)) return true;
    }
    const size_t base = static_cast<size_t>(block - value.data());
    if (n - base <= 32) break;
    before = (window >> 31) & 1;
    window = (window >> 32) | (blockMask(p, n, base + 64, high) << 32);
  }
  return _mm_movemask_epi8(high) != 0 && hasFoldingLead(p, n);
}

#else

bool mayMatch(std::string_view value) {
  // Byte classes from one table: 0 other, 1 word byte, 2 a lead byte that may fold.
  static constexpr std::array<unsigned char, 256> kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      if (isWordByte(static_cast<unsigned char>(c))) t[static_cast<size_t>(c)] = 1;
    }
    t[0xC5] = 2;
    t[0xE2] = 2;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  size_t n = value.size();
  if (n < kShortestKeyword) return false;
  size_t i = 0;
  while (i < n) {
    unsigned char c;
    while (i < n && (c = kClass[p[i]]) != 1) {
      if (c == 2) return true;
      ++i;
    }
    size_t start = i;
    while (i < n && kClass[p[i]] == 1) ++i;
    size_t size = i - start;
    if (size >= kShortestKeyword && keywordShape(value.data() + start, size) &&
        isKeyword(value.data() + start, size)) {
      return true;
    }
  }
  return false;
}

#endif

}  // namespace

void compilePatterns() { (void)attackPattern(); }

bool matchesAttack(std::string_view value) {
  if (!mayMatch(value)) return false;
  return RE2::PartialMatch(value, attackPattern());
}

}  // namespace screenproxy::screening
