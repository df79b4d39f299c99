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

#include "base/ascii.h"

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

// For every byte, the index of its letter without regard to case (0 for a, 25 for z), or 26 when
// it is no letter.
constexpr auto kLetterIndex = [] {
  std::array<unsigned char, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    size_t lower = c | 0x20;
    t[c] = lower >= 'a' && lower <= 'z' ? static_cast<unsigned char>(lower - 'a') : 26;
  }
  return t;
}();

// The keyword lengths by first and last letter: bit n of kShapes[first][last] is set when a
// keyword of n bytes begins with that first letter and ends with that last one. Row and column
// 26 (no letter) stay empty.
constexpr auto kShapes = [] {
  std::array<std::array<uint32_t, 32>, 27> t{};
  for (std::string_view k : kKeywords) {
    t[static_cast<size_t>(k.front() - 'a')][static_cast<size_t>(k.back() - 'a')] |= 1u << k.size();
  }
  return t;
}();
static_assert(kLongestKeyword < 32);

// Whether some keyword has the length, first and last letter of a run of 3 to 17 bytes. One
// lookup that rejects nearly every run that is not a keyword.
inline bool keywordShape(const char* run, size_t size) {
  uint32_t lengths = kShapes[kLetterIndex[static_cast<unsigned char>(run[0])]]
                            [kLetterIndex[static_cast<unsigned char>(run[size - 1])]];
  return (lengths >> size) & 1;
}

// Whether a run of word bytes is a keyword: the shape lookup, then, for the few runs that pass
// it, a comparison without regard to case with the keywords of that length.
bool isKeyword(std::string_view run) {
  size_t size = run.size();
  if (size < kShortestKeyword || size > kLongestKeyword || !keywordShape(run.data(), size)) {
    return false;
  }
  for (std::string_view k : kKeywords) {
    if (k.size() != size) continue;
    size_t i = 0;
    while (i < size && base::toLower(run[i]) == k[i]) ++i;
    if (i == size) return true;
  }
  return false;
}

// A cheap test that lets most benign values skip the search: a match needs a whole run of word
// bytes that is a keyword, unless the value holds the lead byte of U+017F (0xC5) or U+212A
// (0xE2), the only characters outside ASCII that fold onto a keyword letter; such values go to
// the search whatever else they hold. The pattern search stays the judge of every value that
// passes.
#if defined(__SSE2__)

// Classifies 16 bytes: returns a mask with bit i set when byte i is a word byte, and ORs into
// fold the bytes that are 0xC5 or 0xE2. Same arithmetic as isWordByte, on signed lanes: a byte
// b is in [lo, lo + n) when b - lo + 0x80, read as signed, is below -128 + n.
inline unsigned wordMask16(const unsigned char* p, __m128i& fold) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                     _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                     _mm_set1_epi8(static_cast<char>(-128 + 10)));
  const __m128i underscore = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
  fold =
      _mm_or_si128(fold, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC5))),
                                      _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2)))));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), underscore)));
}

// The word-byte mask of the block of up to 32 bytes at base: bits past the value's end are clear.
// A block of fewer than 32 bytes (the last one) is read without passing the end: by loads that
// end at the value's end and overlap bytes already read (classified the same way, so the masks
// agree there), or for a value under 16 bytes from a zero-filled copy (NUL is no word byte and
// does not fold).
[[gnu::always_inline]] inline uint64_t blockMask(const unsigned char* p, size_t n, size_t base,
                                                 __m128i& fold) {
  if (base >= n) return 0;
  const size_t rest = n - base;
  if (rest >= 32) return wordMask16(p + base, fold) | (wordMask16(p + base + 16, fold) << 16);
  if (n < 16) {
    alignas(16) unsigned char copy[16] = {};
    std::memcpy(copy, p, n);
    return wordMask16(copy, fold);
  }
  if (rest >= 16) {
    return wordMask16(p + base, fold) | (wordMask16(p + n - 16, fold) << (rest - 16));
  }
  return wordMask16(p + n - 16, fold) >> (16 - rest);
}

// The value is read 32 bytes at a time into masks of word bytes, looking one block ahead: the
// runs that start in a block are found from a 64-bit window over it and the next one, so that a
// run's length is read off the window even when it crosses into the next block (a run that
// goes on past the window is longer than any keyword). Only runs of three or more bytes are
// looked at, and a run is compared with the keywords only when its length and shape fit one.
bool mayMatch(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  if (n < kShortestKeyword) return false;

  __m128i fold = _mm_setzero_si128();
  uint64_t window = blockMask(p, n, 0, fold) | (blockMask(p, n, 32, fold) << 32);
  uint64_t before = 0;  // 1 when the byte before the block is a word byte
  for (size_t base = 0;; base += 32) {
    if (_mm_movemask_epi8(fold) != 0) return true;
    const uint64_t starts = window & ~((window << 1) | before) & 0xFFFFFFFFu;
    uint64_t runs = starts & (window >> 1) & (window >> 2);  // runs of at least three bytes
    while (runs != 0) {
      const unsigned start = static_cast<unsigned>(std::countr_zero(runs));
      runs &= runs - 1;
      // The shifted-in bits are set, so the count stops at the window's end at the latest.
      const size_t size = static_cast<size_t>(std::countr_zero(~(window >> start)));
      const char* run = value.data() + base + start;
      if (size <= kLongestKeyword && keywordShape(run, size) &&
          isKeyword(std::string_view(run, size))) {
        return true;
      }
    }
    if (n - base <= 32) return false;
    before = (window >> 31) & 1;
    window = (window >> 32) | (blockMask(p, n, base + 64, fold) << 32);
  }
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
    if (i - start >= kShortestKeyword && isKeyword(value.substr(start, i - start))) return true;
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
