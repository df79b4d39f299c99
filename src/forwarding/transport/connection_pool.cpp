#include "forwarding/transport/connection_pool.h"

#include <algorithm>

namespace screenproxy::forwarding::transport {

namespace {

// A waiting request gives the busy connections of its backend three times as long as they lately
// stayed busy: by then most of them have come back, unless more requests wait than they can serve
// (measured with 256 KiB uploads from 50 clients: once as long still dialled for one request in
// fifty, three times for one in a hundred, and the slowest requests took a third less time).
constexpr int kDelayPerBusyTime = 3;

void closeAll(std::vector<std::shared_ptr<PooledConnection>>& conns) {
  for (auto& c : conns) c->closeIdle();
}

}  // namespace

// q is oldest first, so the expired ones are at its front.
void ConnectionPool::dropExpired(Queue& q, TimePoint now,
                                 std::vector<std::shared_ptr<PooledConnection>>& toClose) {
  while (!q.empty() && now - q.front()->idleSince_ >= limits_.idleTimeout) {
    toClose.push_back(std::move(q.front()));
    q.pop_front();
    --idleTotal_;
  }
}

ConnectionPool::~ConnectionPool() { closeAllIdle(); }

ConnectionPool::Backend* ConnectionPool::find(const PoolKey& key) const {
  for (const auto& b : backends_) {
    if (b->key == key) return b.get();
  }
  return nullptr;
}

ConnectionPool::Backend& ConnectionPool::findOrAdd(const PoolKey& key) {
  if (Backend* b = find(key)) return *b;
  backends_.push_back(std::make_unique<Backend>());
  backends_.back()->key = key;
  return *backends_.back();
}

std::shared_ptr<PooledConnection> ConnectionPool::popIdle(
    Backend& b, const void* home, bool anyHome, TimePoint now,
    std::vector<std::shared_ptr<PooledConnection>>& toClose) {
  Queue& q = b.idle;
  dropExpired(q, now, toClose);
  if (q.empty()) return nullptr;
  // The newest is the least likely to have been closed by the backend; one of the caller's own
  // event loop first.
  auto it = q.end();
  for (auto r = q.rbegin(); r != q.rend(); ++r) {
    if ((*r)->home == home) {
      it = std::prev(r.base());
      break;
    }
  }
  if (it == q.end()) {
    if (!anyHome) return nullptr;
    it = std::prev(q.end());
  }
  auto c = std::move(*it);
  q.erase(it);
  --idleTotal_;
  ++b.busy;
  handOut(*c, now);
  return c;
}

std::shared_ptr<ConnectionWaiter> ConnectionPool::popWaiter(Backend& b, const void* home,
                                                            bool anyHome) {
  auto it = std::find_if(b.waiters.begin(), b.waiters.end(),
                         [home](const auto& w) { return w->home == home; });
  if (it == b.waiters.end()) {
    if (!anyHome || b.waiters.empty()) return nullptr;
    it = b.waiters.begin();
  }
  auto w = std::move(*it);
  b.waiters.erase(it);
  return w;
}

std::shared_ptr<PooledConnection> ConnectionPool::takeIdle(const PoolKey& key, TimePoint now,
                                                           const void* home) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  std::shared_ptr<PooledConnection> conn;
  {
    Locked lock(*this);
    if (Backend* b = find(key)) conn = popIdle(*b, home, false, now, toClose);
  }
  closeAll(toClose);
  return conn;
}

ConnectionPool::Acquire ConnectionPool::acquire(const PoolKey& key,
                                                const std::shared_ptr<ConnectionWaiter>& waiter,
                                                TimePoint now) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  Acquire result;
  {
    Locked lock(*this);
    Backend& b = findOrAdd(key);
    result.conn = popIdle(b, waiter->home, false, now, toClose);
    // Another loop's idle connection is moved over only when none of this loop's can come back.
    if (!result.conn && b.busy == 0) result.conn = popIdle(b, waiter->home, true, now, toClose);
    if (!result.conn) {
      b.waiters.push_back(waiter);
      if (b.busy > 0 && limits_.dialDelay > Clock::duration::zero()) {
        // Whether it dials is decided by confirmDial when the delay is over.
        result.startDial = true;
        result.afterDelay = true;
        result.delay = delayOf(b);
      } else if (b.dials < b.waiters.size()) {
        ++b.dials;
        result.startDial = true;
      }
    }
  }
  closeAll(toClose);
  return result;
}

