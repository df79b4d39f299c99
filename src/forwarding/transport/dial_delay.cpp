// The per-loop dial delay (dial_delay.h).
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp.
#include "forwarding/transport/dial_delay.h"

#include <algorithm>
#include <vector>

namespace screenproxy::forwarding::transport {

boost::asio::execution_context::id DialDelay::id;

void DialDelay::shutdown() {
  std::lock_guard lock(mu_);
  checks_.clear();
  timer_.reset();
}

void DialDelay::arm(TimePoint when) {
  armed_ = true;
  armedFor_ = when;
  // Setting the time cancels a wait under way; its handler then finds a newer arming and leaves.
  timer_->expires_at(when);
  timer_->async_wait(
      [this, arming = ++armings_](boost::system::error_code ec) { onTimer(ec, arming); });
}

void DialDelay::onTimer(boost::system::error_code ec, uint64_t arming) {
  std::vector<Check> dial;
  TimePoint now = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (!timer_ || arming != armings_) return;
    armed_ = false;
    if (ec) return;
    // A waiter whose delay ran out gets a second look one poll later, before anything is
    // dialled: a busy loop runs its timers late, and the responses that bring connections back
    // may be waiting in that same turn. The poll that fires the second look delivers them first
    // (the loop completes I/O before timers). Most waiters were served by a returning
    // connection before their delay ran out: the pool need not be asked about them. The checks
    // due stay in place, in order: those kept move to the front.
    size_t due = 0;
    while (due < checks_.size() && checks_[due].due <= now) ++due;
    size_t kept = 0;
    for (size_t i = 0; i < due; ++i) {
      Check& c = checks_[i];
      if (c.waiter->settled()) continue;
      if (c.secondLook) {
        dial.push_back(std::move(c));
        continue;
      }
      c.secondLook = true;
      c.due = now;
      if (kept != i) checks_[kept] = std::move(c);
      ++kept;
    }
    checks_.erase(checks_.begin() + static_cast<std::ptrdiff_t>(kept),
                  checks_.begin() + static_cast<std::ptrdiff_t>(due));
    if (!checks_.empty()) {
      // Not sooner than one delay from now: under steady load a waiter falls due every few
      // microseconds, and a timer set for each would cost a system call apiece (and often a
      // wake-up of the loop). A dial (or a second look) may so come up to one delay late.
      TimePoint next = std::max(checks_.front().due, now + checks_.front().impl->dialDelay);
      // (impl->dialDelay is the shortest delay the pool gives.)
      arm(next);
    }
  }
  for (Check& c : dial) {
    if (c.waiter->settled()) continue;
    if (c.impl->pool.confirmDial(c.waiter->key(), c.waiter.get(), now)) {
      c.impl->startDial(c.waiter->key(), c.waiter->executor());
    }
  }
}

}  // namespace screenproxy::forwarding::transport
