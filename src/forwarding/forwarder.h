// The forwarder: built once around the parsed backend URL, it turns every admitted request into an
// outgoing request for the backend, sends it through the client transport and relays the final
// response; a failed exchange becomes status 502 with one proxy-error line in the diagnostic log.
// Tested in tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/url.h"

namespace screenproxy::forwarding {

namespace transport {
class Transport;
struct Response;
class InformationalHook;
}  // namespace transport

// The kind of a failed exchange, for the operations side (see http::BackendFailure).
http::BackendFailure backendFailureOf(const base::Error& error);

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

  // A final status 101: the switched protocol is checked against the requested one, the client
  // connection is taken over, the 101 head goes to the client and a tunnel joins the two
  // connections until one side ends (src/forwarding/upgrade.cpp).
  boost::asio::awaitable<void> handleUpgrade(http::ResponseWriter& w, http::Request& out,
                                             transport::Response& res) const;

  // Whether every body write is flushed at once: event streams and bodies of undeclared length.
  bool flushesImmediately(const transport::Response& res, bool headRequest) const;

  // The response body goes to the client through one buffer of at most 32 KiB. The copy ends
  // true, or false when it failed (the read-error line is written here).
  // Copies without waiting: the outcome, or nothing when the copy has to wait; then the first
  // `pending` bytes of buf are still to be written.
  std::optional<bool> copyBodyNow(http::ResponseWriter& w, transport::Response& res,
                                  std::span<char> buf, size_t& pending) const;
  // Copies the rest, beginning with the pending bytes of span (the buffer buf owns).
  boost::asio::awaitable<bool> copyBodyRest(http::ResponseWriter& w, transport::Response& res,
                                            bool flushEveryWrite, std::unique_ptr<char[]> buf,
                                            std::span<char> span, size_t pending) const;

  // Delivers the trailer values after a complete body whose response body has been closed.
  boost::asio::awaitable<void> deliverTrailers(http::ResponseWriter& w,
                                               transport::Response& res) const;

  http::Url backend_;
  transport::Transport* transport_;
};

}  // namespace screenproxy::forwarding