bool ConnectionPool::confirmDial(const PoolKey& key, const ConnectionWaiter* waiter,
                                 TimePoint now) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  std::shared_ptr<ConnectionWaiter> served;
  std::shared_ptr<PooledConnection> conn;
  bool dial = false;
  {
    Locked lock(*this);
    Backend* b = find(key);
    if (b == nullptr) return false;
    auto it = std::find_if(b->waiters.begin(), b->waiters.end(),
                           [&](const auto& w) { return w.get() == waiter; });
    if (it == b->waiters.end()) return false;
    // An idle connection of another event loop serves it rather than a new one.
    conn = popIdle(*b, waiter->home, true, now, toClose);
    if (conn) {
      served = std::move(*it);
      b->waiters.erase(it);
    } else if (b->dials < b->waiters.size()) {
      // The dials under way serve the first waiters whoever they are; this one needs its own
      // only when they do not reach it.
      ++b->dials;
      dial = true;
    }
  }
  if (served) served->deliver(std::move(conn));
  closeAll(toClose);
  return dial;
}

void ConnectionPool::discarded(const PoolKey& key) {
  Locked lock(*this);
  Backend& b = findOrAdd(key);
  if (b.busy > 0) --b.busy;
}

bool ConnectionPool::withdraw(const PoolKey& key, const ConnectionWaiter* waiter) {
  Locked lock(*this);
  Backend* b = find(key);
  if (b == nullptr) return false;
  auto it = std::find_if(b->waiters.begin(), b->waiters.end(),
                         [&](const auto& w) { return w.get() == waiter; });
  if (it == b->waiters.end()) return false;
  b->waiters.erase(it);
  return true;
}

void ConnectionPool::addIdle(Backend& b, std::shared_ptr<PooledConnection> conn, TimePoint now,
                             std::vector<std::shared_ptr<PooledConnection>>& toClose) {
  if (b.idle.size() >= limits_.maxIdlePerBackend) {
    toClose.push_back(std::move(conn));
    return;
  }
  conn->idleSince_ = now;
  b.idle.push_back(std::move(conn));
  ++idleTotal_;
  if (idleTotal_ <= limits_.maxIdle) return;
  // Over the total: the connection idle longest, whichever backend it belongs to.
  Backend* oldest = nullptr;
  for (auto& other : backends_) {
    if (other->idle.empty()) continue;
    if (oldest == nullptr || other->idle.front()->idleSince_ < oldest->idle.front()->idleSince_) {
      oldest = other.get();
    }
  }
  toClose.push_back(std::move(oldest->idle.front()));
  oldest->idle.pop_front();
  --idleTotal_;
}

ConnectionPool::Due ConnectionPool::scheduleIfNeeded() {
  Due due;
  if (!expiryScheduled_ && idleTotal_ > 0) {
    expiryScheduled_ = true;
    TimePoint first = TimePoint::max();
    for (auto& b : backends_) {
      if (!b->idle.empty()) first = std::min(first, b->idle.front()->idleSince_);
    }
    due.idleCheck = first + limits_.idleTimeout;
  }
  return due;
}

void ConnectionPool::cameBack(Backend& b, PooledConnection& conn, TimePoint now) {
  // A connection never handed out (adopted, or made by a test) tells nothing.
  if (conn.busySince_ == TimePoint()) return;
  Clock::duration took = std::clamp<Clock::duration>(now - conn.busySince_, Clock::duration::zero(),
                                                     limits_.maxDialDelay);
  // An eighth of the way to each new figure: a few exchanges move it, one odd one hardly does.
  b.busyTime += (took - b.busyTime) / 8;
}

Clock::duration ConnectionPool::delayOf(const Backend& b) const {
  return std::clamp(b.busyTime * kDelayPerBusyTime, limits_.dialDelay,
                    std::max(limits_.dialDelay, limits_.maxDialDelay));
}

Clock::duration ConnectionPool::dialDelay(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? delayOf(*b) : limits_.dialDelay;
}

