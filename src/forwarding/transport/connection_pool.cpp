#include "forwarding/transport/connection_pool.h"

#include <algorithm>

namespace screenproxy::forwarding::transport {

namespace {

// The checks that close connections at the end of their grace period run at most this often:
// under steady load a grace period ends every few microseconds, and a timer set for each would
// cost a system call apiece. A connection may so stay up to this much longer than its grace.
constexpr Clock::duration kMinCheckGap = std::chrono::microseconds(500);
// How long the longest busy time of a backend's connections is remembered: one or two of these.
constexpr Clock::duration kBusyWindow = std::chrono::milliseconds(50);

void closeAll(std::vector<std::shared_ptr<PooledConnection>>& conns) {
  for (auto& c : conns) c->closeIdle();
}

}  // namespace

// q is oldest first, so the expired ones are at its front.
void ConnectionPool::dropExpired(Queue& q, TimePoint now,
                                 std::vector<std::shared_ptr<PooledConnection>>& toClose) {
  while (!q.empty() && now - q.front()->idleSince_ >= limits_.idleTimeout) {
    leaveIdle(*q.front());
    toClose.push_back(std::move(q.front()));
    q.pop_front();
  }
}

void ConnectionPool::leaveIdle(const PooledConnection& conn) {
  --idleTotal_;
  if (conn.graceUntil_ == TimePoint::max()) --keptTotal_;
}

ConnectionPool::~ConnectionPool() { closeAllIdle(); }

// Must run under the lock. The pointer outlives later additions, because backends_ holds each
// record through its own unique_ptr and growth moves only those pointers.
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
  // One of the caller's own event loop first. Of those, the one in its grace period longest:
  // taking them in turn keeps each one's idle spell short, so that none is closed while the load
  // goes on (taking the newest would leave the oldest to run out of grace, and the next burst
  // would dial again). Within the idle limit, the newest, the least likely to have been closed
  // by the backend.
  auto it = q.end();
  auto newest = q.end();
  for (auto i = q.begin(); i != q.end(); ++i) {
    if ((*i)->home != home) continue;
    if ((*i)->graceUntil_ != TimePoint::max()) {
      it = i;
      break;
    }
    newest = i;
  }
  if (it == q.end()) it = newest;
  if (it == q.end()) {
    if (!anyHome) return nullptr;
    it = std::prev(q.end());
  }
  auto c = std::move(*it);
  q.erase(it);
  leaveIdle(*c);
  ++b.busy;
  handOut(*c, now);
  return c;
}

// Picks the longest-waiting waiter of the given loop, or with anyHome the longest-waiting of all
// when that loop has none. The busy count is left to the caller, since a released connection is
// already counted and a newly dialled one is not.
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

// Queues no waiter and adds no backend record: null means only that this event loop has no
// unexpired idle connection for the key.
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
    // One of this loop's, else another loop's: moving a connection costs less than a dial.
    result.conn = popIdle(b, waiter->home, true, now, toClose);
    if (!result.conn) {
      b.waiters.push_back(waiter);
      // Every waiter is covered by a dial under way, whatever else may serve it first.
      if (b.dials < b.waiters.size()) {
        ++b.dials;
        result.startDial = true;
      }
    }
  }
  closeAll(toClose);
  return result;
}

// Ends the loan of a connection that will not come back. Once busy reaches zero, acquire may take
// another loop's idle connection and no longer delays its dials.
void ConnectionPool::discarded(const PoolKey& key) {
  Locked lock(*this);
  Backend& b = findOrAdd(key);
  if (b.busy > 0) --b.busy;
}

