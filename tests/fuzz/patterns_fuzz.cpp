// Fuzzes the value check against the two attack patterns searched one after the other, as the
// rules state them: the keyword prefilter in front of the single combined search must never turn
// away a value that either pattern matches, whatever its bytes and length. The input is copied
// to a block of exactly its size, so that a read past the value's end shows under the sanitizer.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "screening/patterns.h"

namespace {

const RE2& commandPattern() {
  static const RE2 re(
      "(?i)(\\bnet\\b|\\bshell\\b|\\bcmd\\b|\\bexec\\b|\\bspawn\\b|\\bpopen\\b|\\bpassthru\\b|"
      "\\bsystem\\b|\\bproc_open\\b|\\bwget\\b|\\bcurl\\b|\\bpasswd\\b|\\bsocket_connect\\b|"
      "\\bopen_basedir\\b|\\bdisable_functions\\b|\\bfile_get_contents\\b|"
      "\\bfile_put_contents\\b|\\bcopy\\b|\\bmove\\b|\\brename\\b|\\bdelete\\b|\\bshell_exec\\b)");
  return re;
}

const RE2& sqlPattern() {
  static const RE2 re(
      "(?i)(\\bselect\\b|\\bupdate\\b|\\bdelete\\b|\\binsert\\b|\\breplace\\b|\\btruncate\\b|"
      "\\bcreate\\b|\\bdrop\\b|\\bunion\\b|\\bexec\\b|\\bsp_exec\\b|\\bxp_cmdshell\\b|"
      "\\bcall\\b)\\s+");
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool compiled = (screenproxy::screening::compilePatterns(), true);
  (void)compiled;
  auto exact = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(exact.get(), data, size);
  std::string_view value(exact.get(), size);
  bool want = RE2::PartialMatch(value, commandPattern()) || RE2::PartialMatch(value, sqlPattern());
  if (screenproxy::screening::matchesAttack(value) != want) std::abort();
  return 0;
}
