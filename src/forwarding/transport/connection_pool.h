// The pool of backend connections: idle connections per backend (scheme, host, port and proxy),
// requests waiting for a connection, the dials under way for them, and how many connections are
// busy with an exchange. A connection coming back goes straight to a waiting request before it is
// counted idle. Keeps at most 2 idle connections per backend and 100 in all (the one idle longest
// closed first), and closes a connection idle for 90 seconds. Knows nothing of sockets or time
// sources: callers pass the time, so tests can fake it.
//
// Why dials may wait: with only 2 idle connections kept, a burst of connections coming back finds
// no taker and most are closed; the next burst of requests then opens new ones, and under steady
// load nearly every request would open a connection. So a request that finds no idle connection
// while others of its backend are busy waits a moment for one of them to come back before a dial
// starts; a dial starts at once when none is busy. The delay is per request: its dial goes ahead
// only if that very request is still waiting when the delay is over, so a queue that keeps moving
// (every request served by a returning connection in time) opens nothing.
// How long that moment is follows the backend: a few times as long as its connections have lately
// stayed busy (from being handed out to coming back), at least Limits::dialDelay and at most
// Limits::maxDialDelay. Within that time one of the busy connections has usually come back, unless
// the requests outnumber them, which is when a new connection is needed. A fixed short delay let
// a backend whose exchanges take a few milliseconds (uploads) get a dial for about one request in
// ten: connections opened in a burst and closed at the idle limit right after, and a backend
// busy with its open connections may leave a new one unaccepted for tens of milliseconds (the
// request on it waiting all that time).
//
// Event loops: connections and waiters carry the event loop they live on ("home"). A request takes
// an idle connection of its own loop; another loop's only when nothing of the backend is busy or
// when its dial delay is over. A returning connection goes to a waiter of its own loop, or to one
// of another loop when it would otherwise be closed at the idle limit. So moving a connection
// between loops (and threads) stays the exception. A connection that comes
// back when its backend already has 2 idle ones is closed at once, as the idle limit says.
// Tested in tests/unit/forwarding/transport/connection_pool_test.cpp.
#pragma once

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
  TimePoint busySince_{};    // when the pool last handed it out
  void* backend_ = nullptr;  // the pool's record of its backend, once it has been back there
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
    // How long a waiting request gives busy connections to come back before its dial starts:
    // a few times as long as connections of its backend lately stayed busy, within these
    // bounds. A zero dialDelay dials at once.
    Clock::duration dialDelay = std::chrono::milliseconds(1);
    Clock::duration maxDialDelay = std::chrono::milliseconds(10);
  };

  // When the caller must run closeExpired() next; set only when it was not scheduled yet.
  struct Due {
    std::optional<TimePoint> idleCheck;
  };

  ConnectionPool() = default;
  explicit ConnectionPool(Limits limits) : limits_(limits) {}
  ~ConnectionPool();

  // The most recently returned connection of key that lives on the home loop, or null. Expired ones
  // found on the way are closed.
  std::shared_ptr<PooledConnection> takeIdle(const PoolKey& key, TimePoint now,
                                             const void* home = nullptr);

  // Takes an idle connection when there is one (returned, waiter untouched); otherwise queues the
  // waiter and tells whether the caller must start a dial for key now, or ask confirmDial after
  // the dial delay: one dial is under way for every waiting request that has waited long enough
  // (or at once when nothing of the backend is busy), and a dial serves whichever waiter is first
  // when it ends.
  struct Acquire {
    std::shared_ptr<PooledConnection> conn;
    bool startDial = false;
    bool afterDelay = false;  // other connections of the backend are busy: give them a moment
    Clock::duration delay{};  // with afterDelay: how long
  };
  Acquire acquire(const PoolKey& key, const std::shared_ptr<ConnectionWaiter>& waiter,
                  TimePoint now);

  // The dial delay of waiter is over. If it is still queued: an idle connection of another event
  // loop goes to it (delivered here, false returned), else true (and the dial counted as under
  // way) when the dials under way do not cover it. False when it was served meanwhile.
  bool confirmDial(const PoolKey& key, const ConnectionWaiter* waiter, TimePoint now);

  // A connection handed out by this pool was closed instead of coming back.
  void discarded(const PoolKey& key);

  // Withdraws a waiter that is still queued; true when it was (no deliver or fail follows).
  bool withdraw(const PoolKey& key, const ConnectionWaiter* waiter);

  // A connection whose exchange ended cleanly: to the first waiter, else idle (closed at once when
  // its backend already has enough idle ones; the one idle longest is closed when the pool is
  // over its total).
  Due release(std::shared_ptr<PooledConnection> conn, TimePoint now);

  // A connection opened outside the pool's dials (an https backend offered HTTP/2 that chose
  // HTTP/1.1, see h2_exchange.h) goes to the first waiter of its key, or idle, as a dialled one.
  Due adopt(std::shared_ptr<PooledConnection> conn, TimePoint now);

  // A dial for key ended: a new connection goes to the first waiter or idle like release(); a
  // failure goes to the first waiter that no other dial under way covers.
  Due dialFinished(const PoolKey& key, base::Result<std::shared_ptr<PooledConnection>> result,
                   TimePoint now);

  // Closes the connections idle for the idle timeout or longer. Returns when to run next, or
  // nothing when no connection is idle (then the next release schedules it again).
  std::optional<TimePoint> closeExpired(TimePoint now);

  // Closes every idle connection.
  void closeAllIdle();

  // Whether an idle connection of any backend may be there, read without the lock:
  // false lets a caller skip takeIdle() and go straight to acquire(), which looks again under
  // the lock. Under load connections rarely rest idle, and a request nearly always waits.
  bool mayHaveIdle() const { return idleHint_.load(std::memory_order_relaxed) > 0; }

  size_t idleCount() const;
  size_t idleCount(const PoolKey& key) const;
  size_t waiterCount(const PoolKey& key) const;
  size_t dialsUnderWay(const PoolKey& key) const;
  size_t busyCount(const PoolKey& key) const;
  // How long a request of key that has to wait now would wait before its dial.
  Clock::duration dialDelay(const PoolKey& key) const;

 private:
  using Queue = std::deque<std::shared_ptr<PooledConnection>>;
  struct Backend {
    PoolKey key;
    Queue idle;  // oldest first
    std::deque<std::shared_ptr<ConnectionWaiter>> waiters;
    size_t dials = 0;  // under way
    size_t busy = 0;   // handed out, not yet back or discarded
    // How long its connections lately stayed busy: a moving average over the ones that came
    // back, each counted at most as Limits::maxDialDelay.
    Clock::duration busyTime{};
  };

  Backend* find(const PoolKey& key) const;
  Backend& findOrAdd(const PoolKey& key);
  // Under the lock: removes and returns the first waiter of home, else the first of all.
  // With anyHome false only a waiter of home, or null.
  std::shared_ptr<ConnectionWaiter> popWaiter(Backend& b, const void* home, bool anyHome);
  // Under the lock: removes and returns the newest idle connection of home, else
  // (anyHome) the newest of all; expired ones are moved to toClose.
  std::shared_ptr<PooledConnection> popIdle(
      Backend& b, const void* home, bool anyHome, TimePoint now,
      std::vector<std::shared_ptr<PooledConnection>>& toClose);
  // Under the lock: adds conn as idle, collecting what must be closed.
  void addIdle(Backend& b, std::shared_ptr<PooledConnection> conn, TimePoint now,
               std::vector<std::shared_ptr<PooledConnection>>& toClose);
  // Under the lock: moves the connections of q idle for the idle timeout or longer to toClose.
  void dropExpired(Queue& q, TimePoint now,
                   std::vector<std::shared_ptr<PooledConnection>>& toClose);
  // Under the lock: conn is handed out / has come back.
  static void handOut(PooledConnection& conn, TimePoint now) { conn.busySince_ = now; }
  void cameBack(Backend& b, PooledConnection& conn, TimePoint now);
  Clock::duration delayOf(const Backend& b) const;
  // Under the lock: the check that a new idle connection needs.
  Due scheduleIfNeeded();

  Limits limits_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Backend>> backends_;
  size_t idleTotal_ = 0;
  // idleTotal_ as last left by a holder of the lock.
  std::atomic<size_t> idleHint_{0};
  // The lock of the methods that may change the counts: publishes the hint before it unlocks.
  struct Locked {
    explicit Locked(ConnectionPool& p) : pool(p), guard(p.mu_) {}
    ~Locked() { pool.idleHint_.store(pool.idleTotal_, std::memory_order_relaxed); }
    ConnectionPool& pool;
    std::lock_guard<std::mutex> guard;
  };
  bool expiryScheduled_ = false;
};

}  // namespace screenproxy::forwarding::transport
