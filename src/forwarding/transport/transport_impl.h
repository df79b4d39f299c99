// The transport's shared state, behind Transport: the pool, the dialer, the timer that closes
// connections idle too long, and the counters of Transport::stats(). One for the process, shared
// by every event loop; the exchanges (exchange.h) hold it.
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/transport/h1/backend_connection.h"
#include "forwarding/transport/h2/pool.h"
#include "forwarding/transport/pool/connection_pool.h"
#include "forwarding/transport/reach/dialer.h"
#include "forwarding/transport/transport.h"

namespace screenproxy::forwarding::transport {

// The canonical names a response head announces in its Trailer fields, each once, in order.
std::vector<std::string> announcedTrailers(const http::HeaderMap& header);

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  explicit Impl(const Transport::Settings& s)
      : pool(ConnectionPool::Limits{s.maxIdlePerBackend, s.maxIdle, s.idleTimeout, s.maxGrace}),
        dialer(std::make_unique<TcpDialer>(s.connectTimeout)),
        h2(std::make_shared<H2Pool>(H2Pool::Limits{s.maxIdlePerBackend, s.maxIdle, s.idleTimeout})),
        h2PriorKnowledge(s.h2PriorKnowledge) {}

  ConnectionPool pool;
  std::unique_ptr<Dialer> dialer;
  // The HTTP/2 connections, by backend and event loop.
  std::shared_ptr<H2Pool> h2;
  bool h2PriorKnowledge;
  std::once_flag bound;
  std::optional<boost::asio::any_io_executor> base;  // the io_context's own executor
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> reaperStrand;
  // The timer that runs the pool's checks (closeExpired), touched only on reaperStrand: when it
  // is armed for, and which arming is the newest (the handler of an older one does nothing).
  std::optional<boost::asio::steady_timer> reaper;
  bool reaperArmed = false;
  TimePoint reaperDue{};
  uint64_t reaperArmings = 0;
  std::atomic<uint64_t> opened{0}, dialFailures{0}, reusedExchanges{0}, sentAgain{0};

  // Called by every exchange; the first one sets up the timer of the pool's checks.
  void bind(const boost::asio::any_io_executor& ex) {
    std::call_once(bound, [&] {
      // Dials and the expiry timer run on the io_context itself, not on the first caller's strand.
      using IoEx = boost::asio::io_context::executor_type;
      if (auto* s = ex.target<boost::asio::strand<IoEx>>()) {
        base.emplace(s->get_inner_executor());
      } else if (auto* s2 = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
        base.emplace(s2->get_inner_executor());
      } else {
        base.emplace(ex);
      }
      reaperStrand.emplace(boost::asio::make_strand(*base));
      reaper.emplace(*reaperStrand);
    });
  }

  // Runs the pool's check at when, unless one is armed sooner already.
  void scheduleExpiry(TimePoint when);
  // On reaperStrand.
  void armReaper(TimePoint when);

  void schedule(const ConnectionPool::Due& due) {
    if (due.idleCheck) scheduleExpiry(*due.idleCheck);
  }

  // A connection whose exchange ended cleanly goes back to the pool.
  void release(std::shared_ptr<BackendConnection> c) {
    c->shrinkBuffers();
    schedule(pool.release(std::move(c), Clock::now()));
  }

  // Dials run on the event loop of the request that asked for them, so the new connection is at
  // home there.
  void startDial(const PoolKey& key, const boost::asio::any_io_executor& ex);

  static boost::asio::awaitable<void> dialInto(std::shared_ptr<Impl> self, PoolKey key,
                                               boost::asio::any_io_executor ex);
};

}  // namespace screenproxy::forwarding::transport
