/*
 * Checks the table of latency buckets and the lookup that picks one for a duration in nanoseconds.
 * The first test tries values on and next to the bounds; the second checks that the table rises
 * and that its two forms of each bound agree.
 */
#include "admin/latency_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace screenproxy::admin {
namespace {

TEST(LatencyHistogram, ADurationFallsInTheFirstBucketWhoseBoundIsNotBelowIt) {
  struct Case {
    int64_t nanos;
    std::string_view le;  // "+Inf" past the last bound
  };
  const Case cases[] = {
      {0, "0.0005"},          {500'000, "0.0005"},  // a bound is inclusive ("le")
      {500'001, "0.001"},     {1'000'000, "0.001"},   {2'499'999, "0.0025"},
      {7'000'000, "0.01"},    {99'999'999, "0.1"},    {1'000'000'000, "1"},
      {1'000'000'001, "2.5"}, {10'000'000'000, "10"}, {10'000'000'001, "+Inf"},
      {INT64_MAX, "+Inf"},
  };
  for (const Case& c : cases) {
    size_t i = latencyBucket(c.nanos);
    // An index equal to the table's size means the duration is above the last bound, so it must
    // not be used to read the table.
    std::string_view le = i < kLatencyBuckets.size() ? kLatencyBuckets[i].le : "+Inf";
    EXPECT_EQ(le, c.le) << c.nanos;
  }
}

TEST(LatencyHistogram, BoundsRiseAndTheirTextSaysTheSameSeconds) {
  for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(kLatencyBuckets[i - 1].upperNanos, kLatencyBuckets[i].upperNanos);
    }
    EXPECT_DOUBLE_EQ(std::stod(std::string(kLatencyBuckets[i].le)) * 1e9,
                     static_cast<double>(kLatencyBuckets[i].upperNanos));
  }
}

}  // namespace
}  // namespace screenproxy::admin
