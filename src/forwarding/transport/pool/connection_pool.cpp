#include "forwarding/transport/pool/connection_pool.h"

#include <algorithm>

namespace screenproxy::forwarding::transport {

namespace {

// The checks that close connections at the end of their grace period run at most this often:
// under steady load a grace period ends every few microseconds, and a timer set for each would
// cost a system call apiece. A connection may so stay up to this much longer than its grace.
constexpr Clock::duration kMinCheckGap = std::chrono::microseconds(500);
// How long the longest busy time of a backend's connections is remembered: one or two of these.
constexpr Clock::duration kBusyWindow = std::chrono::milliseconds(50);

constexpr TimePoint kNever = TimePoint::max();

void closeAll(std::vector<std::shared_ptr<PooledConnection>>& conns) {
  for (auto& c : conns) c->closeIdle();
}

}  // namespace

ConnectionPool::~ConnectionPool() { closeAllIdle(); }

ConnectionPool::Shard* ConnectionPool::findShard(const void* home) const {
  size_t n = shardCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (shards_[i]->home == home) return shards_[i].get();
  }
  return n == kMaxShards ? shards_[kMaxShards - 1].get() : nullptr;
}

ConnectionPool::Shard& ConnectionPool::shardOf(const void* home) {
  if (Shard* s = findShard(home)) return *s;
  std::lock_guard lock(shardsMu_);
  if (Shard* s = findShard(home)) return *s;
  size_t n = shardCount_.load(std::memory_order_relaxed);
  shards_[n] = std::make_unique<Shard>();
  shards_[n]->home = home;
  shardCount_.store(n + 1, std::memory_order_release);
  return *shards_[n];
}

template <class F>
void ConnectionPool::forEachShard(F&& f) const {
  size_t n = shardCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) f(*shards_[i]);
}

ConnectionPool::Backend* ConnectionPool::find(const Shard& s, const PoolKey& key) {
  for (const auto& b : s.backends) {
    if (b->key == key) return b.get();
  }
  return nullptr;
}

ConnectionPool::Backend& ConnectionPool::findOrAdd(Shard& s, const PoolKey& key) {
  if (Backend* b = find(s, key)) return *b;
  auto b = std::make_unique<Backend>();
  b->key = key;
  {
    std::lock_guard lock(shardsMu_);
    auto it =
        std::find_if(totals_.begin(), totals_.end(), [&](const auto& t) { return t->key == key; });
    if (it == totals_.end()) {
      totals_.push_back(std::make_unique<Totals>());
      totals_.back()->key = key;
      it = std::prev(totals_.end());
    }
    b->totals = it->get();
  }
  s.backends.push_back(std::move(b));
  return *s.backends.back();
}

