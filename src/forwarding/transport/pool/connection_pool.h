// The pool of backend connections: idle connections per backend (scheme, host, port and proxy),
// requests waiting for a connection, the dials under way for them, and how many connections are
// busy with an exchange. Knows nothing of sockets or time sources: callers pass the time, so tests
// can fake it.
//
// A request takes an idle connection when there is one (its own event loop's first); otherwise it
// waits, and a dial starts for it at once unless the dials under way on its loop already cover
// every waiting request there, or Limits::maxDialsPerLoop are under way. Whichever comes first
// serves the first waiter: a connection coming back from another exchange (it goes straight to a
// waiting request before it is counted idle) or a dial, and each dial that ends starts the next
// one while requests still wait. So while a request waits, a dial is under way on its loop, and
// its wait does not depend on a busy connection coming back (the backend may close it instead):
// it ends with a connection, a dial's failure, or its own cancellation. A dial that a returning
// connection overtook brings its connection into the idle list.
//
// Idle limit and grace period: at most 2 idle connections per backend and 100 in all are kept (the
// one idle longest closed first), and a connection idle for 90 seconds is closed. A connection that
// comes back while its backend already has 2 idle ones is not closed at once: under steady load
// the next request is already on its way, and closing it would have that request dial again (one
// connection opened per request). It stays idle for a grace period, as long as the backend's
// connections lately stayed busy at the most (the longest time from handing a connection out to
// its coming back in the last 50 to 100 ms), never longer than Limits::maxGrace; one still unused
// when its period is over is closed, so that after any quiet moment at most 2 idle connections per
// backend remain. closeExpired() does that; callers run it when a returned Due says so. Requests
// take the connection that came back last, so what the load does not need sinks to the bottom
// of the idle list and ends with its grace.
//
// Event loops: connections and waiters carry the event loop they live on ("home"), and the pool
// keeps each loop's connections, waiters and dials apart, each loop's under a lock of its own, so
// that loops serving their own requests never wait for each other. A request takes an idle
// connection of its own loop first, another loop's before it dials; a returning connection goes
// to a waiter of its own loop (every waiter has its own dial under way), else idle on its loop.
// The idle limit of a backend counts the connections of every loop; the total of 100 too, but when
// it is exceeded the connection idle longest on the loop that exceeded it is closed.
// Tested in tests/unit/forwarding/transport/pool/connection_pool_test.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/spin_lock.h"

namespace screenproxy::forwarding::transport {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Which connections may serve which requests.
struct PoolKey {
  std::string scheme;  // lower case
  std::string host;    // without port; an IPv6 host without brackets
  std::string port;    // never empty: the scheme's default when the URL has none
  std::string proxy;   // the proxy URL as text; empty for a direct connection
  // An https connection on which HTTP/2 was not offered (for a request that switches protocols,
  // which HTTP/2 cannot carry).
  bool http1Only = false;
  bool operator==(const PoolKey&) const = default;
};

// A connection as the pool sees it.
class PooledConnection {
 public:
  explicit PooledConnection(PoolKey key) : key_(std::move(key)) {}
  virtual ~PooledConnection() = default;
  const PoolKey& key() const { return key_; }
  // The event loop the connection lives on (an opaque tag, compared only); its holder may change
  // it while the connection is handed out.
  const void* home = nullptr;
  // Closes an idle connection. Called by the pool, without its lock held, on a connection that no
  // one else holds any more.
  virtual void closeIdle() = 0;

 private:
  friend class ConnectionPool;
  PoolKey key_;
  TimePoint idleSince_{};
  TimePoint busySince_{};  // when the pool last handed it out
  // While idle beyond the backend's idle limit: when its grace period ends (see above); the
  // largest time point for one within the limit.
  TimePoint graceUntil_ = TimePoint::max();
  // The pool's record of its backend on the loop it came back to last, and that loop's.
  void* backend_ = nullptr;
  const void* backendShard_ = nullptr;
};

// A request waiting for a connection. Exactly one of deliver() and fail() is called, once, without
// the pool's lock held; or neither, when the waiter was withdrawn.
class ConnectionWaiter {
 public:
  virtual ~ConnectionWaiter() = default;
  // The event loop of the waiting request (see PooledConnection::home).
  const void* home = nullptr;
  virtual void deliver(std::shared_ptr<PooledConnection> conn) = 0;
  virtual void fail(base::Error error) = 0;
};

class ConnectionPool {
 public:
  struct Limits {
    size_t maxIdlePerBackend = 2;
    size_t maxIdle = 100;
    Clock::duration idleTimeout = std::chrono::seconds(90);
    // The longest grace period of a connection beyond the idle limit; zero closes it at once.
    Clock::duration maxGrace = std::chrono::milliseconds(10);
    // Dials under way at once for a backend on one event loop. More waiting requests wait for
    // one of those dials or a returning connection: a burst of requests does not open (and,
    // over TLS, handshake) a connection each while busy ones come back within microseconds.
    size_t maxDialsPerLoop = 8;
  };

