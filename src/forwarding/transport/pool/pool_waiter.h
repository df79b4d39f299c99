// A request waiting in the pool for a connection, as the exchange sees it: the executor of the
// waiting exchange and the completion handler of its wait, held as it is (no type-erased wrapper,
// no allocation of its own): whenever a burst outgrows the idle connections, requests wait here.
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp (the pool's side of
// waiting in tests/unit/forwarding/transport/pool/connection_pool_test.cpp).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "base/result.h"
#include "forwarding/transport/pool/connection_pool.h"
#include "forwarding/transport/reach/byte_stream.h"

namespace screenproxy::forwarding::transport {

// Completing it resumes the waiting exchange on its own executor.
class PoolWaiter : public ConnectionWaiter {
 public:
  explicit PoolWaiter(boost::asio::any_io_executor ex) : ex_(std::move(ex)) { home = loopOf(ex_); }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  void deliver(std::shared_ptr<PooledConnection> conn) override {
    settled_.store(true, std::memory_order_release);
    resume(boost::system::error_code(), std::move(conn));
  }
  void fail(base::Error error) override {
    error_ = std::move(error);
    settled_.store(true, std::memory_order_release);
    resume(boost::asio::error::connection_aborted, nullptr);
  }
  const base::Error& error() const { return error_; }
  // Delivered or failed already (set by whichever thread completed it).
  bool settled() const { return settled_.load(std::memory_order_acquire); }

 protected:
  // Posts the completion to the waiting exchange's executor, which is the handler's own.
  virtual void resume(boost::system::error_code ec, std::shared_ptr<PooledConnection> conn) = 0;

 private:
  boost::asio::any_io_executor ex_;
  base::Error error_;
  std::atomic<bool> settled_{false};
};

// The waiter of one exchange, with the completion handler of its wait.
template <class Handler>
class PoolWaiterFor final : public PoolWaiter {
 public:
  PoolWaiterFor(boost::asio::any_io_executor ex, Handler handler)
      : PoolWaiter(std::move(ex)), handler_(std::move(handler)) {}

 private:
  void resume(boost::system::error_code ec, std::shared_ptr<PooledConnection> conn) override {
    boost::asio::post(executor(), [h = std::move(handler_), ec, conn = std::move(conn)]() mutable {
      std::move(h)(ec, std::move(conn));
    });
  }

  Handler handler_;
};

}  // namespace screenproxy::forwarding::transport