void ConnectionPool::leaveIdle(Shard& s, Backend& b, const PooledConnection& conn) {
  --s.idle;
  if (conn.graceUntil_ == kNever) {
    b.totals->kept.fetch_sub(1, std::memory_order_relaxed);
    keptTotal_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The idle list is oldest first, so the expired ones are at its front.
void ConnectionPool::dropExpired(Shard& s, Backend& b, TimePoint now, CloseList& toClose) {
  Queue& q = b.idle;
  while (!q.empty() && now - q.front()->idleSince_ >= limits_.idleTimeout) {
    leaveIdle(s, b, *q.front());
    toClose.push_back(std::move(q.front()));
    q.pop_front();
  }
}

std::shared_ptr<PooledConnection> ConnectionPool::popIdle(Shard& s, Backend& b, TimePoint now,
                                                          CloseList& toClose) {
  dropExpired(s, b, now, toClose);
  Queue& q = b.idle;
  if (q.empty()) return nullptr;
  // The newest: the least likely to have been closed by the backend, and the connections the
  // load of the moment does not need sink to the bottom, where their grace runs out. (Taking
  // them in turn instead ages them all alike: when there are more than the load needs, all of
  // them run out of grace together, and the next requests dial again.)
  auto it = std::prev(q.end());
  auto c = std::move(*it);
  q.erase(it);
  leaveIdle(s, b, *c);
  ++b.busy;
  ++s.busy;
  handOut(*c, now);
  return c;
}

std::shared_ptr<PooledConnection> ConnectionPool::takeIdle(const PoolKey& key, TimePoint now,
                                                           const void* home) {
  CloseList toClose;
  std::shared_ptr<PooledConnection> conn;
  if (Shard* s = findShard(home)) {
    Locked lock(*s);
    if (Backend* b = find(*s, key)) conn = popIdle(*s, *b, now, toClose);
  }
  closeAll(toClose);
  return conn;
}

bool ConnectionPool::mayHaveIdle(const void* home) const {
  const Shard* s = findShard(home);
  return s != nullptr && s->idleHint.load(std::memory_order_relaxed) > 0;
}

ConnectionPool::Acquire ConnectionPool::acquire(const PoolKey& key,
                                                const std::shared_ptr<ConnectionWaiter>& waiter,
                                                TimePoint now) {
  CloseList toClose;
  Acquire result;
  Shard& own = shardOf(waiter->home);
  {
    Locked lock(own);
    Backend& b = findOrAdd(own, key);
    result.conn = popIdle(own, b, now, toClose);
  }
  // Another loop's: moving a connection costs less than a dial.
  if (!result.conn) {
    forEachShard([&](Shard& other) {
      if (result.conn || &other == &own || other.idleHint.load(std::memory_order_relaxed) == 0) {
        return;
      }
      Locked lock(other);
      if (Backend* ob = find(other, key)) result.conn = popIdle(other, *ob, now, toClose);
    });
  }
  if (!result.conn) {
    Locked lock(own);
    Backend& b = findOrAdd(own, key);
    // One of this loop's may have come back meanwhile.
    result.conn = popIdle(own, b, now, toClose);
    if (!result.conn) {
      b.waiters.push_back(waiter);
      // Waiters are covered by dials under way, whatever else may serve them first, up to the
      // limit of dials at once (each dial that ends starts the next).
      if (b.dials < std::min(b.waiters.size(), limits_.maxDialsPerLoop)) {
        ++b.dials;
        result.startDial = true;
      }
    }
  }
  closeAll(toClose);
  return result;
}

void ConnectionPool::discarded(const PoolKey& key, const void* home) {
  Shard& s = shardOf(home);
  Locked lock(s);
  --findOrAdd(s, key).busy;
  --s.busy;
}

bool ConnectionPool::withdraw(const PoolKey& key, const ConnectionWaiter* waiter) {
  Shard* s = findShard(waiter->home);
  if (s == nullptr) return false;
  Locked lock(*s);
  Backend* b = find(*s, key);
  if (b == nullptr) return false;
  auto it = std::find_if(b->waiters.begin(), b->waiters.end(),
                         [&](const auto& w) { return w.get() == waiter; });
  if (it == b->waiters.end()) return false;
  b->waiters.erase(it);
  return true;
}

void ConnectionPool::addIdle(Shard& s, Backend& b, std::shared_ptr<PooledConnection> conn,
                             TimePoint now, CloseList& toClose, TimePoint& due) {
  due = now + limits_.idleTimeout;
  if (b.totals->kept.fetch_add(1, std::memory_order_relaxed) >= limits_.maxIdlePerBackend) {
    b.totals->kept.fetch_sub(1, std::memory_order_relaxed);
    // Beyond the idle limit: kept for a request that may be on its way, for a grace period.
    Clock::duration grace = graceOf(b);
    if (grace <= Clock::duration::zero()) {
      toClose.push_back(std::move(conn));
      due = kNever;
      return;
    }
    conn->graceUntil_ = due = now + grace;
  } else {
    conn->graceUntil_ = kNever;
    keptTotal_.fetch_add(1, std::memory_order_relaxed);
  }
  conn->idleSince_ = now;
  b.idle.push_back(std::move(conn));
  ++s.idle;
  // The total counts the connections kept within their backends' limits; those in a grace
  // period end with it.
  if (keptTotal_.load(std::memory_order_relaxed) <= limits_.maxIdle) return;
  // Over the total: the kept connection of this loop idle longest, whichever backend it is of.
  Backend* oldest = nullptr;
  Queue::iterator oldestAt;
  for (auto& other : s.backends) {
    auto kept = std::find_if(other->idle.begin(), other->idle.end(),
                             [](const auto& c) { return c->graceUntil_ == kNever; });
    if (kept == other->idle.end()) continue;
    if (oldest == nullptr || (*kept)->idleSince_ < (*oldestAt)->idleSince_) {
      oldest = other.get();
      oldestAt = kept;
    }
  }
  if (oldest == nullptr) return;
  leaveIdle(s, *oldest, **oldestAt);
  toClose.push_back(std::move(*oldestAt));
  oldest->idle.erase(oldestAt);
}

ConnectionPool::Due ConnectionPool::noteDue(TimePoint due) {
  Due d;
  if (due.time_since_epoch().count() >= checkAt_.load(std::memory_order_relaxed)) return d;
  std::lock_guard lock(checkMu_);
  if (due.time_since_epoch().count() < checkAt_.load(std::memory_order_relaxed)) {
    checkAt_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
    d.idleCheck = due;
  }
  return d;
}

TimePoint ConnectionPool::nextCheck(const Shard& s, TimePoint now) const {
  TimePoint first = kNever;
  for (const auto& b : s.backends) {
    if (b->idle.empty()) continue;
    first = std::min(first, b->idle.front()->idleSince_ + limits_.idleTimeout);
    for (const auto& c : b->idle) first = std::min(first, c->graceUntil_);
  }
  if (first == kNever) return first;
  return std::max(first, now + kMinCheckGap);
}

void ConnectionPool::cameBack(Backend& b, PooledConnection& conn, TimePoint now) {
  // A connection never handed out (adopted, or made by a test) tells nothing.
  if (conn.busySince_ == TimePoint()) return;
  Clock::duration took =
      std::clamp<Clock::duration>(now - conn.busySince_, Clock::duration::zero(), limits_.maxGrace);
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

ConnectionPool::Due ConnectionPool::release(std::shared_ptr<PooledConnection> conn, TimePoint now) {
  std::shared_ptr<ConnectionWaiter> waiter;
  CloseList toClose;
  TimePoint due = kNever;
  {
    Shard& s = shardOf(conn->home);
    Locked lock(s);
    // Backends are never removed: the record found once stays valid for the connection's life,
    // while it comes back to the same loop.
    if (conn->backendShard_ != &s) {
      conn->backend_ = &findOrAdd(s, conn->key());
      conn->backendShard_ = &s;
    }
    Backend& b = *static_cast<Backend*>(conn->backend_);
    cameBack(b, *conn, now);
    // Stays busy when it goes straight to the next exchange.
    if (!b.waiters.empty()) {
      waiter = std::move(b.waiters.front());
      b.waiters.pop_front();
      handOut(*conn, now);
    } else {
      --b.busy;
      --s.busy;
      addIdle(s, b, std::move(conn), now, toClose, due);
    }
  }
  if (waiter) waiter->deliver(std::move(conn));
  closeAll(toClose);
  return due == kNever ? Due() : noteDue(due);
}

ConnectionPool::Due ConnectionPool::settleDial(
    Shard& s, const PoolKey& key, base::Result<std::shared_ptr<PooledConnection>> result,
    TimePoint now, bool dialled) {
  std::shared_ptr<ConnectionWaiter> waiter;
  CloseList toClose;
  TimePoint due = kNever;
  bool dialAgain = false;
  {
    Locked lock(s);
    Backend& b = findOrAdd(s, key);
    if (dialled) --b.dials;
    if (result.ok()) {
      if (!b.waiters.empty()) {
        waiter = std::move(b.waiters.front());
        b.waiters.pop_front();
        ++b.busy;
        ++s.busy;
        handOut(*result.value(), now);
      } else {
        addIdle(s, b, std::move(result.value()), now, toClose, due);
      }
    } else if (b.waiters.size() > b.dials) {
      // The oldest waiter has lost the dial that covered it.
      waiter = std::move(b.waiters.front());
      b.waiters.pop_front();
    }
    // Requests still wait beyond the dials under way: the next dial.
    if (dialled && b.dials < std::min(b.waiters.size(), limits_.maxDialsPerLoop)) {
      ++b.dials;
      dialAgain = true;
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
  Due d = due == kNever ? Due() : noteDue(due);
  d.startDial = dialAgain;
  return d;
}

ConnectionPool::Due ConnectionPool::dialFinished(
    const PoolKey& key, base::Result<std::shared_ptr<PooledConnection>> result, TimePoint now,
    const void* home) {
  Shard& s = shardOf(result.ok() ? result.value()->home : home);
  return settleDial(s, key, std::move(result), now, true);
}

ConnectionPool::Due ConnectionPool::adopt(std::shared_ptr<PooledConnection> conn, TimePoint now) {
  Shard& s = shardOf(conn->home);
  PoolKey key = conn->key();
  return settleDial(s, key, std::shared_ptr<PooledConnection>(std::move(conn)), now, false);
}

std::optional<TimePoint> ConnectionPool::closeExpired(TimePoint now) {
  CloseList toClose;
  {
    // Releases from here on ask for a check of their own when they need one sooner.
    std::lock_guard lock(checkMu_);
    checkAt_.store(kNever.time_since_epoch().count(), std::memory_order_relaxed);
  }
  TimePoint next = kNever;
  forEachShard([&](Shard& s) {
    Locked lock(s);
    for (auto& b : s.backends) {
      dropExpired(s, *b, now, toClose);
      // Beyond the idle limit: those whose grace is over, the newest first. One that finds the
      // limit no longer reached (the kept ones were taken meanwhile) is kept instead.
      Queue& q = b->idle;
      for (auto it = q.end(); it != q.begin();) {
        --it;
        if ((*it)->graceUntil_ > now) continue;
        if (b->totals->kept.fetch_add(1, std::memory_order_relaxed) < limits_.maxIdlePerBackend) {
          (*it)->graceUntil_ = kNever;
          keptTotal_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        b->totals->kept.fetch_sub(1, std::memory_order_relaxed);
        --s.idle;
        toClose.push_back(std::move(*it));
        it = q.erase(it);
      }
    }
    next = std::min(next, nextCheck(s, now));
  });
  closeAll(toClose);
  if (next == kNever) return std::nullopt;
  Due d = noteDue(next);
  return d.idleCheck;
}

void ConnectionPool::closeAllIdle() {
  CloseList toClose;
  forEachShard([&](Shard& s) {
    Locked lock(s);
    for (auto& b : s.backends) {
      for (auto& c : b->idle) {
        leaveIdle(s, *b, *c);
        toClose.push_back(std::move(c));
      }
      b->idle.clear();
    }
  });
  {
    std::lock_guard lock(checkMu_);
    checkAt_.store(kNever.time_since_epoch().count(), std::memory_order_relaxed);
  }
  closeAll(toClose);
}

size_t ConnectionPool::idleNow() const {
  size_t n = 0;
  forEachShard([&](const Shard& s) { n += s.idleHint.load(std::memory_order_relaxed); });
  return n;
}

size_t ConnectionPool::busyNow() const {
  long n = 0;
  forEachShard([&](const Shard& s) { n += s.busyHint.load(std::memory_order_relaxed); });
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t ConnectionPool::idleCount() const {
  size_t n = 0;
  forEachShard([&](Shard& s) {
    std::lock_guard lock(s.mu);
    n += s.idle;
  });
  return n;
}

template <class F>
long ConnectionPool::sumOver(const PoolKey& key, F&& f) const {
  long n = 0;
  forEachShard([&](Shard& s) {
    std::lock_guard lock(s.mu);
    if (Backend* b = find(s, key)) n += static_cast<long>(f(*b));
  });
  return n;
}

size_t ConnectionPool::idleCount(const PoolKey& key) const {
  return static_cast<size_t>(sumOver(key, [](const Backend& b) { return b.idle.size(); }));
}

size_t ConnectionPool::waiterCount(const PoolKey& key) const {
  return static_cast<size_t>(sumOver(key, [](const Backend& b) { return b.waiters.size(); }));
}

size_t ConnectionPool::busyCount(const PoolKey& key) const {
  // Busy counts of single loops may go below zero (see Backend::busy); their sum does not.
  return static_cast<size_t>(std::max(0L, sumOver(key, [](const Backend& b) { return b.busy; })));
}

size_t ConnectionPool::dialsUnderWay(const PoolKey& key) const {
  return static_cast<size_t>(sumOver(key, [](const Backend& b) { return b.dials; }));
}

Clock::duration ConnectionPool::grace(const PoolKey& key) const {
  Clock::duration g{};
  forEachShard([&](Shard& s) {
    std::lock_guard lock(s.mu);
    if (Backend* b = find(s, key)) g = std::max(g, graceOf(*b));
  });
  return g;
}

}  // namespace screenproxy::forwarding::transport
