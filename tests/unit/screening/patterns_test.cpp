// The value check: the edge cases of the matching rules, and a differential check of the single
// combined search (with its prefilter) against the two patterns searched one after the other.
#include "screening/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <random>
#include <string>

namespace screenproxy::screening {
namespace {

class PatternsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { compilePatterns(); }
};

struct Case {
  std::string value;
  bool attack;
};

const char kLongS[] = "\xC5\xBF";       // U+017F, folds onto s
const char kKelvin[] = "\xE2\x84\xAA";  // U+212A, folds onto k
const char kNbsp[] = "\xC2\xA0";        // U+00A0

TEST_F(PatternsTest, EdgeCases) {
  const Case cases[] = {
      // sqlPattern wants white space after the keyword.
      {"select * from t", true},
      {"select", false},
      {"x select", false},
      {"SeLeCt\t1", true},
      {"SeLeCt\n1", true},
      {"SeLeCt\r1", true},
      {"SeLeCt\f1", true},
      {"SeLeCt\v1", false},
      {std::string("SeLeCt") + kNbsp + "1", false},
      {"select\xe2\x80\x83x", false},  // U+2003 em space is not \s
      {"drop", false},
      {"drop table", true},
      {"union  all", true},
      {"xp_cmdshell", false},
      {"xp_cmdshell 'dir'", true},
      {"sp_exec 1", true},
      // Keywords count only as whole ASCII words.
      {"selection list", false},
      {"1select x", false},
      {"_select x", false},
      {"\xC3\xA9select x", true},  // é is not a word character
      {"\xffselect x", true},      // nor is an invalid byte
      {"select\xff x", false},     // ... but it is not white space either
      {"\xc3select x", true},      // truncated sequence before the keyword
      {"_exec", false},
      {"shell_exec", true},
      {"shell-script", true},
      {"Shell-script", true},
      {"asp.net", true},
      {"network", false},
      {"mycmd", false},
      {"cmd\0x", true},
      {std::string("\0cmd", 4), true},
      {std::string("selec\0t x", 9), false},
      {"%73elect x", false},  // values are tested as decoded, nothing more
      // delete and exec stand in both lists: alone they already match the command pattern.
      {"delete", true},
      {"exec", true},
      {"EXEC", true},
      {"copy", true},
      {"move", true},
      {"rename", true},
      {"please call me", true},
      {"call", false},
      {"file_get_contents", true},
      {"file_get_content", false},
      {"disable_functions=", true},
      // Unicode simple case folding: only U+017F and U+212A join the keyword letters.
      {std::string("pa") + kLongS + kLongS + "wd", true},
      {std::string("soc") + kKelvin + "et_connect", true},
      {std::string(kLongS) + "ystem", false},  // no boundary before a non-word char at the start
      {std::string("x ") + kLongS + "ystem", false},
      {std::string("a") + kLongS + "ystem", true},  // a word char, then ſ: that is a boundary
      {std::string("x") + kLongS + "elect x", true},
      {std::string("k") + kKelvin + "net", true},
      {"\xef\xbd\x93\xef\xbd\x85lect x", false},  // fullwidth s, e do not fold
      {"\xc4\xb0nsert x", false},                 // dotted capital I
      {"\xc4\xb1nsert x", false},                 // dotless small i
      {"e\xcc\x81select x", true},                // combining mark before the keyword
      {"select\xcc\x81 x", false},
      // Short and letter-free values never match.
      {"", false},
      {"ne", false},
      {"cmd", true},
      {"NET", true},
      {"12345678901234567890", false},
      {"\xc5\xbf\xc5\xbf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesAttack(c.value), c.attack) << "value: " << c.value;
  }
}

// The reference: both pattern texts, written out once more, searched one after the other as the
// rules state them.
class Reference {
 public:
  Reference()
      : cmd_(
            "(?i)(\\bnet\\b|\\bshell\\b|\\bcmd\\b|\\bexec\\b|\\bspawn\\b|\\bpopen\\b|"
            "\\bpassthru\\b|\\bsystem\\b|\\bproc_open\\b|\\bwget\\b|\\bcurl\\b|\\bpasswd\\b|"
            "\\bsocket_connect\\b|\\bopen_basedir\\b|\\bdisable_functions\\b|"
            "\\bfile_get_contents\\b|\\bfile_put_contents\\b|\\bcopy\\b|\\bmove\\b|"
            "\\brename\\b|\\bdelete\\b|\\bshell_exec\\b)"),
        sql_(
            "(?i)(\\bselect\\b|\\bupdate\\b|\\bdelete\\b|\\binsert\\b|\\breplace\\b|"
            "\\btruncate\\b|\\bcreate\\b|\\bdrop\\b|\\bunion\\b|\\bexec\\b|\\bsp_exec\\b|"
            "\\bxp_cmdshell\\b|\\bcall\\b)\\s+") {}

  bool matches(std::string_view v) const {
    return RE2::PartialMatch(v, cmd_) || RE2::PartialMatch(v, sql_);
  }
  size_t cmdSize() const { return cmd_.pattern().size(); }
  size_t sqlSize() const { return sql_.pattern().size(); }

 private:
  RE2 cmd_;
  RE2 sql_;
};

TEST_F(PatternsTest, ReferencePatternTexts) {
  Reference ref;
  EXPECT_EQ(ref.cmdSize(), 284u);
  EXPECT_EQ(ref.sqlSize(), 153u);
}

// Every keyword of both patterns, then pieces of keywords.
constexpr std::array<std::string_view, 39> kWords = {"net",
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
                                                     "call",
                                                     "sel",
                                                     "ect",
                                                     "sock",
                                                     "et",
                                                     "xp",
                                                     "ion"};
constexpr size_t kKeywordCount = 33;

// Values built from keyword pieces, folded letters, every kind of space, word joiners, invalid
// and truncated UTF-8, NUL and random bytes, then mutated.
std::string generateValue(std::mt19937& rng) {
  static const std::array<std::string_view, 24> kGlue = {" ",        "\t",
                                                         "\n",       "\r",
                                                         "\f",       "\v",
                                                         "\xc2\xa0", "\xe2\x80\x83",
                                                         "_",        "1",
                                                         "a",        "Z",
                                                         ".",        "-",
                                                         "",         "",
                                                         "\xc5\xbf", "\xe2\x84\xaa",
                                                         "\xff",     "\xc3",
                                                         "\xe2\x80", std::string_view("\0", 1),
                                                         "\xc3\xa9", "\xcc\x81"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string v;
  size_t pieces = 1 + pick(5);
  for (size_t i = 0; i < pieces; ++i) {
    v += kGlue[pick(kGlue.size())];
    std::string w(kWords[pick(kWords.size())]);
    for (char& c : w) {
      if (pick(3) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Swap in a folded form of s or k now and then.
    for (size_t k = 0; k < w.size(); ++k) {
      char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(w[k])));
      if ((lc == 's' || lc == 'k') && pick(6) == 0) {
        w.replace(k, 1, lc == 's' ? kLongS : kKelvin);
        break;
      }
    }
    v += w;
    v += kGlue[pick(kGlue.size())];
  }
  size_t flips = pick(3);
  for (size_t i = 0; i < flips && !v.empty(); ++i) {
    switch (pick(3)) {
      case 0:
        v[pick(v.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        v.erase(pick(v.size()), 1);
        break;
      default:
        v.insert(v.begin() + pick(v.size() + 1), static_cast<char>(pick(256)));
        break;
    }
  }
  return v;
}

TEST_F(PatternsTest, SameVerdictsAsSequentialSearches) {
  Reference ref;
  std::mt19937 rng(20240307);
  size_t attacks = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string v = generateValue(rng);
    bool want = ref.matches(v);
    attacks += want;
    ASSERT_EQ(matchesAttack(v), want) << "value: " << ::testing::PrintToString(v);
  }
  // The generator must exercise both outcomes in earnest.
  EXPECT_GT(attacks, 40000u);
  EXPECT_LT(attacks, 160000u);
}

// Values of 0 to 160 bytes for the block-wise prefilter: a background of word runs (random ones
// and pieces of keywords, mixed case), white space, punctuation, NUL and bytes from 0x80 up, with
// none, one or two keywords (mixed case, now and then with a folded letter) written over it at
// any offset, often at the very start or end, often after a separator and before white space.
// Keywords stay sparse so that a single one decides the verdict, and their offsets cover every
// position modulo 16 and 32, so runs start, end and cross every block boundary.
std::string generateBlockValue(std::mt19937& rng) {
  static constexpr std::string_view kWordBytes =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  static constexpr std::string_view kOther = " \t\n\r\v\f.-=&;,'\"<>()/";
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto mixCase = [&](std::string& w) {
    for (char& c : w) {
      if (pick(2) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  };

  size_t length = pick(161);
  std::string v;
  while (v.size() < length) {
    switch (pick(6)) {
      case 0: {  // a random word run
        size_t n = 1 + pick(20);
        for (size_t i = 0; i < n; ++i) v += kWordBytes[pick(kWordBytes.size())];
        break;
      }
      case 1: {  // a keyword with its first or last byte missing
        std::string w(kWords[pick(kKeywordCount)]);
        if (pick(2) == 0) {
          w.erase(0, 1);
        } else {
          w.pop_back();
        }
        mixCase(w);
        v += w;
        break;
      }
      case 2:
      case 3:
        v += kOther[pick(kOther.size())];
        break;
      case 4:
        v += '\0';
        break;
      default: {  // a byte from 0x80 up; 0xC5 and 0xE2 only now and then
        unsigned char c = static_cast<unsigned char>(0x80 + pick(128));
        if ((c == 0xC5 || c == 0xE2) && pick(8) != 0) c = 0x80;
        v += static_cast<char>(c);
        break;
      }
    }
  }
  v.resize(length);

  size_t keywords = pick(3);
  for (size_t k = 0; k < keywords; ++k) {
    std::string w(kWords[pick(kKeywordCount)]);
    mixCase(w);
    if (pick(10) == 0) {
      size_t at = w.find_first_of("sSkK");
      if (at != std::string::npos) w.replace(at, 1, (w[at] | 0x20) == 's' ? kLongS : kKelvin);
    }
    if (w.size() > length) continue;
    size_t room = length - w.size();
    size_t at = pick(4) == 0 ? 0 : pick(3) == 0 ? room : pick(room + 1);
    v.replace(at, w.size(), w);
    if (at > 0 && pick(2) == 0) v[at - 1] = " .="[pick(3)];
    if (at + w.size() < length && pick(2) == 0) v[at + w.size()] = " \t\n"[pick(3)];
  }
  return v;
}

// The prefilter reads values in blocks; any run it misses or cuts wrongly at a block boundary or
// at the end turns into a missed match here. Each value is checked from a heap block of exactly
// its size, so that a read past the end shows under AddressSanitizer.
TEST_F(PatternsTest, SameVerdictsAcrossBlockBoundaries) {
  Reference ref;
  std::mt19937 rng(7031);
  size_t attacks = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string v = generateBlockValue(rng);
    auto exact = std::make_unique_for_overwrite<char[]>(v.size());
    std::copy(v.begin(), v.end(), exact.get());
    std::string_view view(exact.get(), v.size());
    bool want = ref.matches(view);
    attacks += want;
    ASSERT_EQ(matchesAttack(view), want) << "value: " << ::testing::PrintToString(v);
  }
  EXPECT_GT(attacks, 40000u);
  EXPECT_LT(attacks, 160000u);
}

}  // namespace
}  // namespace screenproxy::screening
