#include "forwarding/transport/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>

#include "base/socket_input.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string hostPort(const PoolKey& key) {
  if (key.host.find(':') != std::string::npos) return "[" + key.host + "]:" + key.port;
  return key.host + ":" + key.port;
}

void setOptions(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(30), ec);
  base::reportInputLeft(s.native_handle());
}

}  // namespace

namespace {
// System reasons read "Connection refused"; inside a message they read "connection refused".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

asio::awaitable<base::Result<tcp::socket>> TcpDialer::dial(const PoolKey& key,
                                                           asio::any_io_executor socketExecutor) {
  auto ex = co_await asio::this_coro::executor;
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto addr = asio::ip::make_address(key.host, ec);
  if (!ec) {
    unsigned short port = 0;
    auto [end, perr] = std::from_chars(key.port.data(), key.port.data() + key.port.size(), port);
    if (perr != std::errc() || end != key.port.data() + key.port.size()) {
      co_return base::Error("dial tcp " + hostPort(key) + ": invalid port");
    }
    endpoints.emplace_back(addr, port);
  } else {
    // The lookup runs on asio's own thread, which posts its result to this loop: a loop set up
    // without a locked queue (main.cpp, for a backend given by address) never gets here.
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(key.host, key.port, tok);
    if (rec) {
      co_return base::Error("dial tcp: lookup " + key.host + ": " + lowerFirst(rec.message()), rec);
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  tcp::socket sock(socketExecutor);
  // The timer and the connect both complete on this coroutine's executor, one after the other.
  // The timer may have expired, its handler already queued, when the connect completes: the
  // handler then runs after this coroutine has returned. So it reaches the socket only through
  // state that outlives the coroutine, and only while the connect is still under way.
  struct Watch {
    tcp::socket* sock;
    bool connecting = true;
    bool timedOut = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&sock});
  asio::steady_timer timer(ex, connectTimeout_);
  timer.async_wait([watch](error_code tec) {
    if (tec || !watch->connecting) return;
    watch->timedOut = true;
    error_code ignored;
    watch->sock->close(ignored);
  });
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, tok);
  watch->connecting = false;
  timer.cancel();
  if (watch->timedOut) {
    co_return base::Error("dial tcp " + hostPort(key) + ": i/o timeout",
                          std::make_error_code(std::errc::timed_out));
  }
  if (cec) {
    co_return base::Error("dial tcp " + hostPort(key) + ": connect: " + lowerFirst(cec.message()),
                          cec);
  }
  setOptions(sock);
  co_return std::move(sock);
}

}  // namespace screenproxy::forwarding::transport
