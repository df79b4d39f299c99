#include "forwarding/transport/reach/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <tuple>

#include "base/socket_input.h"
#include "forwarding/transport/h1/request_head.h"
#include "forwarding/transport/reach/proxy_selection.h"
#include "forwarding/transport/reach/proxy_tunnel.h"
#include "forwarding/transport/reach/socks5.h"
#include "forwarding/transport/reach/tls_client.h"
#include "http/url.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Whether an https backend is offered HTTP/2 in the handshake: not until the transport speaks it.
constexpr bool kSpeaksH2 = true;

std::string hostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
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

TcpDialer::TcpDialer(std::chrono::steady_clock::duration connectTimeout,
                     std::chrono::steady_clock::duration handshakeTimeout)
    : connectTimeout_(connectTimeout), handshakeTimeout_(handshakeTimeout) {}

TcpDialer::~TcpDialer() = default;

TlsClient& TcpDialer::tls() {
  std::call_once(tlsOnce_, [this] { tls_ = std::make_unique<TlsClient>(handshakeTimeout_); });
  return *tls_;
}

asio::awaitable<base::Result<DialedConnection>> TcpDialer::dial(
    const PoolKey& key, asio::any_io_executor socketExecutor) {
  auto sock = co_await connectTcp(key, socketExecutor);
  if (!sock.ok()) co_return sock.takeError();
  ByteStream stream(std::move(*sock));
  // An http or https proxy: TLS to an https proxy first (verified against the proxy's name),
  // then, for an https backend, a tunnel to the backend.
  std::optional<http::Url> proxy;
  if (!key.proxy.empty()) {
    if (auto parsed = http::parseUrl(key.proxy); parsed.ok()) proxy = std::move(*parsed);
  }
  if (proxy && (proxy->scheme == "http" || proxy->scheme == "https")) {
    std::string proxyPort(proxy->port());
    if (proxy->scheme == "https") {
      if (proxyPort.empty()) proxyPort = "443";
      auto toProxy =
          co_await tls().handshake(std::move(stream), proxy->hostname(), proxyPort, false);
      if (!toProxy.ok()) {
        co_return base::Error(
            "proxyconnect: proxy " + redactedProxy(*proxy) + ": " + toProxy.error().message,
            toProxy.error().code);
      }
      stream = std::move(toProxy->stream);
    }
    if (key.scheme == "https") {
      std::string authorization;
      if (proxy->hasUser) authorization = basicAuthorization(proxy->username(), proxy->password());
      auto tunnel = co_await openTunnel(stream, key.host, key.port, authorization,
                                        redactedProxy(*proxy), connectTimeout_);
      if (!tunnel.ok()) {
        stream.close();
        co_return tunnel.takeError();
      }
    }
  }
  if (key.scheme != "https") co_return DialedConnection{std::move(stream)};
  auto secured =
      co_await tls().handshake(std::move(stream), key.host, key.port, kSpeaksH2 && !key.http1Only);
  if (!secured.ok()) co_return secured.takeError();
  co_return DialedConnection{std::move(secured->stream), std::move(secured->protocol)};
}

asio::awaitable<base::Result<tcp::socket>> TcpDialer::connectTcp(
    const PoolKey& key, asio::any_io_executor socketExecutor) {
  if (key.proxy.empty()) co_return co_await connect(key.host, key.port, socketExecutor, nullptr);
  // Through a proxy: the connection goes to the proxy; a SOCKS5 proxy is then asked for the
  // backend. Texts name the proxy without its user information.
  auto proxy = http::parseUrl(key.proxy);
  if (!proxy) co_return base::Error("proxyconnect: unreadable proxy setting");
  std::string shown = redactedProxy(*proxy);
  std::string port(proxy->port());
  if (port.empty())
    port = proxy->scheme == "https" ? "443" : proxy->scheme == "socks5" ? "1080" : "80";
  std::optional<ProxyStep> step;
  if (proxy->scheme == "socks5") {
    unsigned short backendPort = 0;
    auto [end, perr] =
        std::from_chars(key.port.data(), key.port.data() + key.port.size(), backendPort);
    if (perr != std::errc() || end != key.port.data() + key.port.size()) {
      co_return base::Error("dial tcp " + hostPort(key.host, key.port) + ": invalid port");
    }
    step = ProxyStep{.shown = shown,
                     .hasUser = proxy->hasUser,
                     .user = proxy->username(),
                     .password = proxy->password(),
                     .host = key.host,
                     .port = backendPort};
  }
  auto r = co_await connect(std::string(proxy->hostname()), port, socketExecutor,
                            step ? &*step : nullptr);
  // Failing to reach the proxy says so; a refusal by a SOCKS5 proxy says so itself.
  if (!r.ok() && r.error().message.starts_with("dial tcp")) {
    co_return base::Error("proxyconnect tcp: " + r.error().message, r.error().code);
  }
  co_return r;
}

asio::awaitable<base::Result<tcp::socket>> TcpDialer::connect(const std::string& host,
                                                              const std::string& port,
                                                              asio::any_io_executor socketExecutor,
                                                              const ProxyStep* socks) {
  auto ex = co_await asio::this_coro::executor;
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned short portNumber = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (perr != std::errc() || end != port.data() + port.size()) {
      co_return base::Error("dial tcp " + hostPort(host, port) + ": invalid port");
    }
    endpoints.emplace_back(addr, portNumber);
  } else {
    // The lookup runs on asio's own thread, which posts its result to this loop: a loop set up
    // without a locked queue (main.cpp, for a backend given by address and no proxy set) never
    // gets here.
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, tok);
    if (rec) {
      co_return base::Error("dial tcp: lookup " + host + ": " + lowerFirst(rec.message()), rec);
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  tcp::socket sock(socketExecutor);
  // The timer and the connect both complete on this coroutine's executor, one after the other.
  // The timer may have expired, its handler already queued, when the connect completes: the
  // handler then runs after this coroutine has returned. So it reaches the socket only through
  // state that outlives the coroutine, and only while the connect is still under way. The limit
  // covers a SOCKS5 handshake too.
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
  // Each address in turn, the socket opened here: a range connect reports a socket it could not
  // open (no descriptor left) as "operation canceled", like a connect cut short.
  error_code cec = asio::error::host_not_found;
  const char* stage = "connect";
  for (const auto& ep : endpoints) {
    if (watch->timedOut) break;
    error_code ignored;
    if (sock.is_open()) sock.close(ignored);
    sock.open(ep.protocol(), cec);
    if (cec) {
      stage = "socket";
      continue;
    }
    stage = "connect";
    std::tie(cec) = co_await sock.async_connect(ep, tok);
    if (!cec) break;
  }
  base::Result<void> handshake;
  if (!cec && !watch->timedOut && socks) {
    handshake = co_await socks5::handshake(sock, socks->shown, socks->hasUser, socks->user,
                                           socks->password, socks->host, socks->port);
  }
  watch->connecting = false;
  timer.cancel();
  if (watch->timedOut) {
    co_return base::Error("dial tcp " + hostPort(host, port) + ": i/o timeout",
                          std::make_error_code(std::errc::timed_out));
  }
  if (cec) {
    co_return base::Error(
        "dial tcp " + hostPort(host, port) + ": " + stage + ": " + lowerFirst(cec.message()), cec);
  }
  if (!handshake.ok()) co_return handshake.takeError();
  setOptions(sock);
  co_return std::move(sock);
}

}  // namespace screenproxy::forwarding::transport