ConnectionPool::Due ConnectionPool::release(std::shared_ptr<PooledConnection> conn, TimePoint now) {
  std::shared_ptr<ConnectionWaiter> waiter;
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  Due next;
  {
    Locked lock(*this);
    // Backends are never removed: the record found once stays valid for the connection's life.
    if (conn->backend_ == nullptr) conn->backend_ = &findOrAdd(conn->key());
    Backend& b = *static_cast<Backend*>(conn->backend_);
    cameBack(b, *conn, now);
    // Stays busy when it goes straight to the next exchange: one of its own event loop first;
    // one of another loop only instead of being closed at the idle limit.
    waiter = popWaiter(b, conn->home, false);
    if (!waiter && b.idle.size() >= limits_.maxIdlePerBackend) {
      waiter = popWaiter(b, conn->home, true);
    }
    if (waiter) {
      handOut(*conn, now);
    } else {
      if (b.busy > 0) --b.busy;
      addIdle(b, std::move(conn), now, toClose);
      next = scheduleIfNeeded();
    }
  }
  if (waiter) waiter->deliver(std::move(conn));
  closeAll(toClose);
  return next;
}

ConnectionPool::Due ConnectionPool::dialFinished(
    const PoolKey& key, base::Result<std::shared_ptr<PooledConnection>> result, TimePoint now) {
  std::shared_ptr<ConnectionWaiter> waiter;
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  Due next;
  {
    Locked lock(*this);
    Backend& b = findOrAdd(key);
    --b.dials;
    if (result.ok()) {
      if (!b.waiters.empty()) {
        waiter = popWaiter(b, result.value()->home, true);
        ++b.busy;
        handOut(*result.value(), now);
      } else {
        addIdle(b, std::move(result.value()), now, toClose);
        next = scheduleIfNeeded();
      }
    } else if (b.waiters.size() > b.dials) {
      // The oldest waiter has lost the dial that covered it.
      waiter = std::move(b.waiters.front());
      b.waiters.pop_front();
    }
  }
  if (waiter) {
    if (result.ok()) {
      waiter->deliver(std::move(result.value()));
    } else {
      waiter->fail(result.takeError());
    }
  }
  closeAll(toClose);
  return next;
}

ConnectionPool::Due ConnectionPool::adopt(std::shared_ptr<PooledConnection> conn, TimePoint now) {
  std::shared_ptr<ConnectionWaiter> waiter;
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  Due next;
  {
    Locked lock(*this);
    Backend& b = findOrAdd(conn->key());
    if (!b.waiters.empty()) {
      waiter = popWaiter(b, conn->home, true);
      ++b.busy;
      handOut(*conn, now);
    } else {
      addIdle(b, std::move(conn), now, toClose);
      next = scheduleIfNeeded();
    }
  }
  if (waiter) waiter->deliver(std::move(conn));
  closeAll(toClose);
  return next;
}

std::optional<TimePoint> ConnectionPool::closeExpired(TimePoint now) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  std::optional<TimePoint> next;
  {
    Locked lock(*this);
    TimePoint first = TimePoint::max();
    for (auto& b : backends_) {
      dropExpired(b->idle, now, toClose);
      if (!b->idle.empty()) first = std::min(first, b->idle.front()->idleSince_);
    }
    if (idleTotal_ == 0) {
      expiryScheduled_ = false;
    } else {
      next = first + limits_.idleTimeout;
    }
  }
  closeAll(toClose);
  return next;
}

void ConnectionPool::closeAllIdle() {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  {
    Locked lock(*this);
    for (auto& b : backends_) {
      for (auto& c : b->idle) toClose.push_back(std::move(c));
      b->idle.clear();
    }
    idleTotal_ = 0;
    expiryScheduled_ = false;
  }
  closeAll(toClose);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mu_);
  return idleTotal_;
}

size_t ConnectionPool::idleCount(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? b->idle.size() : 0;
}

size_t ConnectionPool::waiterCount(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? b->waiters.size() : 0;
}

size_t ConnectionPool::busyCount(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? b->busy : 0;
}

size_t ConnectionPool::dialsUnderWay(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? b->dials : 0;
}

}  // namespace screenproxy::forwarding::transport
