// The vectorised text-run skip must stop exactly where the byte-by-byte rule stops, wherever the
// first non-text byte falls relative to the 16-byte blocks, and for every byte value.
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

}  // namespace
}  // namespace screenproxy::http