  // When the caller must run closeExpired() next; set only when no check that soon was scheduled
  // yet (a check scheduled for later must then be moved to this time).
  struct Due {
    std::optional<TimePoint> idleCheck;
    // From dialFinished(): the caller must start another dial for the key on the same loop.
    bool startDial = false;
  };

  ConnectionPool() = default;
  explicit ConnectionPool(Limits limits) : limits_(limits) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection of key that lives on the home loop, or null. Expired ones found on the way
  // are closed.
  std::shared_ptr<PooledConnection> takeIdle(const PoolKey& key, TimePoint now,
                                             const void* home = nullptr);

  // Takes an idle connection when there is one, its own event loop's first (returned, waiter
  // untouched); otherwise queues the waiter and tells whether the caller must start a dial for key
  // now, on the waiter's loop: there is one dial under way for every waiting request of a loop,
  // and a dial serves whichever waiter of its loop is first when it ends.
  struct Acquire {
    std::shared_ptr<PooledConnection> conn;
    bool startDial = false;
  };
  Acquire acquire(const PoolKey& key, const std::shared_ptr<ConnectionWaiter>& waiter,
                  TimePoint now);

  // A connection handed out by this pool was closed instead of coming back; home is the loop it
  // lived on last.
  void discarded(const PoolKey& key, const void* home = nullptr);

  // Withdraws a waiter that is still queued; true when it was (no deliver or fail follows).
  bool withdraw(const PoolKey& key, const ConnectionWaiter* waiter);

  // A connection whose exchange ended cleanly: to the first waiter of its loop, else idle (closed
  // at once when its backend has enough idle ones and no grace is known; the one idle longest is
  // closed when the pool is over its total).
  Due release(std::shared_ptr<PooledConnection> conn, TimePoint now);

  // A connection opened outside the pool's dials (an https backend offered HTTP/2 that chose
  // HTTP/1.1, see h2/exchange.h) goes to the first waiter of its key and loop, or idle, as a
  // dialled one.
  Due adopt(std::shared_ptr<PooledConnection> conn, TimePoint now);

  // A dial for key started on the home loop ended: a new connection goes to the first waiter of
  // that loop or idle like release(); a failure goes to the first waiter that no other dial under
  // way covers.
  Due dialFinished(const PoolKey& key, base::Result<std::shared_ptr<PooledConnection>> result,
                   TimePoint now, const void* home = nullptr);

  // Closes the connections idle for the idle timeout or longer, and those beyond the idle limit
  // whose grace period is over. Returns when to run next, or nothing when no connection is idle or
  // a sooner check was asked for meanwhile (then a release schedules it again).
  std::optional<TimePoint> closeExpired(TimePoint now);

  // Closes every idle connection.
  void closeAllIdle();

  // Whether an idle connection of any backend may be there on the home loop, read without a lock:
  // false lets a caller skip takeIdle() and go straight to acquire(), which looks again under
  // the lock. Under load connections rarely rest idle, and a request nearly always waits.
  bool mayHaveIdle(const void* home = nullptr) const;

  // Counts over every loop.
  size_t idleCount() const;
  size_t idleCount(const PoolKey& key) const;
  size_t waiterCount(const PoolKey& key) const;
  size_t dialsUnderWay(const PoolKey& key) const;
  size_t busyCount(const PoolKey& key) const;
  // Idle and busy connections of every backend as the loops' shards were last left, read
  // without their locks (the metrics).
  size_t idleNow() const;
  size_t busyNow() const;
  // How long a connection of key coming back now beyond the idle limit would stay (the longest of
  // the loops').
  Clock::duration grace(const PoolKey& key) const;

