/*
 * Checks that the quoted-printable reader gives the same bytes and the same fault however small
 * the caller's buffer is. A table pairs each input with its decoded output and the start of its
 * error, and a helper drains a fresh reader for each row and buffer size. A separate test reads on
 * after a fault.
 */
#include "screening/quoted_printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace screenproxy::screening {
namespace {

struct Case {
  std::string input;
  std::string output;  // what is decoded before the fault, if any
  std::string error;   // beginning of the fault's message, empty when none
  bool complete = true;
};

// Rows without a fourth value count as complete. One input is written as two adjacent literals
// because \x01c would be read as a single hex escape.
const Case kCases[] = {
    {"sel=65ct", "select", ""},
    {"a=3D=3d", "a==", ""},
    {"soft=\r\nbreak", "softbreak", ""},
    {"soft=\nbreak", "softbreak", ""},
    {"trailing   \r\nspace\t\n", "trailing\r\nspace\n", ""},
    {"bare\rcr", "bare\rcr", ""},
    {"end=", "end", ""},
    {"last line  ", "last line", ""},
    {"a=ZZ b=4", "a=ZZ b=4", ""},
    {"high \xC3\xA9 bytes", "high \xC3\xA9 bytes", ""},
    {"tab\tok", "tab\tok", ""},
    {"", "", ""},
    {"=", "", "quotedprintable: invalid bytes after =: \"\""},
    {"ab= \r\ncd", "ab", "quotedprintable: invalid bytes after =: \" \\r\\n\""},
    {"ok\r\nx=\ry", "ok\r\nx", "quotedprintable: invalid hex byte 0x0d"},
    {"ab\x01"
     "c",
     "ab", "quotedprintable: invalid unescaped byte 0x01 in body"},
    {"ab\x7f", "ab", "quotedprintable: invalid unescaped byte 0x7f in body"},
    // A content cut short by the end of the body.
    {"abc", "abc", "unexpected EOF", false},
    {"abc=", "abc", "quotedprintable: invalid bytes after =", false},
};

// Reads with the given buffer size until the end or a fault.
std::pair<std::string, std::string> readAll(const Case& c, size_t bufSize) {
  QuotedPrintableReader reader(c.input, c.complete);
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    base::Result<size_t> n = reader.read(buf);
    // Bytes from earlier reads are returned with the message, so a row can check both.
    if (!n) return {out, n.error().message};
    if (*n == 0) return {out, ""};
    out.append(buf.data(), *n);
  }
}

TEST(QuotedPrintable, DecodesInAnyPieces) {
  for (const Case& c : kCases) {
    for (size_t bufSize : {1, 2, 3, 7, 4096}) {
      auto [out, error] = readAll(c, bufSize);
      EXPECT_EQ(out, c.output) << testing::PrintToString(c.input) << " in " << bufSize;
      // Every string starts with the empty one, so the second condition is what rejects an
      // unexpected error.
      EXPECT_TRUE(error.starts_with(c.error) && (c.error.empty() == error.empty()))
          << testing::PrintToString(c.input) << ": " << error;
    }
  }
}

TEST(QuotedPrintable, FaultRepeats) {
  QuotedPrintableReader reader("a\x01", true);
  char buf[8];
  // The good byte arrives first, and the fault waits for the next read.
  EXPECT_EQ(*reader.read(buf), 1u);
  EXPECT_FALSE(reader.read(buf).ok());
  EXPECT_FALSE(reader.read(buf).ok());
}

}  // namespace
}  // namespace screenproxy::screening
