// One exchange of the transport: the attempts to send a request (a connection from the pool or a
// new one, the request head, the writing task for its body), the response head with the
// informational responses before it handed to the hook, the hand-over of the connection after a
// 101, the sending-again rule applied after a failure (send_again.h), cancellation, and then the
// response body (response_body.h), after which the connection goes back to the pool or is
// closed. The exchange is the ResponseBody the forwarder reads. Every member is touched only on
// the caller's executor (the client connection's strand); the cancellation subscriber only posts
// there.
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp and
// tests/unit/forwarding/upgrade_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "forwarding/transport/h1/backend_connection.h"
#include "forwarding/transport/h1/request_head.h"
#include "forwarding/transport/h1/request_writer.h"
#include "forwarding/transport/h1/response_body.h"
#include "forwarding/transport/pool/pool_waiter.h"
#include "forwarding/transport/pool/send_again.h"
#include "forwarding/transport/transport.h"
#include "forwarding/transport/transport_impl.h"
#include "http/request.h"

namespace screenproxy::forwarding::transport {

class Exchange final : public ResponseBody, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Transport::Impl> impl, http::Request& req, InformationalHook* hook)
      : Exchange(std::move(impl), req, hook, requestTraits(req)) {}

  // The whole exchange up to the final response head. Static, so that the coroutine frame owns
  // the exchange from the start.
  static boost::asio::awaitable<base::Result<Response>> run(std::shared_ptr<Exchange> self);

  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override;
  std::optional<base::Result<size_t>> readNow(std::span<char> buf) override;
  const http::HeaderMap& trailers() const override { return body_.trailers(); }
  bool finishNow() override;
  void close() override;
  boost::asio::awaitable<void> finish() override;

 private:
  Exchange(std::shared_ptr<Transport::Impl> impl, http::Request& req, InformationalHook* hook,
           const RequestTraits& t)
      : impl_(std::move(impl)),
        req_(req),
        hook_(hook),
        hasBody_(t.hasBody),
        gzipAsked_(t.requestsGzip),
        idempotent_(t.idempotent),
        headRequest_(req.method == "HEAD"),
        framing_(t.framing),
        writer_(req, t),
        body_(writer_) {}

  void subscribe();
  void unsubscribe() { subscription_.end(); }
  void onCancel();
  // Queues the exchange in the pool with the completion handler of its wait (or hands it a
  // connection at once, through the handler all the same).
  template <class Handler>
  void startWaiting(Handler handler) {
    auto w = std::make_shared<PoolWaiterFor<Handler>>(ex_, std::move(handler));
    waiting_ = w;
    auto a = impl_->pool.acquire(key_, w, Clock::now());
    if (a.conn) {
      w->deliver(std::move(a.conn));
    } else if (a.startDial) {
      impl_->startDial(key_, ex_);
    }
  }
  // The writer, sharing the exchange's ownership (no allocation of its own).
  std::shared_ptr<RequestWriter> writer() { return {shared_from_this(), &writer_}; }
  // Reads the response head from the bytes already received, skipping informational responses:
  // the final head's outcome, or nothing when more bytes are needed.
  std::optional<base::Result<void>> takeHead();
  // The failure of a read of the response head.
  base::Error readFailure(const boost::system::error_code& ec);
  Response makeResponse();
  // The final response of a 101: the request is sent whole, then the connection leaves the pool
  // and the exchange for the switched protocol.
  static boost::asio::awaitable<base::Result<Response>> upgrade(std::shared_ptr<Exchange> self);
  boost::asio::awaitable<void> onBodyEnd();
  void dropConnection();

  std::shared_ptr<Transport::Impl> impl_;
  boost::asio::any_io_executor ex_;
  http::Request& req_;
  InformationalHook* hook_;
  PoolKey key_;
  bool hasBody_;
  bool gzipAsked_;
  bool idempotent_;
  bool headRequest_;
  int finalStatus_ = 0;
  BodyFraming framing_;
  std::optional<ViaProxy> via_;  // an http proxy carries the exchange: absolute-form requests

  http::CancellationSubscription subscription_;
  bool canceled_ = false;
  std::shared_ptr<PoolWaiter> waiting_;
  std::shared_ptr<BackendConnection> conn_;

  // The attempt under way.
  FailureStage stage_ = FailureStage::nothingWritten;
  bool responseStarted_ = false;
  int informational_ = 0;            // informational responses skipped in this attempt
  bool informationalReady_ = false;  // the head read is an informational one for the hook

  RequestWriter writer_;
  ResponseBodyReader body_;
  bool closed_ = false;
};

}  // namespace screenproxy::forwarding::transport
