/*
 * Serves the admin HTTP endpoints from Boost.Asio coroutines that share one io_context run by one
 * thread, so Impl needs no locks. acceptLoop() spawns a session() for each connection; the session
 * reads one request head, has respond() choose the answer, writes it and shuts the socket down.
 * Only /readyz may go further, to a probe of the backend with a deadline of its own. listen() has
 * to succeed before start(), since the accept loop ends at once on an acceptor that is not open.
 */
#include "admin/admin_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "admin/health.h"
#include "admin/json_text.h"

namespace screenproxy::admin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// an I/O error stays an ordinary branch in the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A request head larger than this, or slower than kReadTimeout, gets no answer.
constexpr size_t kMaxHead = 8 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(5);

// Builds the whole response. With head set the body is left off, while Content-Length still gives
// its size, as HTTP allows for HEAD. Each header line in extra must bring its own CRLF, because
// the blank line that ends the head follows it directly.
std::string answer(int status, std::string_view reason, std::string_view type,
                   std::string_view body, bool head, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 ";
  appendDecimal(out, static_cast<uint64_t>(status));
  out.append(" ").append(reason).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ");
  appendDecimal(out, body.size());
  out.append("\r\nCache-Control: no-store\r\nConnection: close\r\n").append(extra).append("\r\n");
  if (!head) out.append(body);
  return out;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

base::Result<tcp::endpoint> parseAdminAddress(std::string_view text) {
  auto fail = [&] {
    return base::Error("invalid SCREENPROXY_ADMIN \"" + std::string(text) +
                       "\": want PORT or ADDRESS:PORT, the address an IP address, the port 0 to "
                       "65535");
  };
  std::string_view host = "127.0.0.1";
  std::string_view port = text;
  // The last colon splits address from port, so "[::1]:9090" gives "[::1]" and "9090", and the
  // brackets come off below. "::1:9090" leaves the host "::1" without brackets and is turned down
  // as ambiguous. Text without a colon is all port, on the loopback address.
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return fail();  // an IPv6 address goes in brackets
    }
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is not a digit, so "80x" parses as 80 and only
  // the check on end rejects it. A number too large for unsigned sets ec; 65536 fits and is caught
  // by the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return fail();
  }
  boost::system::error_code aec;
  asio::ip::address address = asio::ip::make_address(std::string(host), aec);
  if (aec) return fail();
  return tcp::endpoint(address, static_cast<uint16_t>(n));
}

