// Finds the last occurrence of every distinct key in a sequence, the rule by which a repeated
// member name of a JSON object decides its value. Keys come from request bodies, so the hash is
// seeded per process and a table that still degrades falls back to sorting: the cost stays
// O(n log n) whatever the keys. Tested in tests/unit/screening/last_occurrence_test.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace screenproxy::screening {

// last[i] is 1 when keys[i] does not occur again after position i (exact bytes), else 0.
std::vector<uint8_t> lastOccurrences(std::span<const std::string_view> keys);
// The same into last (as many bytes as keys), which allocates nothing for a few short keys.
void lastOccurrences(std::span<const std::string_view> keys, std::span<uint8_t> last);

// The same with a given hash, so that tests can make every key collide.
using KeyHash = uint64_t (*)(std::string_view);
std::vector<uint8_t> lastOccurrences(std::span<const std::string_view> keys, KeyHash hash);

}  // namespace screenproxy::screening
