#include "screening/last_occurrence.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <random>

#include "base/unaligned.h"

namespace screenproxy::screening {
namespace {

constexpr uint64_t kSecret1 = 0xA0761D6478BD642Full;

inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t processSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// O(n log n) for any keys: order positions by key, latest first, and keep the first of each run.
void lastOccurrencesBySorting(std::span<const std::string_view> keys, std::span<uint8_t> last) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = keys[a].compare(keys[b]);
    return c != 0 ? c < 0 : a > b;
  });
  std::fill(last.begin(), last.end(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || keys[order[i]] != keys[order[i - 1]]) last[order[i]] = 1;
  }
}

// A hash seeded with a random value chosen once per process, so that nobody can pick keys that
// collide ahead of time.
class SeededHash {
 public:
  SeededHash() : seed_(processSeed()) {}

  // Reads every byte with a few overlapping fixed-size loads, as wyhash does: no loop for keys
  // of up to 16 bytes, the usual member names.
  uint64_t operator()(std::string_view key) const {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const size_t n = key.size();
    uint64_t seed = seed_;
    uint64_t a;
    uint64_t b;
    if (n <= 16) {
      if (n >= 4) {
        size_t mid = (n >> 3) << 2;
        a = (base::load4(p) << 32) | base::load4(p + mid);
        b = (base::load4(p + n - 4) << 32) | base::load4(p + n - 4 - mid);
      } else if (n > 0) {
        a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
        b = 0;
      } else {
        a = b = 0;
      }
    } else {
      size_t i = n;
      for (; i > 16; i -= 16, p += 16) {
        seed = mix(base::load8(p) ^ kSecret1, base::load8(p + 8) ^ seed);
      }
      a = base::load8(p + i - 16);
      b = base::load8(p + i - 8);
    }
    return mix(kSecret1 ^ n, mix(a ^ kSecret1, b ^ seed));
  }

 private:
  uint64_t seed_;
};

// A few short keys (a typical JSON object) go into a small table on the stack, found by a tag
// of a few bytes rather than a hash of every byte; the table cannot fill up, and even keys that
// all share one tag cost no more than comparing every pair of a few short keys. Long keys take
// the seeded table below.
constexpr size_t kFewKeys = 16;
constexpr size_t kShortKey = 64;

bool fewShortKeys(std::span<const std::string_view> keys) {
  if (keys.size() > kFewKeys) return false;
  for (std::string_view key : keys) {
    if (key.size() > kShortKey) return false;
  }
  return true;
}

// The length and the first, middle and last byte of a short key: equal keys have equal tags,
// and member names that differ mostly differ there.
inline uint32_t shortTag(std::string_view key) {
  const size_t n = key.size();
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  return static_cast<uint32_t>(n) | (uint32_t{p[0]} << 8) | (uint32_t{p[n >> 1]} << 16) |
         (uint32_t{p[n - 1]} << 24);
}

void lastOccurrencesOfFew(std::span<const std::string_view> keys, std::span<uint8_t> last) {
  constexpr unsigned kSlotBits = 5;
  constexpr size_t kSlots = size_t{1} << kSlotBits;
  static_assert(kSlots >= 2 * kFewKeys && kFewKeys < 256);
  uint8_t slots[kSlots] = {};  // a position + 1, 0 when free
  uint32_t tags[kFewKeys];
  for (size_t i = keys.size(); i-- > 0;) {
    const uint32_t tag = shortTag(keys[i]);
    tags[i] = tag;
    size_t slot = (tag * 0x9E3779B1u) >> (32 - kSlotBits);
    for (;;) {
      const size_t at = slots[slot];
      if (at == 0) {
        slots[slot] = static_cast<uint8_t>(i + 1);
        last[i] = 1;
        break;
      }
      if (tags[at - 1] == tag && keys[at - 1] == keys[i]) {
        last[i] = 0;
        break;
      }
      slot = (slot + 1) & (kSlots - 1);
    }
  }
}

template <class Hash>
void lastOccurrencesWith(std::span<const std::string_view> keys, std::span<uint8_t> last,
                         const Hash& hash) {
  const size_t n = keys.size();
  if (n <= 1) {
    if (n == 1) last[0] = 1;
    return;
  }
  if (fewShortKeys(keys)) {
    lastOccurrencesOfFew(keys, last);
    return;
  }
  // Open addressing over positions, walked from the end: the first time a key is seen is its
  // last occurrence.
  constexpr uint32_t kEmpty = UINT32_MAX;
  if (n >= kEmpty) return lastOccurrencesBySorting(keys, last);
  std::fill(last.begin(), last.end(), 0);
  const size_t mask = std::bit_ceil(2 * n) - 1;
  std::vector<uint32_t> slots(mask + 1, kEmpty);
  // Linear probing averages about two steps per key at this load; far more means the keys
  // collide on purpose or by bad luck.
  size_t budget = 8 * n + 64;
  for (size_t i = n; i-- > 0;) {
    std::string_view key = keys[i];
    size_t slot = hash(key) & mask;
    for (;;) {
      uint32_t at = slots[slot];
      if (at == kEmpty) {
        slots[slot] = static_cast<uint32_t>(i);
        last[i] = 1;
        break;
      }
      if (keys[at] == key) break;
      slot = (slot + 1) & mask;
      if (--budget == 0) return lastOccurrencesBySorting(keys, last);
    }
  }
}

}  // namespace

void lastOccurrences(std::span<const std::string_view> keys, std::span<uint8_t> last) {
  lastOccurrencesWith(keys, last, SeededHash());
}

std::vector<uint8_t> lastOccurrences(std::span<const std::string_view> keys) {
  std::vector<uint8_t> last(keys.size());
  lastOccurrencesWith(keys, std::span<uint8_t>(last), SeededHash());
  return last;
}

std::vector<uint8_t> lastOccurrences(std::span<const std::string_view> keys, KeyHash hash) {
  std::vector<uint8_t> last(keys.size());
  lastOccurrencesWith(keys, std::span<uint8_t>(last), hash);
  return last;
}

}  // namespace screenproxy::screening
