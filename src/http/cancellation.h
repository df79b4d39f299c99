// The cancellation of one request: fired by the server when the client goes away or the handling
// ends. Subscribers run on the thread that fires it, once; they must only post work to their own
// executor or close things that are safe to close from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace screenproxy::http {

class Cancellation {
 public:
  using Id = uint64_t;

  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // Runs fn when the cancellation fires, at once if it has fired already (then returns 0).
  Id subscribe(std::function<void()> fn) {
    Watch watch;
    Id id = 0;
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        subs_.emplace_back(++nextId_, std::move(fn));
        id = nextId_;
        std::swap(watch, onFirstSubscribe_);
      }
    }
    if (id == 0) {
      fn();
      return 0;
    }
    if (watch.fn) watch.fn(watch.context);
    return id;
  }

  // Runs fn(context) once, on the subscribing thread, when the first subscriber arrives before the
  // cancellation fires: the server only watches for a client that goes away while somebody waits
  // to hear of it. A null fn withdraws the watch.
  void setOnFirstSubscribe(void (*fn)(void*), void* context) {
    std::lock_guard lock(mu_);
    onFirstSubscribe_ = Watch{fn, context};
  }

  void unsubscribe(Id id) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [&](const auto& s) { return s.first == id; });
  }

  void fire() {
    std::vector<std::pair<Id, std::function<void()>>> subs;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      subs.swap(subs_);
      onFirstSubscribe_ = Watch{};
    }
    for (auto& s : subs) s.second();
  }

 private:
  // The state is nearly always touched by one thread, and only for a few instructions: a spin lock
  // costs a fraction of a mutex then.
  class SpinLock {
   public:
    void lock() {
      while (locked_.exchange(true, std::memory_order_acquire)) {
        while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };

  mutable SpinLock mu_;
  bool fired_ = false;
  Id nextId_ = 0;
  std::vector<std::pair<Id, std::function<void()>>> subs_;
  struct Watch {
    void (*fn)(void*) = nullptr;
    void* context = nullptr;
  };
  Watch onFirstSubscribe_;
};

// One subscription, held by its subscriber, who ends it when it no longer wants to hear of the
// cancellation. Ending it twice, or one never started (a request without a cancellation), does
// nothing.
class CancellationSubscription {
 public:
  void start(Cancellation* cancellation, std::function<void()> fn) {
    if (cancellation == nullptr) return;
    cancellation_ = cancellation;
    id_ = cancellation->subscribe(std::move(fn));
  }
  void end() {
    if (cancellation_ == nullptr) return;
    if (id_ != 0) cancellation_->unsubscribe(id_);  // 0: it had fired, and fn ran at once
    cancellation_ = nullptr;
    id_ = 0;
  }

 private:
  Cancellation* cancellation_ = nullptr;
  Cancellation::Id id_ = 0;
};

}  // namespace screenproxy::http
