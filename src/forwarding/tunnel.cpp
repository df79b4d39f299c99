#include "forwarding/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <vector>

namespace screenproxy::forwarding {

namespace asio = boost::asio;

namespace {

constexpr size_t kTunnelBuffer = 64 * 1024;
// Buffers kept per thread for the next burst; beyond that they are freed.
constexpr size_t kShelved = 8;

// Copy buffers of the tunnels of one event loop: taken when bytes arrive, given back when the
// source has nothing more for the moment.
class BufferShelf {
 public:
  static BufferShelf& local() {
    thread_local BufferShelf shelf;
    return shelf;
  }
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kTunnelBuffer);
    std::unique_ptr<char[]> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    if (b && free_.size() < kShelved) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

// The one outcome the tunnel waits for; the second copy task's ends unread.
struct Completion {
  explicit Completion(const asio::any_io_executor& ex) : signal(ex) {}
  asio::steady_timer signal;
  bool done = false;
  void complete() {
    if (done) return;
    done = true;
    signal.cancel();
  }
};

asio::awaitable<void> copy(std::shared_ptr<http::RawStream> from, std::shared_ptr<http::RawStream> to,
                           std::shared_ptr<Completion> completion) {
  while (!completion->done) {
    auto ready = co_await from->waitReadable();
    if (!ready) break;
    // A buffer only while there is something to move. Each task runs on its tunnel's loop, so the
    // buffer goes back to the shelf of the thread it came from.
    std::unique_ptr<char[]> buf = BufferShelf::local().take();
    const std::span<char> span(buf.get(), kTunnelBuffer);
    bool ended = false;
    while (true) {
      std::optional<base::Result<size_t>> r = from->readNow(span);
      if (!r) break;  // nothing more for now: wait again without the buffer
      if (!r->ok() || **r == 0) {
        ended = true;
        break;
      }
      auto w = co_await to->writeAll(std::string_view(span.data(), **r));
      if (!w) {
        ended = true;
        break;
      }
    }
    BufferShelf::local().give(std::move(buf));
    if (ended) break;
  }
  completion->complete();
}

}  // namespace

asio::awaitable<void> runTunnel(std::shared_ptr<http::RawStream> client,
                                std::shared_ptr<http::RawStream> backend) {
  auto ex = co_await asio::this_coro::executor;
  auto completion = std::make_shared<Completion>(ex);
  completion->signal.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, copy(client, backend, completion), asio::detached);
  asio::co_spawn(ex, copy(backend, client, completion), asio::detached);
  while (!completion->done) {
    (void)co_await completion->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace screenproxy::forwarding
