// The HTTP/1 server: one listener on every interface (IPv4 and IPv6 alike), an accept loop with
// back-off on temporary failures, and one coroutine per connection on its connection's event loop. Tested end
// to end (tests/e2e) and in tests/unit/server/listen_address_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace screenproxy::server {

using Handler = std::function<boost::asio::awaitable<void>(http::ResponseWriter&, http::Request&)>;

// Resolves the text after ":" of a listen address to a port: a decimal number from 0 to 65535
// (the empty text is 0), else a TCP service name. Errors carry the listener's error text.
base::Result<uint16_t> resolveListenPort(std::string_view portText);

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, Handler handler);
  // Accepts on ioc and spreads the accepted connections over the given event loops in turn, each
  // run by a thread of its own; a connection stays on its loop for its whole life.
  HttpServer(boost::asio::io_context& ioc, std::vector<boost::asio::io_context*> connectionLoops,
             Handler handler);

  // Opens the listening socket on every interface at the port text. The error text names the
  // operation, network, address and reason ("listen tcp :9000: bind: address already in use").
  base::Result<void> listen(std::string_view portText);
  uint16_t localPort() const;

  // Accepts connections until accepting fails for good; returns that failure.
  boost::asio::awaitable<base::Error> serve();

 private:
  boost::asio::io_context& ioc_;
  std::vector<boost::asio::io_context*> loops_;  // empty: every connection on ioc_
  size_t nextLoop_ = 0;
  std::shared_ptr<const Handler> handler_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string portText_;
};

// Serves one accepted connection (defined in connection.cpp).
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler);

}  // namespace screenproxy::server
