// The HTTP/2 connections of the transport, beside the HTTP/1.1 pool (connection_pool.h): every
// usable connection by backend and executor. An exchange takes a connection that runs on an
// executor equal to its own and has room for one more stream; when none has, it opens a new one
// (H2Connection takes streams before its byte stream is there, so the requests that come while
// it is dialled share it instead of each dialling their own).
//
// Why by executor: a connection's session, its streams and their exchanges are then touched
// from one serialised executor, with no lock and no hop between threads on the way of a
// request. In the proxy every exchange runs on its event loop's own executor, and a loop is one
// thread: the connections are per loop (one per loop and backend in the steady state). A caller
// on a strand (tests) gets connections of its own strand.
//
// The idle limits: an HTTP/2 connection is idle while it has no open stream. The pool keeps at most
// maxIdlePerBackend idle HTTP/2 connections per backend (over every loop) and maxIdle in all; a
// connection whose last stream ends beyond those is closed (GOAWAY) at once, and one idle for
// idleTimeout is closed then. A connection with open streams is never closed by the limits.
// Tested in tests/unit/forwarding/transport/h2/exchange_test.cpp.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "forwarding/transport/pool/connection_pool.h"

namespace screenproxy::forwarding::transport {

class H2Connection;

class H2Pool : public std::enable_shared_from_this<H2Pool> {
 public:
  struct Limits {
    size_t maxIdlePerBackend = 2;
    size_t maxIdle = 100;
    Clock::duration idleTimeout = std::chrono::seconds(90);
  };
  explicit H2Pool(Limits limits) : limits_(limits) {}
  ~H2Pool();

  // A connection of key on the executor ex with room for a stream, other than avoid, or null.
  // Must be called on ex.
  std::shared_ptr<H2Connection> find(const PoolKey& key, const boost::asio::any_io_executor& ex,
                                     const H2Connection* avoid = nullptr);
  // A new connection of key running on ex, already listed (its byte stream to follow).
  std::shared_ptr<H2Connection> open(const PoolKey& key, const boost::asio::any_io_executor& ex);
  // Takes a connection off the list (it failed, got GOAWAY, or closes).
  void remove(const H2Connection* c);
  // A connection's last stream ended: false when it must close (the idle limits).
  bool keepIdle(const H2Connection* c);
  Clock::duration idleTimeout() const { return limits_.idleTimeout; }
  // The backend chose HTTP/1.1 when offered HTTP/2 as well: its exchanges go over HTTP/1.1 for
  // the rest of the process's life. key's http1Only is not compared.
  void learnHttp1(const PoolKey& key);
  bool speaksHttp1Only(const PoolKey& key) const;
  // The backend's limit of concurrent streams, as a connection's settings announced it: a new
  // connection assumes it until its own settings arrive.
  void learnLimit(const PoolKey& key, uint32_t maxStreams);
  // Closes every idle connection, each on its own loop.
  void closeIdle();
  size_t size() const;

 private:
  Limits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<H2Connection>> conns_;
  std::vector<std::pair<PoolKey, uint32_t>> learned_;
  std::vector<PoolKey> http1_;
  std::atomic<bool> anyHttp1_{false};  // http1_ is not empty: the lock is taken only then
};

}  // namespace screenproxy::forwarding::transport
