// The vectorised parts of the field-line scan (the text-run skip and the short-name step) must
// decide exactly as the byte-by-byte rules do, wherever the bytes fall relative to the 16-byte
// blocks and the end of the buffer.
#include "http/plain_field.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace screenproxy::http {
namespace {

const char* skipSlowly(const char* q, const char* e) {
  while (q < e && (plainByteClass(*q) & kTextByte)) ++q;
  return q;
}

TEST(SkipTextBytes, StopsWhereTheByteRuleStops) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    size_t len = rng() % 70;
    std::string s(len, 'a');
    for (char& c : s) c = static_cast<char>(0x20 + rng() % 0x60);  // text bytes, DEL included
    for (char& c : s) {
      if (rng() % 8 == 0) c = static_cast<char>(0x80 + rng() % 0x80);  // text from 0x80
      if (rng() % 10 == 0) c = '\t';
    }
    // Somewhere (or nowhere) a byte of any value, often a control byte.
    if (len > 0 && rng() % 4 != 0) s[rng() % len] = static_cast<char>(rng() % 256);
    if (len > 0 && rng() % 3 == 0) s[rng() % len] = static_cast<char>(rng() % 0x20);
    const char* b = s.data();
    const char* e = b + s.size();
    for (size_t start = 0; start <= std::min<size_t>(len, 3); ++start) {
      ASSERT_EQ(skipTextBytes(b + start, e) - b, skipSlowly(b + start, e) - b)
          << "round " << round << " start " << start;
    }
  }
}

TEST(SkipTextBytes, EveryByteValue) {
  for (int v = 0; v < 256; ++v) {
    for (size_t pos : {0u, 5u, 15u, 16u, 17u, 31u, 40u}) {
      std::string s(48, 'x');
      s[pos] = static_cast<char>(v);
      const char* b = s.data();
      EXPECT_EQ(skipTextBytes(b, b + s.size()) - b, skipSlowly(b, b + s.size()) - b)
          << "byte " << v << " at " << pos;
    }
  }
}

// The field-line scan as it reads byte by byte.
bool scanFieldSlowly(const char*& q, const char* e, PlainField& f) {
  const char* n = q;
  bool canonical = true;
  bool wordStart = true;
  while (q < e) {
    unsigned char cls = plainByteClass(*q);
    if (!(cls & kTokenByte)) break;
    if (cls & (wordStart ? kLowerByte : kUpperByte)) canonical = false;
    wordStart = *q == '-';
    ++q;
  }
  if (q == n || q >= e || *q != ':') return false;
  f.name = std::string_view(n, static_cast<size_t>(q - n));
  ++q;
  while (q < e && (*q == ' ' || *q == '\t')) ++q;
  const char* v = q;
  q = skipSlowly(q, e);
  if (e - q < 3 || q[0] != '\r' || q[1] != '\n' || q[2] == ' ' || q[2] == '\t') return false;
  const char* valueEnd = q;
  while (valueEnd > v && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
  q += 2;
  f.value = std::string_view(v, static_cast<size_t>(valueEnd - v));
  f.canonical = canonical;
  return true;
}

TEST(ScanPlainField, DecidesAsTheByteRulesDo) {
  std::mt19937 rng(11);
  const std::string nameBytes = "abcxyzABCXYZ019-----!#$%&'*+.^_`|~\"(),/;<=>?@[]{} \t\x80\xff\x01";
  const std::string canonicalish[] = {
      "Host", "Content-Length",   "X-Forwarded-For", "content-type",
      "ETag", "WWW-Authenticate", "x-a-b",           "Accept-Encoding-X"};
  for (int round = 0; round < 40000; ++round) {
    std::string name;
    if (rng() % 2 == 0) {
      name = canonicalish[rng() % std::size(canonicalish)];
      // Now and then a byte changed: a case, a character that is no token, a byte past 0x7f.
      if (!name.empty() && rng() % 3 == 0)
        name[rng() % name.size()] = nameBytes[rng() % nameBytes.size()];
    } else {
      size_t len = rng() % 20;
      for (size_t i = 0; i < len; ++i) name += nameBytes[rng() % nameBytes.size()];
    }
    std::string line = name;
    if (rng() % 10 != 0) line += ':';
    line += std::string(rng() % 3, ' ');
    line += rng() % 2 ? "value text" : "";
    if (rng() % 5 == 0) line += '\x7f';
    line += rng() % 4 ? "\r\n" : "\n";
    // What follows decides the end of the buffer relative to the 16-byte load.
    line += std::string(rng() % 24, rng() % 2 ? 'N' : ' ');
    const char* e = line.data() + line.size();
    const char* q1 = line.data();
    const char* q2 = line.data();
    PlainField f1, f2;
    bool ok1 = scanPlainField(q1, e, f1);
    bool ok2 = scanFieldSlowly(q2, e, f2);
    ASSERT_EQ(ok1, ok2) << "round " << round << " line [" << line << "]";
    if (!ok1) continue;
    ASSERT_EQ(q1, q2) << line;
    ASSERT_EQ(f1.name, f2.name) << line;
    ASSERT_EQ(f1.value, f2.value) << line;
    ASSERT_EQ(f1.canonical, f2.canonical) << line;
  }
}

}  // namespace
}  // namespace screenproxy::http
