// The two attack patterns, compiled once, and the value check. Tested in
// tests/unit/screening/patterns_test.cpp (edge cases and a differential check against two
// sequential searches).
#include "screening/patterns.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <string>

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
constexpr bool isWordByte(unsigned char c) {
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

// Whether a run of word bytes is a keyword. A table by length and (first, last) letter rejects
// nearly every other run with one lookup; the few left are compared with the keywords of their
// length.
bool isKeyword(std::string_view run) {
  struct Index {
    std::array<std::array<std::array<bool, 26>, 26>, kLongestKeyword + 1> candidate{};
  };
  static const Index index = [] {
    Index ix;
    for (std::string_view k : kKeywords)
      ix.candidate[k.size()][k.front() - 'a'][k.back() - 'a'] = true;
    return ix;
  }();
  if (run.size() < kShortestKeyword || run.size() > kLongestKeyword) return false;
  unsigned first = static_cast<unsigned char>(run.front() | 0x20) - 'a';
  unsigned last = static_cast<unsigned char>(run.back() | 0x20) - 'a';
  if (first >= 26 || last >= 26 || !index.candidate[run.size()][first][last]) return false;
  char lower[kLongestKeyword];
  for (size_t i = 0; i < run.size(); ++i) lower[i] = base::toLower(run[i]);
  std::string_view word(lower, run.size());
  for (std::string_view k : kKeywords) {
    if (k == word) return true;
  }
  return false;
}

// A cheap test that lets most benign values skip the search: a match needs a whole run of word
// bytes that is a keyword, unless the value holds the lead byte of U+017F (0xC5) or U+212A
// (0xE2), the only characters outside ASCII that fold onto a keyword letter; such values go to
// the search whatever else they hold. The pattern search stays the judge of every value that
// passes.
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

}  // namespace

void compilePatterns() { (void)attackPattern(); }

bool matchesAttack(std::string_view value) {
  if (!mayMatch(value)) return false;
  return RE2::PartialMatch(value, attackPattern());
}

}  // namespace screenproxy::screening
