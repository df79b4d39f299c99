// The dial delay: a request that finds no idle connection while others of its backend are busy
// waits a moment for one of them to come back before a connection is dialled for it; the pool
// says when and how long (connection_pool.h, "Why dials may wait").
// This is the per-event-loop service that runs those moments: the waiting requests whose delay
// runs, in the order they fall due, behind one timer, so that a request that waits costs no timer
// of its own. A request still waiting when its delay is over gets a second look one poll later;
// only then, if it still waits, does the pool decide whether it dials.
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp
// (ConnectionsOpenedForSequentialAndConcurrentRequests); the pool's side in
// tests/unit/forwarding/transport/connection_pool_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "forwarding/transport/pool_waiter.h"
#include "forwarding/transport/transport_impl.h"

namespace screenproxy::forwarding::transport {

// A loop run by several threads (tests do that) calls it from each of them: its own lock, never
// held while the pool is asked.
class DialDelay final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit DialDelay(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  // The dial delay of ex's event loop.
  static DialDelay& of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<DialDelay>(
        boost::asio::query(ex, boost::asio::execution::context));
  }

  // Starts the delay of a request the pool has queued with afterDelay set.
  void add(std::shared_ptr<Transport::Impl> impl, std::shared_ptr<PoolWaiter> waiter,
           Clock::duration delay) {
    TimePoint due = Clock::now() + delay;
    std::lock_guard lock(mu_);
    if (!timer_) timer_.emplace(waiter->executor());
    // Usually the last to fall due (the delay changes slowly); otherwise put in its place.
    auto at = checks_.end();
    while (at != checks_.begin() && std::prev(at)->due > due) --at;
    bool first = at == checks_.begin();
    checks_.insert(at, Check{due, std::move(impl), std::move(waiter)});
    if (!armed_) {
      arm(due);
    } else if (first && due < armedFor_) {
      arm(due);  // sooner than the wait under way, which ends as cancelled and is ignored
    }
  }

 private:
  struct Check {
    TimePoint due;
    std::shared_ptr<Transport::Impl> impl;
    std::shared_ptr<PoolWaiter> waiter;
    bool secondLook = false;
  };

  void shutdown() override;
  // Under the lock.
  void arm(TimePoint when);
  void onTimer(boost::system::error_code ec, uint64_t arming);

  std::mutex mu_;
  std::deque<Check> checks_;
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  TimePoint armedFor_{};
  uint64_t armings_ = 0;  // the handler of an older arming does nothing
};

}  // namespace screenproxy::forwarding::transport
