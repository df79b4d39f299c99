// One exchange of the transport over HTTP/2: a stream on a connection of the exchange's own event
// loop (h2/pool.h; a new connection when none has room), the request as its header list
// (h2/request.h) and its body as the stream's DATA, the informational heads handed to the hook
// (at most 5), the final head as the Response (protoMajor 2, no reason phrase: the server
// writes its own), and the response body as it is read, inflated by the gzip rule as on
// HTTP/1.1, with its trailers. A request the backend never processed (refused stream, beyond a
// GOAWAY, never sent) goes out again on another connection when its body can be given again (no
// body, none of it read yet, or a body that can be reopened: a capture); a connection lost under
// a stream follows the sending-again rule (send_again.h) as on HTTP/1.1. Cancellation and a
// body closed before its end reset the stream; the connection carries on. finish() waits for a
// read of the request body still under way, after closing the body.
// Every member is touched only on the caller's executor, which is the connection's.
// Tested in tests/unit/forwarding/transport/h2/exchange_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "forwarding/transport/gzip_decoder.h"
#include "forwarding/transport/h1/request_head.h"
#include "forwarding/transport/h2/connection.h"
#include "forwarding/transport/h2/request.h"
#include "forwarding/transport/h2/stream.h"
#include "forwarding/transport/transport.h"
#include "forwarding/transport/transport_impl.h"
#include "http/request.h"

namespace screenproxy::forwarding::transport {

class H2Exchange final : public ResponseBody, public std::enable_shared_from_this<H2Exchange> {
 public:
  H2Exchange(std::shared_ptr<Transport::Impl> impl, http::Request& req, InformationalHook* hook)
      : impl_(std::move(impl)), req_(req), hook_(hook), traits_(requestTraits(req)) {}

  // The whole exchange up to the final response head; key is the backend (scheme, host, port).
  static boost::asio::awaitable<base::Result<Response>> run(std::shared_ptr<H2Exchange> self,
                                                            PoolKey key);

  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override;
  std::optional<base::Result<size_t>> readNow(std::span<char> buf) override;
  const http::HeaderMap& trailers() const override;
  bool finishNow() override;
  void close() override;
  boost::asio::awaitable<void> finish() override;

 private:
  void subscribe();
  void unsubscribe() { subscription_.end(); }
  void onCancel();
  // A connection with room for the stream: one of the loop's (other than avoid), or a new one
  // being dialled.
  std::shared_ptr<H2Connection> connection(const H2Connection* avoid);
  Response makeResponse();
  // The body bytes at hand (or the end, or a failure), without waiting; nothing when a read must
  // wait.
  std::optional<base::Result<size_t>> takeRaw(std::span<char> buf);
  boost::asio::awaitable<base::Result<size_t>> readRaw(std::span<char> buf);
  boost::asio::awaitable<base::Result<size_t>> readDecoded(std::span<char> buf);
  base::Result<size_t> failBody(base::Error e);
  // Ends a read of the request body still under way (closing the body) and waits for it.
  boost::asio::awaitable<void> stopBodyRead();

  std::shared_ptr<Transport::Impl> impl_;
  http::Request& req_;
  InformationalHook* hook_;
  RequestTraits traits_;
  PoolKey key_;
  boost::asio::any_io_executor ex_;
  H2RequestHead head_;
  std::shared_ptr<http::Body> body_;  // what this attempt sends
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> stream_;
  bool reused_ = false;  // the connection had finished streams before this exchange

  http::CancellationSubscription subscription_;
  bool canceled_ = false;
  bool closed_ = false;
  bool bodyDone_ = false;
  std::optional<base::Error> bodyError_;

  std::unique_ptr<InflatingReader> inflate_;
};

}  // namespace screenproxy::forwarding::transport
