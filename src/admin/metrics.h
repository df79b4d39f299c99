// The metrics: counters of requests kept per event loop, summed when the page is asked for, and
// figures the other layers keep themselves (connections, tunnels, dials, spill files, log bytes),
// read through functions registered at start. The page is the Prometheus text format (version
// 0.0.4). Nothing here takes a lock on the request path: a loop's counters are written by that
// loop alone, with relaxed atomic stores, and only their registration (once per thread) locks.
// Tested end to end in tests/e2e/test_admin.py.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/latency_histogram.h"
#include "http/request_record.h"

namespace screenproxy::admin {

class Metrics {
 public:
  // blockSources: the source tags a block can have (the screening's); refusalNames: the name of
  // every refusal code, by code (code 0, no refusal, included).
  Metrics(std::vector<std::string_view> blockSources, std::vector<std::string_view> refusalNames);

  // Counts one finished request on the calling thread's counters; durationNanos from its first
  // bytes to the end of its answer, nowNanos the steady clock's time now.
  void count(const http::RequestRecord& record, int64_t durationNanos, int64_t nowNanos);

  // A family of samples another layer keeps: each sample a label text ("state=\"idle\"" or
  // empty) and a function that reads its value without a lock. type: "counter" or "gauge".
  struct Sample {
    std::string labels;
    std::function<uint64_t()> read;
  };
  void addFamily(std::string name, std::string_view type, std::string help,
                 std::vector<Sample> samples);

  // The page: every family, counters of all loops summed.
  std::string render() const;

  // The steady clock's time (nanoseconds) of the latest backend response head on any loop, or
  // a negative value when there has been none.
  int64_t lastBackendHeadNanos() const;

 private:
  static constexpr size_t kStatusClasses = 6;  // 1xx to 5xx, and "other" (none went out)
  static constexpr size_t kMaxSources = 16;
  static constexpr size_t kMaxRefusals = 32;
  static constexpr size_t kBuckets = kLatencyBuckets.size() + 1;  // with +Inf
  // Offsets into a loop's flat array of counters.
  static constexpr size_t kRequests = 0;
  static constexpr size_t kBlocks = kRequests + http::kVerdictCount * kStatusClasses;
  static constexpr size_t kFailures = kBlocks + kMaxSources;
  static constexpr size_t kRefusals = kFailures + http::kBackendFailureCount;
  static constexpr size_t kDuration = kRefusals + kMaxRefusals;
  static constexpr size_t kDurationSum = kDuration + kBuckets;
  static constexpr size_t kHead = kDurationSum + 1;
  static constexpr size_t kHeadSum = kHead + kBuckets;
  static constexpr size_t kSlots = kHeadSum + 1;

  struct alignas(64) LoopCounters {
    std::array<std::atomic<uint64_t>, kSlots> slots{};
    std::atomic<int64_t> lastBackendHead{-1};
    void add(size_t slot, uint64_t n) {
      slots[slot].store(slots[slot].load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
  };
  LoopCounters& local();
  std::array<uint64_t, kSlots> totals() const;
  size_t sourceIndex(std::string_view source) const;

  const uint64_t instance_;                // tells these counters from those of an earlier instance
  std::vector<std::string_view> sources_;  // the last slot is "other"
  std::vector<std::string_view> refusals_;
  mutable std::mutex loopsMutex_;  // registration of a loop's counters, and the page
  std::vector<std::unique_ptr<LoopCounters>> loops_;
  struct Family {
    std::string name;
    std::string type;
    std::string help;
    std::vector<Sample> samples;
  };
  std::vector<Family> families_;
};

}  // namespace screenproxy::admin
