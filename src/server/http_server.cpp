#include "server/http_server.h"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "base/ascii.h"
#include "base/log.h"
#include "base/socket_input.h"
#include "server/socket_activation.h"

namespace screenproxy::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;

namespace {

// Lowercases the first letter only, so that the system's message reads on after a colon: "Address
// already in use" becomes "address already in use".
std::string lowerReason(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = base::toLower(m[0]);
  return m;
}

// Accept failures that come and go (descriptor or memory exhaustion, aborted handshakes).
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::try_again || ec == e::interrupted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

// Whole seconds print as seconds and everything else as milliseconds: 1000 gives "1s", 640 gives
// "640ms".
std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Result<uint16_t> resolveListenPort(std::string_view portText) {
  if (portText.find(':') != std::string_view::npos) {
    return Error("listen tcp: address :" + std::string(portText) + ": too many colons in address");
  }
  // Port 0 lets the system choose a free port at bind; localPort() then tells which one.
  if (portText.empty()) return uint16_t{0};
  std::string_view digits = portText;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign leaves no digits, so it counts as a service name and not as a number.
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && base::isDigit(c);
  if (numeric) {
    uint64_t n = 0;
    for (char c : digits) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Stopping at the first value past the range keeps n from overflowing on a long run of
      // digits.
      if (n > 65535) break;
    }
    // A minus sign is refused whatever follows, "-0" included, while "+80" gives 80.
    if (negative || n > 65535) {
      return Error("listen tcp: address " + std::string(portText) + ": invalid port");
    }
    return static_cast<uint16_t>(n);
  }
  // A service name from the system's services database.
  std::string name(portText);
  struct servent se {};
  struct servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    // The services database holds the port in network byte order.
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error("listen tcp: lookup tcp/" + name + ": unknown port");
}

void LoopConnections::add(DrainableConnection* c) {
  c->prev_ = nullptr;
  c->next_ = head_;
  if (head_ != nullptr) head_->prev_ = c;
  head_ = c;
}

void LoopConnections::remove(DrainableConnection* c) {
  if (c->prev_ != nullptr) {
    c->prev_->next_ = c->next_;
  } else if (head_ == c) {
    head_ = c->next_;
  }
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

void ClientCount::checkDrained() {
  // Sequentially consistent with the counts' changes: of two loops that close the last
  // connection and the last tunnel at the same moment, one sees both at zero.
  if (!draining.load()) return;
  if (open.load() != 0 || tunnels.load() != 0) return;
  if (drainedReported.exchange(true)) return;
  onDrained();
}

HttpServer::HttpServer(asio::io_context& ioc, Handler handler)
    : HttpServer(ioc, {}, std::move(handler)) {}

HttpServer::HttpServer(asio::io_context& ioc, std::vector<asio::io_context*> connectionLoops,
                       Handler handler)
    : ioc_(ioc),
      loops_(std::move(connectionLoops)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      acceptor_(ioc) {
  size_t n = loops_.empty() ? 1 : loops_.size();
  for (size_t i = 0; i < n; ++i) loopConnections_.push_back(std::make_unique<LoopConnections>());
}

Result<void> HttpServer::listen(std::string_view portText) {
  portText_ = std::string(portText);
  auto port = resolveListenPort(portText);
  if (!port) return port.takeError();
  boost::system::error_code ec;
  // Reads ec by reference, so it must be called before another operation overwrites the failure.
  auto fail = [&](std::string_view op) {
    return Error("listen tcp :" + portText_ + ": " + std::string(op) + ": " + lowerReason(ec), ec);
  };
  // One socket for every interface: IPv6 with IPv4-mapped addresses, or IPv4 alone on a host
  // without IPv6.
  acceptor_.open(tcp::v6(), ec);
  // Kept apart from ec, which the next set_option overwrites.
  bool v6 = !ec;
  if (v6) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  } else {
    acceptor_.open(tcp::v4(), ec);
    if (ec) return fail("socket");
  }
  // Has to come before bind to take effect; it lets a restarted server bind while old connections
  // on the port are still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // Accepted sockets inherit it: their reads learn when they have taken everything.
  base::reportInputLeft(acceptor_.native_handle());
  tcp::endpoint ep(v6 ? asio::ip::address(asio::ip::address_v6::any())
                      : asio::ip::address(asio::ip::address_v4::any()),
                   *port);
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return Result<void>();
}

Result<void> HttpServer::adopt(int fd) {
  Result<int> family = checkListeningSocket(fd);
  if (!family) return family.takeError();
  boost::system::error_code ec;
  acceptor_.assign(*family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec)
    return Error("socket activation: descriptor " + std::to_string(fd) + ": " + lowerReason(ec),
                 ec);
  base::reportInputLeft(fd);
  portText_ = std::to_string(localPort());
  return Result<void>();
}

uint16_t HttpServer::localPort() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<Result<void>> HttpServer::serve() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(ioc_);
  for (;;) {
    // The new socket lives on the event loop that will serve it; its coroutine is started there.
    size_t index = loops_.empty() ? 0 : nextLoop_++ % loops_.size();
    asio::io_context& loop = loops_.empty() ? ioc_ : *loops_[index];
    auto [ec, socket] = co_await acceptor_.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    // The drain closed the listener (an accept that completed just before is not served).
    if (draining()) co_return Result<void>();
    if (!ec) {
      delay = 0ms;
      startConnection(std::move(socket), handler_, clients_, loopConnections_[index].get(),
                      observer_);
      continue;
    }
    if (!isTemporaryAcceptError(ec)) {
      std::string local = "[::]:" + std::to_string(localPort());
      co_return Error("accept tcp " + local + ": accept4: " + lowerReason(ec), ec);
    }
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    std::string reason = "accept tcp: accept4: " + lowerReason(ec);
    std::string wait = formatDelay(delay);
    base::log::printf("http: Accept error: %v; retrying in %v", {reason, wait});
    timer.expires_after(delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (draining()) co_return Result<void>();
  }
}

void HttpServer::drain(std::function<void()> onDrained) {
  clients_->onDrained = std::move(onDrained);
  clients_->draining.store(true);
  // Connections the kernel has completed but nobody accepted yet are refused with the listener.
  boost::system::error_code ec;
  acceptor_.close(ec);
  forEachLoop([](LoopConnections& open) {
    open.forEach([](DrainableConnection& c) { c.stopTakingRequests(); });
  });
  clients_->checkDrained();
}

void HttpServer::closeAll() {
  forEachLoop(
      [](LoopConnections& open) { open.forEach([](DrainableConnection& c) { c.closeNow(); }); });
}

void HttpServer::forEachLoop(void (*f)(LoopConnections&)) {
  // Each list is walked on its own loop (posting from the accepting loop to the others is
  // allowed: with several loops none runs in asio's unlocked mode).
  for (size_t i = 0; i < loopConnections_.size(); ++i) {
    asio::io_context& loop = loops_.empty() ? ioc_ : *loops_[i];
    asio::post(loop, [f, open = loopConnections_[i].get()] { f(*open); });
  }
}

}  // namespace screenproxy::server
