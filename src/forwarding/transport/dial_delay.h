// The dial delay: a request that finds no idle connection while others of its backend are busy
// waits a moment (Transport::Settings::dialDelay, 1 ms) for one of them to come back before a
// connection is dialled for it; the pool says when (connection_pool.h, "Why dials may wait").
// This is the per-event-loop service that runs those moments: the waiting requests whose delay
// runs, in the order they began to wait (the delay is the same for all, so that is also the order
// in which they are due), behind one timer, so that a request that waits costs no timer of its
// own. A request still waiting when its delay is over gets a second look one poll later; only
// then, if it still waits, does the pool decide whether it dials.
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp
// (ConnectionsOpenedForSequentialAndConcurrentRequests); the pool's side in
// tests/unit/forwarding/transport/connection_pool_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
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
  void add(std::shared_ptr<Transport::Impl> impl, std::shared_ptr<PoolWaiter> waiter) {
    TimePoint due = Clock::now() + impl->dialDelay;
    std::lock_guard lock(mu_);
    if (!timer_) timer_.emplace(waiter->executor());
    checks_.push_back(Check{due, std::move(impl), std::move(waiter)});
    if (!armed_) arm(due);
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
  void onTimer(boost::system::error_code ec);

  std::mutex mu_;
  std::deque<Check> checks_;
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
};

}  // namespace screenproxy::forwarding::transport