struct AdminServer::Impl {
  Impl(const Metrics& m, Backend b) : metrics(m), backend(std::move(b)) {}

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      // Closing the acceptor ends the loop; other accept errors are taken as passing.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors, most likely: a moment's pause, then on.
        asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAwait);
        continue;
      }
      // Spawned rather than awaited, so a client slow to send its request does not hold up the
      // next accept.
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket accepted) {
    // Shared with the timer's handler, which may run after this frame is gone.
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    // One deadline for the whole head: a client that sends a byte now and then does not extend it.
    asio::steady_timer timer(ioc, kReadTimeout);
    timer.async_wait([socket](boost::system::error_code ec) {
      // A cancelled timer arrives here with an error and leaves the socket alone. On expiry the
      // close makes the pending read fail, and the session ends without an answer.
      if (!ec) socket->close(ec);
    });
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(head, kMaxHead),
                                                   "\r\n\r\n", kAwait);
    timer.cancel();
    if (ec) co_return;
    std::string_view line(head.data(), head.find("\r\n"));
    size_t sp1 = line.find(' ');
    // For "GET /readyz?x=1 HTTP/1.1" the spaces are at 3 and 15, so the target is the 11
    // characters from 4 and the path "/readyz". The views point into head, which must stay
    // unchanged until respond() is done.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string out;
    if (sp2 == std::string_view::npos) {
      out = answer(400, "Bad Request", kText, "bad request\n", false);
    } else {
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view path = target.substr(0, target.find('?'));
      out = co_await respond(method, path);
    }
    co_await asio::async_write(*socket, asio::buffer(out), kAwait);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<std::string> respond(std::string_view method, std::string_view path) {
    const bool head = method == "HEAD";
    // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
    if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
      co_return answer(404, "Not Found", kText, "not found: /metrics, /healthz, /readyz\n", head);
    }
    if (method != "GET" && !head) {
      co_return answer(405, "Method Not Allowed", kText, "method not allowed\n", false,
                       "Allow: GET, HEAD\r\n");
    }
    if (path == "/metrics") {
      co_return answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics.render(),
                       head);
    }
    if (path == "/healthz") {
      if (draining().load(std::memory_order_relaxed)) {
        co_return answer(503, "Service Unavailable", kText, "draining\n", head);
      }
      co_return answer(200, "OK", kText, "serving\n", head);
    }
    std::string why;
    // The probe runs only when no recent response head vouches for the backend, so under steady
    // traffic /readyz opens no connection. why is filled only when the probe fails.
    if (answeredLately() || co_await backendAccepts(why)) {
      co_return answer(200, "OK", kText, "ready\n", head);
    }
    co_return answer(503, "Service Unavailable", kText, "backend not reachable: " + why + "\n",
                     head);
  }

  bool answeredLately() const {
    // Negative means that no response head has been seen. Otherwise the value must come from
    // steady_clock, as now does, or the difference means nothing.
    int64_t last = metrics.lastBackendHeadNanos();
    if (last < 0) return false;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    return now - last <= std::chrono::nanoseconds(kAnsweredLately).count();
  }

  // One TCP connection to the backend, closed at once.
  asio::awaitable<bool> backendAccepts(std::string& why) {
    // Shared with the timer's handler, which may run after this frame is gone.
    struct Probe {
      explicit Probe(asio::io_context& ioc) : resolver(ioc), socket(ioc) {}
      tcp::resolver resolver;
      tcp::socket socket;
      // Cancelling makes the pending step end with a plain "aborted" error; this flag lets the
      // message say "timed out" instead.
      bool timedOut = false;
    };
    auto probe = std::make_shared<Probe>(ioc);
    // The same two seconds cover the lookup and the connection attempts together.
    asio::steady_timer timer(ioc, kProbeTimeout);
    timer.async_wait([probe](boost::system::error_code ec) {
      if (ec) return;
      probe->timedOut = true;
      // The handler does not know which step is pending, so it stops both; on the idle one this
      // does no harm.
      probe->resolver.cancel();
      probe->socket.close(ec);
    });
    auto [rec, endpoints] =
        co_await probe->resolver.async_resolve(backend.host, backend.port, kAwait);
    if (rec) {
      timer.cancel();
      why = "lookup " + backend.host + ": " +
            (probe->timedOut ? std::string("timed out") : rec.message());
      co_return false;
    }
    // Tries the resolved addresses in turn until one accepts, so a name with an unreachable first
    // address can still be ready.
    auto [cec, ep] = co_await asio::async_connect(probe->socket, endpoints, kAwait);
    timer.cancel();
    if (cec) {
      why = "connect " + backend.host + ":" + backend.port + ": " +
            (probe->timedOut ? std::string("timed out") : cec.message());
      co_return false;
    }
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    co_return true;
  }

  const Metrics& metrics;
  Backend backend;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
};

AdminServer::AdminServer(const Metrics& metrics, Backend backend)
    : impl_(std::make_unique<Impl>(metrics, std::move(backend))) {}

AdminServer::~AdminServer() {
  // stop() makes run() return without waiting for open sessions. The join must come before impl_
  // is freed, because the thread works through a raw pointer to it.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<void> AdminServer::listen(const tcp::endpoint& at) {
  boost::system::error_code ec;
  // Reads ec by reference, so it reports the error of the step that has just failed.
  auto fail = [&](std::string_view op) {
    std::string where =
        at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    return base::Error("admin: listen tcp " + where + ":" + std::to_string(at.port()) + ": " +
                       std::string(op) + ": " + ec.message());
  };
  tcp::acceptor& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  if (ec) return fail("socket");
  // Lets a restarted process bind the port while connections of the previous one linger in
  // TIME_WAIT.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(at, ec);
  if (ec) return fail("bind");
  a.listen(64, ec);
  if (ec) return fail("listen");
  return base::Result<void>();
}

tcp::endpoint AdminServer::localEndpoint() const {
  // After binding port 0 this gives the port the system picked; on an error it is a default
  // endpoint.
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

void AdminServer::start() {
  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

}  // namespace screenproxy::admin