 private:
  using Queue = std::deque<std::shared_ptr<PooledConnection>>;
  using CloseList = std::vector<std::shared_ptr<PooledConnection>>;
  // What the loops share about a backend.
  struct Totals {
    PoolKey key;
    std::atomic<size_t> kept{0};  // idle within the limit, on every loop
  };
  // A backend as one loop sees it.
  struct Backend {
    PoolKey key;
    Totals* totals = nullptr;
    Queue idle;  // oldest first
    std::deque<std::shared_ptr<ConnectionWaiter>> waiters;
    size_t dials = 0;  // under way
    // Handed out here and not yet back or discarded; a connection moved to another loop comes
    // back there, so only the sum over the loops counts.
    long busy = 0;
    // How long its connections stayed busy at the most (each counted at most as
    // Limits::maxGrace): in the window that began at windowStart, and in the one before it.
    Clock::duration busyMax[2]{};
    TimePoint windowStart{};
  };
  // One event loop's part of the pool.
  struct Shard {
    const void* home = nullptr;
    mutable base::SpinLock mu;
    std::vector<std::unique_ptr<Backend>> backends;
    size_t idle = 0;                  // over its backends
    long busy = 0;                    // over its backends (see Backend::busy)
    std::atomic<size_t> idleHint{0};  // idle as last left by a holder of the lock
    std::atomic<long> busyHint{0};    // busy, the same way
  };
  // The lock of a shard for the methods that may change its counts: publishes the hint before it
  // unlocks.
  struct Locked {
    explicit Locked(Shard& s) : shard(s), guard(s.mu) {}
    ~Locked() {
      shard.idleHint.store(shard.idle, std::memory_order_relaxed);
      shard.busyHint.store(shard.busy, std::memory_order_relaxed);
    }
    Shard& shard;
    std::lock_guard<base::SpinLock> guard;
  };
  static constexpr size_t kMaxShards = 64;  // loops beyond share the last

  Shard& shardOf(const void* home);
  Shard* findShard(const void* home) const;
  template <class F>
  void forEachShard(F&& f) const;
  // The sum over every loop of what f gives for its record of key's backend.
  template <class F>
  long sumOver(const PoolKey& key, F&& f) const;
  static Backend* find(const Shard& s, const PoolKey& key);
  Backend& findOrAdd(Shard& s, const PoolKey& key);
  // Under s's lock: the idle connection to hand out, or null; expired ones go to toClose.
  std::shared_ptr<PooledConnection> popIdle(Shard& s, Backend& b, TimePoint now,
                                            CloseList& toClose);
  // Under s's lock: conn leaves the idle list (the counts follow).
  void leaveIdle(Shard& s, Backend& b, const PooledConnection& conn);
  // Under s's lock: adds conn as idle, collecting what must be closed; due becomes the soonest
  // check that it needs.
  void addIdle(Shard& s, Backend& b, std::shared_ptr<PooledConnection> conn, TimePoint now,
               CloseList& toClose, TimePoint& due);
  // Under s's lock: moves the connections of b idle for the idle timeout or longer to toClose.
  void dropExpired(Shard& s, Backend& b, TimePoint now, CloseList& toClose);
  static void handOut(PooledConnection& conn, TimePoint now) { conn.busySince_ = now; }
  void cameBack(Backend& b, PooledConnection& conn, TimePoint now);
  Clock::duration graceOf(const Backend& b) const;
  // Under s's lock: when s needs its next check (TimePoint::max() when nothing is idle).
  TimePoint nextCheck(const Shard& s, TimePoint now) const;
  // Without a shard's lock: the Due for a check needed at due.
  Due noteDue(TimePoint due);
  // Delivers to a queued waiter and its new connection (or failure) the shard had no room for.
  Due settleDial(Shard& s, const PoolKey& key,
                 base::Result<std::shared_ptr<PooledConnection>> result, TimePoint now,
                 bool dialled);

  Limits limits_;
  std::array<std::unique_ptr<Shard>, kMaxShards> shards_;
  std::atomic<size_t> shardCount_{0};
  std::mutex shardsMu_;  // adding a shard or a backend's totals
  std::vector<std::unique_ptr<Totals>> totals_;
  std::atomic<size_t> keptTotal_{0};
  // When the check scheduled last will run; TimePoint::max() when none is. Read without the lock
  // first: most releases need no check sooner.
  base::SpinLock checkMu_;
  std::atomic<Clock::rep> checkAt_{TimePoint::max().time_since_epoch().count()};
};

}  // namespace screenproxy::forwarding::transport
