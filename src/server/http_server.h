// The HTTP/1 server: one listener on every interface (IPv4 and IPv6 alike), an accept loop with
// back-off on temporary failures, one coroutine per connection on its connection's event loop,
// and the drain that ends serving. Tested end to end (tests/e2e, the drain in
// tests/e2e/test_lifecycle.py).
#pragma once

#include <atomic>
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

// An open client connection or tunnel as the server's drain sees it. Each lives on one event
// loop, is listed in that loop's LoopConnections while it is open, and is called only there.
class DrainableConnection {
 public:
  virtual ~DrainableConnection() = default;
  // Takes no further request: closes at once when no request is under way, else after the
  // response to the one under way. A tunnel goes on.
  virtual void stopTakingRequests() = 0;
  // Closes now, whatever is under way.
  virtual void closeNow() = 0;

 private:
  friend class LoopConnections;
  DrainableConnection* prev_ = nullptr;
  DrainableConnection* next_ = nullptr;
};

// The open connections and tunnels of one event loop; touched only on that loop's thread.
class LoopConnections {
 public:
  void add(DrainableConnection* c);
  void remove(DrainableConnection* c);
  // Calls f on each; f may close the one it is given (a close never ends one at once: its
  // operations complete later, on the loop).
  template <typename F>
  void forEach(F f) {
    for (DrainableConnection* c = head_; c != nullptr;) {
      DrainableConnection* next = c->next_;
      f(*c);
      c = next;
    }
  }

 private:
  DrainableConnection* head_ = nullptr;
};

// The server's count of open client connections and tunnels, and its drain state, shared with
// the connections.
struct ClientCount {
  std::atomic<size_t> open{0};
  std::atomic<size_t> tunnels{0};
  std::function<void()> onNone;
  // Set once, when the drain starts (onDrained first).
  std::atomic<bool> draining{false};
  std::function<void()> onDrained;
  std::atomic<bool> drainedReported{false};

  // After a client connection or tunnel has closed (and at the drain's start): calls onDrained,
  // once, when the drain is on and nothing is open any more.
  void checkDrained();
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
  // Serves on a listening TCP socket opened by someone else (see socket_activation.h) instead;
  // the server owns the descriptor from then on.
  base::Result<void> adopt(int fd);
  uint16_t localPort() const;

  // Client connections open now, on every loop.
  size_t openClients() const { return clients_->open.load(std::memory_order_relaxed); }
  // Sets what is called each time the last open client connection has closed: on that
  // connection's loop, after its coroutine has ended. Set before serving.
  void onNoClients(std::function<void()> f) { clients_->onNone = std::move(f); }
  // Tells the observer of every request from now on (the access log, the metrics); without one
  // the server keeps no record of its requests. Set before serving; it must outlive the server.
  void observeRequests(http::RequestObserver* observer) { observer_ = observer; }

  // Tunnels (upgraded connections) open now, on every loop.
  size_t openTunnels() const { return clients_->tunnels.load(std::memory_order_relaxed); }

  // Accepts connections until accepting fails for good (returns that failure) or a drain closes
  // the listener (returns success).
  boost::asio::awaitable<base::Result<void>> serve();

  // The drain: closes the listener, closes every client connection with no request under way at
  // once, and lets each request under way finish, its connection closed after its response
  // ("Connection: close" when its head has not gone out yet); tunnels go on. onDrained runs once
  // when no client connection and no tunnel is left, on the loop of the last one to close (or
  // here, when none is open). Call on the accepting loop, once.
  void drain(std::function<void()> onDrained);
  // Closes every client connection and tunnel now, whatever is under way (the drain's deadline).
  // On the accepting loop, after drain().
  void closeAll();
  // From the start of the drain on: the server takes no new connection and no further request
  // on a connection. Any thread.
  bool draining() const { return clients_->draining.load(std::memory_order_acquire); }

 private:
  // Runs f on each loop, with that loop's open connections.
  void forEachLoop(void (*f)(LoopConnections&));

  boost::asio::io_context& ioc_;
  std::vector<boost::asio::io_context*> loops_;  // empty: every connection on ioc_
  size_t nextLoop_ = 0;
  // One per connection loop (or one for ioc_), in the order of loops_.
  std::vector<std::unique_ptr<LoopConnections>> loopConnections_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<ClientCount> clients_ = std::make_shared<ClientCount>();
  http::RequestObserver* observer_ = nullptr;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string portText_;
};

// Frees the read and answer buffers the calling loop's thread keeps for its connections (defined
// in connection.cpp); for a loop with no client connection left.
void trimThreadCaches();

// Serves one accepted connection (defined in connection.cpp); counted in clients while it is open
// and listed in loopConnections, the list of the loop the socket belongs to. The observer, when not
// null, is told of each of its requests.
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<ClientCount> clients, LoopConnections* loopConnections,
                     http::RequestObserver* observer = nullptr);

}  // namespace screenproxy::server
