#include "forwarding/transport/connection_pool.h"

#include <algorithm>

namespace screenproxy::forwarding::transport {

namespace {

void closeAll(std::vector<std::shared_ptr<PooledConnection>>& conns) {
  for (auto& c : conns) c->closeIdle();
}

}  // namespace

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

std::shared_ptr<PooledConnection> ConnectionPool::takeIdle(const PoolKey& key, TimePoint now) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  std::shared_ptr<PooledConnection> conn;
  {
    std::lock_guard lock(mu_);
    Backend* b = find(key);
    if (b == nullptr) return nullptr;
    while (!b->surplus.empty()) {
      auto c = std::move(b->surplus.back());
      b->surplus.pop_back();
      --surplusTotal_;
      if (now - c->idleSince_ >= limits_.surplusLinger) {
        toClose.push_back(std::move(c));
        continue;
      }
      conn = std::move(c);
      ++b->busy;
      break;
    }
    while (!conn && !b->idle.empty()) {
      // The newest is the least likely to have been closed by the backend.
      auto c = std::move(b->idle.back());
      b->idle.pop_back();
      --idleTotal_;
      if (now - c->idleSince_ >= limits_.idleTimeout) {
        toClose.push_back(std::move(c));
        continue;
      }
      conn = std::move(c);
      ++b->busy;
      break;
    }
  }
  closeAll(toClose);
  return conn;
}

ConnectionPool::Acquire ConnectionPool::acquire(const PoolKey& key,
                                                const std::shared_ptr<ConnectionWaiter>& waiter,
                                                TimePoint now) {
  if (auto c = takeIdle(key, now)) return {std::move(c), false};
  std::lock_guard lock(mu_);
  Backend& b = findOrAdd(key);
  // A connection may have come back between takeIdle and here.
  std::shared_ptr<PooledConnection> c;
  if (!b.surplus.empty()) {
    c = std::move(b.surplus.back());
    b.surplus.pop_back();
    --surplusTotal_;
  } else if (!b.idle.empty()) {
    c = std::move(b.idle.back());
    b.idle.pop_back();
    --idleTotal_;
  }
  if (c) {
    ++b.busy;
    return {std::move(c), false, false};
  }
  b.waiters.push_back(waiter);
  bool start = b.dials < b.waiters.size();
  if (start) ++b.dials;
  return {nullptr, start, start && b.busy > 0 && limits_.dialDelay > Clock::duration::zero()};
}

bool ConnectionPool::confirmDial(const PoolKey& key) {
  std::lock_guard lock(mu_);
  Backend& b = findOrAdd(key);
  // The other planned dials cover dials - 1 waiters; this one is needed for any beyond them.
  if (b.waiters.size() >= b.dials) return true;
  --b.dials;
  return false;
}

void ConnectionPool::discarded(const PoolKey& key) {
  std::lock_guard lock(mu_);
  Backend& b = findOrAdd(key);
  if (b.busy > 0) --b.busy;
}

bool ConnectionPool::withdraw(const PoolKey& key, const ConnectionWaiter* waiter) {
  std::lock_guard lock(mu_);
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
    if (limits_.surplusLinger > Clock::duration::zero()) {
      conn->idleSince_ = now;
      b.surplus.push_back(std::move(conn));
      ++surplusTotal_;
    } else {
      toClose.push_back(std::move(conn));
    }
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
  if (!surplusScheduled_ && surplusTotal_ > 0) {
    surplusScheduled_ = true;
    TimePoint first = TimePoint::max();
    for (auto& b : backends_) {
      if (!b->surplus.empty()) first = std::min(first, b->surplus.front()->idleSince_);
    }
    due.surplusCheck = first + limits_.surplusLinger;
  }
  return due;
}

ConnectionPool::Due ConnectionPool::release(std::shared_ptr<PooledConnection> conn, TimePoint now) {
  std::shared_ptr<ConnectionWaiter> waiter;
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  Due next;
  {
    std::lock_guard lock(mu_);
    Backend& b = findOrAdd(conn->key());
    if (!b.waiters.empty()) {
      // Stays busy: it goes straight to the next exchange.
      waiter = std::move(b.waiters.front());
      b.waiters.pop_front();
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
    std::lock_guard lock(mu_);
    Backend& b = findOrAdd(key);
    --b.dials;
    if (result.ok()) {
      if (!b.waiters.empty()) {
        waiter = std::move(b.waiters.front());
        b.waiters.pop_front();
        ++b.busy;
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

std::optional<TimePoint> ConnectionPool::closeExpired(TimePoint now) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  std::optional<TimePoint> next;
  {
    std::lock_guard lock(mu_);
    TimePoint first = TimePoint::max();
    for (auto& b : backends_) {
      while (!b->idle.empty() && now - b->idle.front()->idleSince_ >= limits_.idleTimeout) {
        toClose.push_back(std::move(b->idle.front()));
        b->idle.pop_front();
        --idleTotal_;
      }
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

std::optional<TimePoint> ConnectionPool::closeSurplus(TimePoint now) {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  std::optional<TimePoint> next;
  {
    std::lock_guard lock(mu_);
    TimePoint first = TimePoint::max();
    for (auto& b : backends_) {
      while (!b->surplus.empty() && now - b->surplus.front()->idleSince_ >= limits_.surplusLinger) {
        toClose.push_back(std::move(b->surplus.front()));
        b->surplus.pop_front();
        --surplusTotal_;
      }
      if (!b->surplus.empty()) first = std::min(first, b->surplus.front()->idleSince_);
    }
    if (surplusTotal_ == 0) {
      surplusScheduled_ = false;
    } else {
      next = first + limits_.surplusLinger;
    }
  }
  closeAll(toClose);
  return next;
}

void ConnectionPool::closeAllIdle() {
  std::vector<std::shared_ptr<PooledConnection>> toClose;
  {
    std::lock_guard lock(mu_);
    for (auto& b : backends_) {
      for (auto& c : b->idle) toClose.push_back(std::move(c));
      for (auto& c : b->surplus) toClose.push_back(std::move(c));
      b->idle.clear();
      b->surplus.clear();
    }
    idleTotal_ = 0;
    surplusTotal_ = 0;
    expiryScheduled_ = false;
    surplusScheduled_ = false;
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

size_t ConnectionPool::surplusCount(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  Backend* b = find(key);
  return b ? b->surplus.size() : 0;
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
