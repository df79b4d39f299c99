// The forwarder: built once around the parsed backend URL, it turns every admitted request into an
// outgoing request for the backend, sends it through the client transport and relays the final
// response; a failed exchange becomes status 502 with one proxy-error line in the diagnostic log.
// Tested in tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/url.h"

namespace screenproxy::forwarding {

namespace transport {
class Transport;
struct Response;
class InformationalHook;
}  // namespace transport

class Forwarder {
 public:
  // transport defaults to the process-wide one.
  explicit Forwarder(http::Url backend, transport::Transport* transport = nullptr);

  // Serves one admitted request on the client connection's strand. Returns when the response has
  // been written; throws http::ResponseAbort when a response already under way cannot be
  // completed. The request's body stream is closed when it returns, whichever way.
  boost::asio::awaitable<void> forwardRequest(http::ResponseWriter& w, http::Request& in) const;

  const http::Url& backend() const { return backend_; }

 private:
  // The request sent to the backend, made from the incoming one.
  http::Request makeOutgoing(const http::Request& in) const;

  boost::asio::awaitable<void> failurePath(http::ResponseWriter& w, std::string_view error) const;

  // The hook told of informational responses before the final one. None yet: the transport
  // counts and skips them.
  transport::InformationalHook* informationalHook(http::ResponseWriter& w) const;

  // A final status 101. Protocol switches are not relayed yet: the exchange fails safely.
  boost::asio::awaitable<void> handleUpgrade(http::ResponseWriter& w, http::Request& out,
                                             transport::Response& res) const;

  // Whether every body write is flushed at once: event streams and bodies of undeclared length.
  bool flushesImmediately(const transport::Response& res, bool headRequest) const;

  // Copies the response body to the client through one 32 KiB buffer; false when the copy failed
  // (the read-error line is written here).
  boost::asio::awaitable<bool> copyBody(http::ResponseWriter& w, transport::Response& res,
                                        bool flushEveryWrite) const;

  // Delivers the trailer values after a complete body. Not yet: trailers are not relayed.
  boost::asio::awaitable<void> deliverTrailers(http::ResponseWriter& w,
                                               transport::Response& res) const;

  http::Url backend_;
  transport::Transport* transport_;
};

}  // namespace screenproxy::forwarding
