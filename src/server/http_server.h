// The HTTP/1 server: one listener on every interface (IPv4 and IPv6 alike), an accept loop with
// back-off on temporary failures, and one coroutine per connection on its connection's event loop. Tested end
// to end (tests/e2e) and in tests/unit/server/listen_address_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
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

// The server's count of open client connections, shared with the connections' coroutines.
struct ClientCount {
  std::atomic<size_t> open{0};
  std::function<void()> onNone;
};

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

  // Client connections open now, on every loop.
  size_t openClients() const { return clients_->open.load(std::memory_order_relaxed); }
  // Sets what is called each time the last open client connection has closed: on that
  // connection's loop, after its coroutine has ended. Set before serving.
  void onNoClients(std::function<void()> f) { clients_->onNone = std::move(f); }

  // Accepts connections until accepting fails for good; returns that failure.
  boost::asio::awaitable<base::Error> serve();

 private:
  boost::asio::io_context& ioc_;
  std::vector<boost::asio::io_context*> loops_;  // empty: every connection on ioc_
  size_t nextLoop_ = 0;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<ClientCount> clients_ = std::make_shared<ClientCount>();
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string portText_;
};

// Frees the read and answer buffers the calling loop's thread keeps for its connections (defined
// in connection.cpp); for a loop with no client connection left.
void trimThreadCaches();

// Serves one accepted connection (defined in connection.cpp); counted in clients while it is open.
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<ClientCount> clients);

}  // namespace screenproxy::server
