// A lock for critical sections of a few hundred nanoseconds that every event loop enters for
// every request (the connection pool): a waiting thread spins briefly instead of sleeping in
// the kernel, which under such load costs a system call and a context switch on both sides
// for most contended acquisitions. After a short spin it yields its core, so a holder that was
// preempted (more threads than cores) gets to run. Meets the Lockable requirements
// (std::lock_guard, std::unique_lock).
#pragma once

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace screenproxy::base {

class SpinLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      // Wait on a plain read, so that waiters do not bounce the cache line among themselves.
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < kSpinsBeforeYield) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 128;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  std::atomic<bool> locked_{false};
};

}  // namespace screenproxy::base