// True means the waiter was still queued and will get nothing from the pool. On false it may
// already have been picked, with its delivery still to come, since that happens after the locked
// scope. A dial under way stays counted and can serve another waiter.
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
  TimePoint due = now + limits_.idleTimeout;
  if (b.idle.size() >= limits_.maxIdlePerBackend) {
    // Beyond the idle limit: kept for a request that may be on its way, for a grace period.
    Clock::duration grace = graceOf(b);
    if (grace <= Clock::duration::zero()) {
      toClose.push_back(std::move(conn));
      return;
    }
    conn->graceUntil_ = due = now + grace;
  } else {
    conn->graceUntil_ = TimePoint::max();
    ++keptTotal_;
  }
  if (due < checkAt_) newDue_ = std::min(newDue_, due);
  conn->idleSince_ = now;
  b.idle.push_back(std::move(conn));
  ++idleTotal_;
  // The total counts the connections kept within their backends' limits; those in a grace
  // period end with it.
  if (keptTotal_ <= limits_.maxIdle) return;
  // Over the total: the kept connection idle longest, whichever backend it belongs to.
  Backend* oldest = nullptr;
  Queue::iterator oldestAt;
  for (auto& other : backends_) {
    auto kept = std::find_if(other->idle.begin(), other->idle.end(), [](const auto& c) {
      return c->graceUntil_ == TimePoint::max();
    });
    if (kept == other->idle.end()) continue;
    if (oldest == nullptr || (*kept)->idleSince_ < (*oldestAt)->idleSince_) {
      oldest = other.get();
      oldestAt = kept;
    }
  }
  leaveIdle(**oldestAt);
  toClose.push_back(std::move(*oldestAt));
  oldest->idle.erase(oldestAt);
}

ConnectionPool::Due ConnectionPool::scheduleIfNeeded() {
  Due due;
  if (newDue_ < checkAt_) {
    checkAt_ = newDue_;
    due.idleCheck = newDue_;
  }
  newDue_ = TimePoint::max();
  return due;
}

TimePoint ConnectionPool::nextCheck(TimePoint now) const {
  TimePoint first = TimePoint::max();
  for (const auto& b : backends_) {
    if (b->idle.empty()) continue;
    first = std::min(first, b->idle.front()->idleSince_ + limits_.idleTimeout);
    if (b->idle.size() <= limits_.maxIdlePerBackend) continue;
    for (const auto& c : b->idle) first = std::min(first, c->graceUntil_);
  }
  if (first == TimePoint::max()) return first;
  return std::max(first, now + kMinCheckGap);
}

void ConnectionPool::cameBack(Backend& b, PooledConnection& conn, TimePoint now) {
  // A connection never handed out (adopted, or made by a test) tells nothing.
  if (conn.busySince_ == TimePoint()) return;
  Clock::duration took = std::clamp<Clock::duration>(now - conn.busySince_, Clock::duration::zero(),
                                                     limits_.maxGrace);
  // The longest of the last one or two windows: the grace covers the spread of busy times under
  // the load of the moment, and forgets a long exchange soon.
  if (now - b.windowStart >= kBusyWindow) {
    b.busyMax[1] = now - b.windowStart >= 2 * kBusyWindow ? Clock::duration::zero() : b.busyMax[0];
    b.busyMax[0] = Clock::duration::zero();
    b.windowStart = now;
  }
  b.busyMax[0] = std::max(b.busyMax[0], took);
}

Clock::duration ConnectionPool::graceOf(const Backend& b) const {
  return std::min(std::max(b.busyMax[0], b.busyMax[1]), limits_.maxGrace);
}

Clock::duration ConnectionPool::grace(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? graceOf(*b) : Clock::duration::zero();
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
    for (auto& b : backends_) {
      dropExpired(b->idle, now, toClose);
      // Beyond the idle limit: those whose grace is over, the oldest first.
      Queue& q = b->idle;
      for (auto it = q.begin(); q.size() > limits_.maxIdlePerBackend && it != q.end();) {
        if ((*it)->graceUntil_ <= now) {
          leaveIdle(**it);
          toClose.push_back(std::move(*it));
          it = q.erase(it);
        } else {
          ++it;
        }
      }
    }
    newDue_ = TimePoint::max();
    checkAt_ = nextCheck(now);
    if (checkAt_ != TimePoint::max()) next = checkAt_;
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
    idleTotal_ = keptTotal_ = 0;
    checkAt_ = newDue_ = TimePoint::max();
  }
  closeAll(toClose);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mu_);
  return idleTotal_;
}

// Expired connections are included until a call removes them; a key without a record gives 0.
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

// A delayed dial appears here only after confirmDial has approved it.
size_t ConnectionPool::dialsUnderWay(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? b->dials : 0;
}

}  // namespace screenproxy::forwarding::transport
