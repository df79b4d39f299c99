// The two attack patterns, compiled once, and the value check. Tested in
// tests/unit/screening/patterns_test.cpp (edge cases and a differential check against two
// sequential searches).
#include "screening/patterns.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string>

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

// A match needs at least three bytes (the shortest keywords are net, cmd, ...), and one of them
// an ASCII letter or the lead byte of U+017F (0xC5) or U+212A (0xE2), the only other characters
// that fold onto a keyword letter. Values without one, like numbers and ids, skip the search.
bool mayMatch(std::string_view value) {
  if (value.size() < 3) return false;
  for (unsigned char c : value) {
    if (static_cast<unsigned char>((c | 0x20) - 'a') < 26 || c == 0xC5 || c == 0xE2) return true;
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
