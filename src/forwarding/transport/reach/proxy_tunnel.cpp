// A CONNECT tunnel through an http or https proxy (proxy_tunnel.h).
// Tested in tests/unit/forwarding/transport/reach/proxy_tunnel_test.cpp.
#include "forwarding/transport/reach/proxy_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An answer head longer than this is not a proxy's answer to CONNECT.
constexpr size_t kMaxAnswer = 64 * 1024;

// A colon in the host can only mean an IPv6 address here, so it gets brackets: "::1" and "443"
// give "[::1]:443", while "example.com" gives "example.com:443".
std::string authority(std::string_view host, std::string_view port) {
  bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
}

}  // namespace

std::string connectRequest(std::string_view host, std::string_view port,
                           std::string_view authorization) {
  std::string target = authority(host, port);
  std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!authorization.empty()) r += "Proxy-Authorization: " + std::string(authorization) + "\r\n";
  r += "\r\n";
  return r;
}

// Reads fixed positions of the status line: the version fills bytes 0 to 7, a space is at 8, the
// code at 9 to 11. "HTTP/1.1 407 Denied" gives 407 and "Denied"; "HTTP/1.1 200" without a reason
// is accepted too.
std::optional<ConnectAnswer> readConnectAnswer(std::string_view head) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, eol);
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  std::string_view code = line.substr(9, 3);
  ConnectAnswer a;
  auto [end, err] = std::from_chars(code.data(), code.data() + 3, a.status);
  // All three characters must be digits of the number: "20x" stops early, and "-20" or "099" falls
  // below 100.
  if (err != std::errc() || end != code.data() + 3 || a.status < 100) return std::nullopt;
  if (line.size() > 12) {
    if (line[12] != ' ') return std::nullopt;
    a.reason = std::string(line.substr(13));
  }
  return a;
}

// Writes the request, collects the answer head and judges its status, with one timer over all of
// it. The texts are copied into locals before the first suspension, but stream is used throughout
// and must outlive the coroutine. On failure the stream must not be reused as a tunnel, since part
// of an answer may have been read.
asio::awaitable<base::Result<void>> openTunnel(ByteStream& stream, std::string_view host,
                                               std::string_view port,
                                               std::string_view authorization,
                                               std::string_view shownProxy,
                                               std::chrono::steady_clock::duration limit) {
  const std::string who = "proxyconnect: proxy " + std::string(shownProxy);
  const std::string target = authority(host, port);
  // Shared with the timer's handler, which may still run after this coroutine has finished and its
  // locals are gone.
  struct Watch {
    ByteStream* stream;
    bool running = true;
    bool timedOut = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&stream});
  asio::steady_timer timer(stream.executor(), limit);
  timer.async_wait([watch](error_code tec) {
    // cancel() cannot recall a handler that is already queued with success, so running is checked
    // before the stream pointer is touched.
    if (tec || !watch->running) return;
    watch->timedOut = true;
    // Closing the socket makes the pending read or write complete with an error, which brings the
    // coroutine back; timedOut then tells it the real cause.
    watch->stream->tcp().close();
  });
  auto stop = [&] {
    watch->running = false;
    timer.cancel();
  };
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::string request = connectRequest(host, port, authorization);
  auto [wec, written] = co_await stream.asyncWrite(asio::buffer(request), tok);
  if (wec) {
    stop();
    // The timeout is tested first, because wec would only report the operation cut off by the
    // timer's close.
    if (watch->timedOut) co_return base::Error(who + ": tunnel to " + target + ": i/o timeout");
    co_return base::Error(who + ": tunnel to " + target + ": write: " + wec.message(), wec);
  }
  // The answer is read in pieces that never reach past the earliest place its head may end, so
  // that nothing of what follows it (the backend's TLS) is taken with it: a few dozen small
  // reads, once per tunnel.
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so the head can pass the limit by at most one read of four bytes.
    if (head.size() > kMaxAnswer) {
      stop();
      co_return base::Error(who + ": tunnel to " + target + ": answer head too long");
    }
    size_t want = 4;
    // Finds the longest end of head that begins the "\r\n\r\n" mark and asks only for what is
    // missing. For "HTTP/1.1 200 OK\r\n\r\n" arriving promptly, the reads are 4, 4, 4, 4 and then
    // 3 bytes, as the fourth ends in "\r". The longest must be tried first: after "\r\n\r", a
    // match on the last "\r" alone would ask for 3 bytes where 1 is left.
    for (size_t k = 3; k >= 1; --k) {
      if (head.size() >= k &&
          std::string_view("\r\n\r\n", k) == std::string_view(head).substr(head.size() - k)) {
        want = 4 - k;
        break;
      }
    }
    error_code rec;
    // Takes bytes that are already there without suspending, and waits only when there are none.
    size_t n = stream.readArrived(asio::buffer(buf, want), rec);
    if (base::nothingArrived(rec)) {
      auto [ec2, n2] = co_await stream.asyncReadSome(base::inputBuffer(buf, want), tok);
      rec = ec2;
      n = n2;
    }
    if (rec) {
      stop();
      if (watch->timedOut) co_return base::Error(who + ": tunnel to " + target + ": i/o timeout");
      if (rec == asio::error::eof) {
        co_return base::Error(who + ": tunnel to " + target +
                              ": the proxy closed the connection before answering");
      }
      co_return base::Error(who + ": tunnel to " + target + ": read: " + rec.message(), rec);
    }
    head.append(buf, n);
  }
  stop();
  auto answer = readConnectAnswer(head);
  if (!answer) {
    co_return base::Error(who + ": tunnel to " + target + ": malformed answer");
  }
  // Interim 1xx answers count as a refusal as well; no second head is read.
  if (answer->status < 200 || answer->status > 299) {
    std::string status = std::to_string(answer->status);
    if (!answer->reason.empty()) status += " " + answer->reason;
    co_return base::Error(who + " refused the tunnel to " + target + ": " + status);
  }
  co_return base::Result<void>();
}

}  // namespace screenproxy::forwarding::transport
