// Fuzzes the HTTP/2 client with what a backend sends: the transport speaks HTTP/2 without
// negotiation to a backend on loopback that answers every connection with the input's bytes
// (behind an empty SETTINGS frame, the preface a backend owes) and then closes its side. One to
// three exchanges share the connection; each reads its response body to the end and finishes it.
// First input byte: bits 0-1 the number of exchanges (1 + value % 3), bit 2 the first one a POST
// with a captured body (sent again when the backend refuses it), bit 3 every request names
// its own Accept-Encoding (no gzip inflating), bit 4 the second one a HEAD.
// Beyond not crashing (AddressSanitizer, UBSan): every exchange ends once the backend has closed,
// whatever it sent before; one that does not is a hang, and the target aborts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/transport/transport.h"
#include "screening/body_capture.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using screenproxy::forwarding::transport::InformationalHook;
using screenproxy::forwarding::transport::Transport;
namespace http = screenproxy::http;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

class Hook final : public InformationalHook {
 public:
  asio::awaitable<void> informational(int, const http::HeaderMap&) override { co_return; }
};

struct World {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port = acceptor.local_endpoint().port();
};

World& world() {
  static World* w = new World();
  return *w;
}

// Backend connections not yet closed by the transport.
int openBackendConnections = 0;

// Answers each connection with the bytes, then closes its sending side and reads until the
// transport closes.
asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<const std::string> bytes) {
  ++openBackendConnections;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(*bytes), kTok);
  (void)wn;
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16 * 1024];
  while (!wec) {
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(sink), kTok);
    (void)rn;
    if (rec) break;
  }
  --openBackendConnections;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<const std::string> bytes) {
  World& w = world();
  while (true) {
    auto [ec, s] = co_await w.acceptor.async_accept(kTok);
    if (ec) co_return;
    asio::co_spawn(w.ioc, serve(std::move(s), bytes), asio::detached);
  }
}

// With H2_RESPONSE_FUZZ_VERBOSE set, each exchange's outcome goes to standard error (to see what
// a seed reaches).
const bool kVerbose = std::getenv("H2_RESPONSE_FUZZ_VERBOSE") != nullptr;

asio::awaitable<void> exchange(Transport& t, http::Request& req, int& left) {
  Hook hook;
  auto r = co_await t.roundTrip(req, &hook);
  std::string outcome;
  if (r.ok()) {
    outcome = std::to_string(r->status) + " body ";
    std::vector<char> buf(4096);
    size_t got = 0;
    while (true) {
      auto n = co_await r->body->read(buf);
      if (!n.ok()) {
        outcome += "failed after " + std::to_string(got) + " bytes: " + n.error().message;
        break;
      }
      if (*n == 0) {
        outcome += std::to_string(got) + " bytes";
        break;
      }
      got += *n;
    }
    co_await r->body->finish();
    if (r->upgraded) r->upgraded->close();
  } else {
    outcome = "failed: " + r.error().message;
  }
  if (kVerbose)
    std::fprintf(stderr, "%s %s: %s\n", req.method.c_str(), req.url.path.c_str(), outcome.c_str());
  if (--left == 0) world().ioc.stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  const uint8_t mode = data[0];
  // The backend's preface (an empty SETTINGS frame), then the input.
  static const char kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  auto bytes = std::make_shared<std::string>(kSettings, sizeof kSettings);
  bytes->append(reinterpret_cast<const char*>(data + 1), size - 1);

  Transport::Settings settings;
  settings.h2PriorKnowledge = true;
  settings.connectTimeout = std::chrono::seconds(5);
  auto transport = std::make_unique<Transport>(settings);

  const int count = 1 + (mode & 3) % 3;
  std::vector<http::Request> reqs(count);
  for (int i = 0; i < count; ++i) {
    http::Request& r = reqs[i];
    r.method = i == 1 && (mode & 16) ? "HEAD" : "GET";
    r.url.scheme = "http";
    r.url.host = "127.0.0.1:" + std::to_string(w.port);
    r.url.path = "/r" + std::to_string(i);
    r.host = "backend.test";
    if (i == 0 && (mode & 4)) {
      r.method = "POST";
      // As the screening leaves a captured body: lent straight into DATA frames, and reopened
      // when the request goes out again.
      r.body = screenproxy::screening::makeCapturedBody(
          screenproxy::screening::capturedBytesInMemory(std::string(100, 'b')));
      r.contentLength = 100;
    } else {
      r.contentLength = 0;
    }
    if (mode & 8) r.header.add("Accept-Encoding", "identity");
  }

  asio::co_spawn(w.ioc, acceptLoop(bytes), asio::detached);
  int left = count;
  for (auto& r : reqs) asio::co_spawn(w.ioc, exchange(*transport, r, left), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    w.ioc.run_for(std::chrono::milliseconds(100));
    if (w.ioc.stopped()) w.ioc.restart();
  }
  if (left > 0) {
    std::fprintf(stderr,
                 "h2_response_fuzz: %d exchange(s) still waiting after 10 s (the backend closes "
                 "once it has sent the input)\n",
                 left);
    std::abort();
  }
  // Ends the accept loop; every connection the transport opened must be closed by it soon after
  // (the backend has closed its side of each), or the transport leaks it.
  w.acceptor.cancel();
  transport->closeIdleConnections();
  transport.reset();
  w.ioc.restart();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (openBackendConnections > 0 && std::chrono::steady_clock::now() < deadline) {
    w.ioc.run_for(std::chrono::milliseconds(1));
    if (w.ioc.stopped()) w.ioc.restart();
  }
  w.ioc.poll();
  w.ioc.restart();
  if (openBackendConnections > 0) {
    std::fprintf(stderr,
                 "h2_response_fuzz: %d backend connection(s) still open 2 s after the "
                 "exchanges ended\n",
                 openBackendConnections);
    std::abort();
  }
  return 0;
}
