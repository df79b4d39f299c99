// State that an object keeps per thread (the access log's rings, the metrics' loop counters):
// made on a thread's first use, registered once under the owner's lock, reached without a lock
// from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace screenproxy::admin {

// A number for each owner: a later owner may have an earlier one's address.
inline uint64_t newOwnerNumber() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

// The calling thread's T of the owner numbered owner; all holds every thread's, under mutex.
template <typename T>
T& perThread(uint64_t owner, std::mutex& mutex, std::vector<std::unique_ptr<T>>& all) {
  thread_local T* mine = nullptr;
  thread_local uint64_t mineOwner = 0;
  if (mineOwner != owner) {
    auto fresh = std::make_unique<T>();
    mine = fresh.get();
    mineOwner = owner;
    std::lock_guard lock(mutex);
    all.push_back(std::move(fresh));
  }
  return *mine;
}

}  // namespace screenproxy::admin
