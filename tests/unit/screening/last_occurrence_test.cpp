// Last occurrences of keys: the small table of a few short keys, the seeded table, and the
// sorting fallback it takes when keys collide, all checked against a quadratic reference.
#include "screening/last_occurrence.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace screenproxy::screening {
namespace {

std::vector<uint8_t> reference(const std::vector<std::string_view>& keys) {
  std::vector<uint8_t> last(keys.size(), 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) last[i] = 0;
    }
  }
  return last;
}

uint64_t allCollide(std::string_view) { return 42; }

TEST(LastOccurrenceTest, Basics) {
  using V = std::vector<std::string_view>;
  using L = std::vector<uint8_t>;
  EXPECT_EQ(lastOccurrences(V{}), L{});
  EXPECT_EQ(lastOccurrences(V{"q"}), L{1});
  EXPECT_EQ(lastOccurrences(V{"q", "r", "q"}), (L{0, 1, 1}));
  EXPECT_EQ(lastOccurrences(V{"q", "Q"}), (L{1, 1}));
  EXPECT_EQ(lastOccurrences(V{"", "", ""}), (L{0, 0, 1}));
  // Keys that differ only after their 16th byte, or only in a NUL.
  std::string_view nul1("a\0b", 3), nul2("a\0c", 3);
  EXPECT_EQ(lastOccurrences(V{"0123456789abcdefX", "0123456789abcdefY", nul1, nul2}),
            (L{1, 1, 1, 1}));
}

TEST(LastOccurrenceTest, RandomKeysMatchReference) {
  std::mt19937 rng(5);
  std::vector<std::string> pool;
  for (int i = 0; i < 60; ++i) {
    // Around the length up to which few keys are compared pairwise.
    std::string k(std::uniform_int_distribution<size_t>(i % 2 ? 0 : 60, i % 2 ? 40 : 70)(rng), 'a');
    for (char& c : k) c = static_cast<char>('a' + rng() % 3);
    pool.push_back(k);
  }
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string_view> keys;
    size_t n = rng() % (round % 2 ? 200 : 20);  // as many rounds with few keys
    for (size_t i = 0; i < n; ++i) keys.push_back(pool[rng() % pool.size()]);
    std::vector<uint8_t> want = reference(keys);
    ASSERT_EQ(lastOccurrences(keys), want);
    // Every key on one hash value exhausts the probe budget: the sorting fallback answers.
    ASSERT_EQ(lastOccurrences(keys, allCollide), want);
  }
}

// A few short keys are told apart by their length and first, middle and last byte before their
// bytes are compared: keys that agree there must still count as different.
TEST(LastOccurrenceTest, KeysAlikeAtTheEndsMatchReference) {
  std::mt19937 rng(11);
  std::vector<std::string> pool;
  for (char a : {'a', 'b', 'c'}) {
    for (char b : {'a', 'b', 'c'}) pool.push_back(std::string("q") + a + "m" + b + "z");
  }
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string_view> keys;
    size_t n = 2 + rng() % 15;
    for (size_t i = 0; i < n; ++i) keys.push_back(pool[rng() % pool.size()]);
    ASSERT_EQ(lastOccurrences(keys), reference(keys));
  }
}

}  // namespace
}  // namespace screenproxy::screening
