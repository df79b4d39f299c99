// The buckets of the latency histograms: upper bounds in seconds from half a millisecond to ten
// seconds, roughly 1-2.5-5 per decade, and the bucket a duration falls in. Tested in
// tests/unit/admin/latency_histogram_test.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace screenproxy::admin {

struct LatencyBucket {
  int64_t upperNanos;   // a duration at most this long falls in the bucket
  std::string_view le;  // the bound as the metrics text writes it
};

inline constexpr std::array<LatencyBucket, 14> kLatencyBuckets = {{
    {500'000, "0.0005"},
    {1'000'000, "0.001"},
    {2'500'000, "0.0025"},
    {5'000'000, "0.005"},
    {10'000'000, "0.01"},
    {25'000'000, "0.025"},
    {50'000'000, "0.05"},
    {100'000'000, "0.1"},
    {250'000'000, "0.25"},
    {500'000'000, "0.5"},
    {1'000'000'000, "1"},
    {2'500'000'000, "2.5"},
    {5'000'000'000, "5"},
    {10'000'000'000, "10"},
}};

// The index of the first bucket whose bound is not below nanos; kLatencyBuckets.size() for a
// duration past the last bound (only the +Inf bucket holds it).
constexpr size_t latencyBucket(int64_t nanos) {
  size_t i = 0;
  while (i < kLatencyBuckets.size() && nanos > kLatencyBuckets[i].upperNanos) ++i;
  return i;
}

}  // namespace screenproxy::admin
