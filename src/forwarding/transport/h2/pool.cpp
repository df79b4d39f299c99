// The HTTP/2 connections of the transport (h2/pool.h).
// Tested in tests/unit/forwarding/transport/h2/exchange_test.cpp.
#include "forwarding/transport/h2/pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "forwarding/transport/h2/connection.h"

namespace screenproxy::forwarding::transport {

H2Pool::~H2Pool() = default;

// The first match in list order wins, so an older connection takes streams until it has no more
// room, and only then does a later one get them.
std::shared_ptr<H2Connection> H2Pool::find(const PoolKey& key,
                                           const boost::asio::any_io_executor& ex,
                                           const H2Connection* avoid) {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    // takesStreams() reads state of the caller's own executor only.
    if (c.get() != avoid && c->executor() == ex && c->key() == key && c->takesStreams()) return c;
  }
  return nullptr;
}

std::shared_ptr<H2Connection> H2Pool::open(const PoolKey& key,
                                           const boost::asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  // Stays in force only when no limit was learned for the key.
  uint32_t assumed = H2Connection::kAssumedMaxStreams;
  for (const auto& [k, n] : learned_) {
    if (k == key) assumed = n;
  }
  // The connection gets a weak pointer because the pool owns it through conns_; a strong one would
  // be a cycle. weak_from_this() needs the pool itself to be held by a shared_ptr.
  auto c = std::make_shared<H2Connection>(key, ex, weak_from_this(), limits_.idleTimeout, assumed);
  conns_.push_back(c);
  return c;
}

// Keeps one entry per key, the latest value replacing the earlier one. Connections already open
// are not touched here.
void H2Pool::learnLimit(const PoolKey& key, uint32_t maxStreams) {
  std::lock_guard lock(mu_);
  for (auto& [k, n] : learned_) {
    if (k == key) {
      n = maxStreams;
      return;
    }
  }
  learned_.emplace_back(key, maxStreams);
}

void H2Pool::learnHttp1(const PoolKey& key) {
  PoolKey k = key;
  // Cleared here and in speaksHttp1Only(), so a key matches whichever way its flag was set.
  k.http1Only = false;
  std::lock_guard lock(mu_);
  if (std::find(http1_.begin(), http1_.end(), k) == http1_.end()) http1_.push_back(std::move(k));
  // Set after the entry is in the list and never cleared. A lookup that still reads false skips
  // the lock and answers false.
  anyHttp1_.store(true, std::memory_order_release);
}

bool H2Pool::speaksHttp1Only(const PoolKey& key) const {
  if (!anyHttp1_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mu_);
  PoolKey k = key;
  k.http1Only = false;
  return std::find(http1_.begin(), http1_.end(), k) != http1_.end();
}

void H2Pool::remove(const H2Connection* c) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
}

bool H2Pool::keepIdle(const H2Connection* c) {
  std::lock_guard lock(mu_);
  size_t sameBackend = 0;
  size_t all = 0;
  for (auto& p : conns_) {
    // c itself is not counted: with maxIdlePerBackend 2, one other idle connection lets c stay (1
    // < 2), two make it close.
    if (p.get() == c || !p->idle()) continue;
    ++all;
    if (p->key() == c->key()) ++sameBackend;
  }
  return sameBackend < limits_.maxIdlePerBackend && all < limits_.maxIdle;
}

void H2Pool::closeIdle() {
  std::vector<std::shared_ptr<H2Connection>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto& p : conns_) {
      if (p->idle()) idle.push_back(p);
    }
  }
  for (auto& c : idle) {
    boost::asio::post(c->executor(), [c] {
      // Checked again because a stream may have been opened between the listing and this handler's
      // run.
      if (c->idle()) c->shutdown();
    });
  }
}

size_t H2Pool::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace screenproxy::forwarding::transport
