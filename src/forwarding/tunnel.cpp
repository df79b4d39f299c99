#include "forwarding/tunnel.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <vector>

namespace screenproxy::forwarding {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr size_t kTunnelBuffer = 256 * 1024;
// Buffers kept per thread for the next burst; beyond that they are freed.
constexpr size_t kShelved = 4;
// Reads one direction may copy in a row before it lets the loop's other work run.
constexpr int kReadsPerTurn = 16;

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

// Both directions of one tunnel. Its state is touched only by handlers bound to the executor of
// the connection that opened it (one event loop, or a strand), so it needs no lock. A quiet
// tunnel is this object, the two streams and their two pending waits: no coroutine frame and no
// buffer.
class Tunnel final : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(asio::any_io_executor ex, std::shared_ptr<http::RawStream> client,
         std::shared_ptr<http::RawStream> backend)
      : ex_(std::move(ex)), client_(std::move(client)), backend_(std::move(backend)) {
    dirs_[0].from = client_.get();
    dirs_[0].to = backend_.get();
    dirs_[1].from = backend_.get();
    dirs_[1].to = client_.get();
  }

  void start() {
    waitReadable(0);
    waitReadable(1);
  }

 private:
  struct Direction {
    http::RawStream* from = nullptr;
    http::RawStream* to = nullptr;
    std::unique_ptr<char[]> buf;  // only while bytes are in flight
    size_t begin = 0;             // bytes [begin, end) of buf wait to be written
    size_t end = 0;
  };

  void waitReadable(int d) {
    dirs_[d].from->asyncWaitReadable(
        asio::bind_executor(ex_, [self = shared_from_this(), d](error_code ec) {
          if (self->done_) return;
          if (ec) return self->finish();
          self->pump(d);
        }));
  }

  void waitWritable(int d) {
    dirs_[d].to->asyncWaitWritable(
        asio::bind_executor(ex_, [self = shared_from_this(), d](error_code ec) {
          if (self->done_) return;
          if (ec) return self->finish();
          self->pump(d);
        }));
  }

  // Moves what has arrived until the source has nothing more (then waits again, without the
  // buffer) or the destination takes no more (then waits for it, with the bytes kept).
  void pump(int d) {
    Direction& x = dirs_[d];
    for (int reads = 0;;) {
      if (x.begin < x.end) {
        base::Result<size_t> w =
            x.to->writeNow(std::string_view(x.buf.get() + x.begin, x.end - x.begin));
        if (!w) return finish();
        x.begin += *w;
        if (x.begin < x.end) return waitWritable(d);
        x.begin = x.end = 0;
      }
      if (reads++ == kReadsPerTurn) {
        // A steady stream gives the loop's other connections their turn.
        asio::post(ex_, [self = shared_from_this(), d] {
          if (!self->done_) self->pump(d);
        });
        return;
      }
      if (!x.buf) x.buf = BufferShelf::local().take();
      std::optional<base::Result<size_t>> r =
          x.from->readNow(std::span(x.buf.get(), kTunnelBuffer));
      if (!r) {
        BufferShelf::local().give(std::move(x.buf));
        return waitReadable(d);
      }
      if (!r->ok() || **r == 0) return finish();
      x.end = **r;
    }
  }

  // The first direction to end closes the client connection, then the backend connection; the
  // waits still pending then fail and let go of the tunnel.
  void finish() {
    if (done_) return;
    done_ = true;
    client_->close();
    backend_->close();
    for (Direction& x : dirs_) BufferShelf::local().give(std::move(x.buf));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<http::RawStream> client_;
  std::shared_ptr<http::RawStream> backend_;
  Direction dirs_[2];
  bool done_ = false;
};

}  // namespace

asio::awaitable<void> startTunnel(std::shared_ptr<http::RawStream> client,
                                  std::shared_ptr<http::RawStream> backend) {
  auto ex = co_await asio::this_coro::executor;
  std::make_shared<Tunnel>(std::move(ex), std::move(client), std::move(backend))->start();
}

}  // namespace screenproxy::forwarding
