// The cost of forwardRequest and the client transport per request, without the client side: an
// in-process keep-alive backend on loopback answers every request with a two-byte body, and the
// forwarder relays into a writer that only counts. Run sequentially (one client) and with 50
// clients on their own strands, on a two-thread io_context as in production.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/forwarder.h"
#include "forwarding/transport/transport.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace screenproxy;

// None of these coroutines suspends, so relaying a response into this writer adds no waiting on a
// client to the measured time.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return header_; }
  asio::awaitable<base::Result<void>> writeHeader(int s) override {
    status = s;
    co_return base::Result<void>();
  }
  asio::awaitable<base::Result<size_t>> write(std::string_view d) override {
    bytes += d.size();
    co_return d.size();
  }
  asio::awaitable<base::Result<void>> flush() override { co_return base::Result<void>(); }
  asio::awaitable<base::Result<std::unique_ptr<http::HijackedConnection>>> hijack() override {
    co_return base::Error("no");
  }
  // Stays 0 until writeHeader runs, so the check in client() also catches a forward that returned
  // without producing any response.
  int status = 0;
  size_t bytes = 0;

 private:
  http::HeaderMap header_;
};

// Reads requests (bodiless) and answers each with a small response; a browser-like head.
asio::awaitable<void> serveConnection(tcp::socket s) {
  // The connection stays open, so the reader finds the end of a response only by Content-Length,
  // which must match the two bytes of "ok".
  static const std::string kResponse =
      "HTTP/1.1 200 OK\r\nServer: bench\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
  std::string buf(16384, '\0');
  size_t have = 0;
  auto tok = asio::as_tuple(asio::use_awaitable);
  while (true) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), tok);
    if (ec) co_return;
    have += n;
    size_t pos;
    std::string out;
    // One read may bring part of a head or several heads; each complete one gets its own response,
    // and an incomplete tail stays in buf for the next read.
    while ((pos = std::string_view(buf.data(), have).find("\r\n\r\n")) != std::string_view::npos) {
      out += kResponse;
      // Source and destination can overlap, hence memmove. With have = 300 and pos = 196, the 100
      // bytes from offset 200 move to the front and have becomes 100.
      std::memmove(buf.data(), buf.data() + pos + 4, have - pos - 4);
      have -= pos + 4;
    }
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), tok);
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& a) {
  while (true) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Keeps Nagle's algorithm from delaying the small responses, which would distort the latency.
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(a.get_executor(), serveConnection(std::move(s)), asio::detached);
  }
}

// Member order matters: ctx comes first so that it outlives the acceptor, and transport precedes
// the forwarder that is given its address.
struct Rig {
  asio::io_context ctx{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      ctx.get_executor()};
  // Port 0 lets the system pick a free port, which the constructor reads back for the target URL.
  tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads;
  forwarding::transport::Transport transport;
  std::optional<forwarding::Forwarder> forwarder;

  Rig() {
    asio::co_spawn(asio::make_strand(ctx), acceptLoop(acceptor), asio::detached);
    http::Url u;
    u.scheme = "http";
    u.host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    forwarder.emplace(u, &transport);
    // Nothing spawned on ctx runs until these threads start, so they come last, once the forwarder
    // exists.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Rig() {
    // The guard still counts as work here, so without stop() the run() calls would not return and
    // the joins would hang.
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  static http::Request request() {
    http::Request r;
    r.method = "GET";
    r.url.path = "/index.html";
    r.url.rawQuery = "q=benign&page=2";
    r.host = "localhost:9000";
    r.remoteAddr = "127.0.0.1:40000";
    r.header.add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) bench");
    r.header.add("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
    r.header.add("Accept-Language", "en-US,en;q=0.5");
    r.header.add("Accept-Encoding", "gzip, deflate");
    r.header.add("Connection", "keep-alive");
    return r;
  }

  // One client making n requests one after another.
  asio::awaitable<void> client(int n) {
    for (int i = 0; i < n; ++i) {
      auto req = request();
      CountingWriter w;
      co_await forwarder->forwardRequest(w, req);
      // The exception ends this client and comes out of f.get() in run().
      if (w.status != 200) throw std::runtime_error("status " + std::to_string(w.status));
    }
  }

  // Blocks the calling thread until each client has finished; a client's requests stay sequential,
  // while different clients can run in parallel on the two threads.
  void run(int clients, int perClient) {
    std::vector<std::future<void>> fs;
    for (int c = 0; c < clients; ++c) {
      fs.push_back(asio::co_spawn(asio::make_strand(ctx), client(perClient), asio::use_future));
    }
    for (auto& f : fs) f.get();
  }
};

void BM_ForwardGet(benchmark::State& state) {
  // Built once, before the timed loop, and shared by both argument values, so the transport's
  // state carries over; that is why connections are counted from opened0.
  static Rig rig;
  int clients = static_cast<int>(state.range(0));
  // Keeps the total equal for both arguments: 1 client makes 2000 requests, 50 clients make 40
  // each.
  int perClient = 2000 / clients;
  uint64_t opened0 = rig.transport.stats().connectionsOpened;
  for (auto _ : state) rig.run(clients, perClient);
  state.SetItemsProcessed(state.iterations() * clients * perClient);
  state.counters["conns_opened"] =
      static_cast<double>(rig.transport.stats().connectionsOpened - opened0);
}
// The calling thread mostly waits on futures, so its CPU time would say little about the cost;
// wall time is used instead.
BENCHMARK(BM_ForwardGet)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
