// The relay of informational responses (100 to 199 other than 101) to the client while the
// forwarder waits for the backend's final response: each goes out at once with its own fields, and
// none of them reaches the final response. Tested in tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "forwarding/transport/transport.h"
#include "http/response_writer.h"

namespace screenproxy::forwarding {

class InformationalRelay final : public transport::InformationalHook {
 public:
  explicit InformationalRelay(http::ResponseWriter& w) : w_(w) {}

  // The transport calls this on the exchange's reading task, which runs on the client
  // connection's executor like forwardRequest itself: the closed flag and the client's header
  // map are never touched by two tasks at once, so no lock is needed.
  boost::asio::awaitable<void> informational(int status, const http::HeaderMap& header) override;

  // Called as soon as the wait for the final response ends (response, failure or cancellation):
  // nothing is relayed afterwards.
  void close() { closed_ = true; }

 private:
  http::ResponseWriter& w_;
  bool closed_ = false;
};

}  // namespace screenproxy::forwarding
