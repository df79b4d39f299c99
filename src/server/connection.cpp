// One client connection: reads request heads, hands each request to the handler, completes its
// response and goes on with the next request, until the client closes or a response requires the
// connection to close. All of it runs on the connection's event loop, one thread.
#include <execinfo.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/read_buffer.h"
#include "base/socket_input.h"
#include "http/status.h"
#include "http/url.h"
#include "server/chunked_body_decoder.h"
#include "server/http_server.h"
#include "server/refusal.h"
#include "server/request_head_reader.h"
#include "server/request_rules.h"
#include "server/server_response_writer.h"

namespace screenproxy::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Room a read of the socket gets at least.
constexpr size_t kMinRead = 16 * 1024;
// Unread request body bytes the server drains itself so that the connection can serve the next
// request; with more left over, the connection is closed instead.
constexpr uint64_t kMaxDrain = 256 * 1024;
// How long a connection closed with request bytes possibly still coming reads and drops them
// before it closes (see lingerAndClose).
constexpr std::chrono::milliseconds kLinger{500};
std::string formatRemote(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string callTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    out.append(names[i]).push_back('\n');
    if (out.size() >= 65536) break;
  }
  ::free(names);
  if (out.size() > 65536) out.resize(65536);
  return out;
}

// The buffers lent to each request's response writer, kept per thread (a connection lives on one
// loop): a waiting connection holds none.
std::vector<std::string>& spareAnswerBuffers() {
  thread_local std::vector<std::string> spares;
  return spares;
}
std::string takeAnswerBuffer() {
  auto& spares = spareAnswerBuffers();
  if (spares.empty()) return std::string();
  std::string b = std::move(spares.back());
  spares.pop_back();
  return b;
}
void giveAnswerBuffer(std::string b) {
  auto& spares = spareAnswerBuffers();
  if (b.capacity() > sizeof(std::string) && spares.size() < 64) spares.push_back(std::move(b));
}

class Connection;

// The request body as the client sends it, de-chunked, read through the connection's buffer.
class SocketBody final : public http::Body {
 public:
  explicit SocketBody(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    if (closed_) co_return Error("http: invalid Read on closed Body");
    co_return co_await readFromSocket(buf);
  }
  std::optional<Result<size_t>> readNow(std::span<char> buf) override;
  // Reads on even after close(): the server drains what a handler left unread.
  asio::awaitable<Result<size_t>> readFromSocket(std::span<char> buf);
  // The body of a head read by the direct scan: its declared length, straight from the buffer.
  asio::awaitable<Result<size_t>> readDeclared(std::span<char> buf);
  // Of such a body: the bytes the buffer holds already, or the end; nothing when it must read.
  std::optional<size_t> takeDeclared(std::span<char> buf);
  // After a read of the socket for the body: true, with the failure recorded, when the read
  // failed or the client stopped sending before the end of the body.
  bool inputEnded(Result<size_t>& r);
  // Also ends a read that waits for the client: see the definition.
  void close() override;
  bool finished() const { return done_; }
  bool busy() const { return busy_; }
  bool failed() const { return failed_.has_value(); }
  // Closed by the handler (the transport's writer stopped) before all of it was read.
  bool closedEarly() const;
  // The bytes of a declared length not yet read; nothing for a chunked body.
  std::optional<uint64_t> declaredLeft() const;

 private:
  std::shared_ptr<Connection> conn_;
  bool closed_ = false;
  bool done_ = false;
  bool busy_ = false;
  std::optional<Error> failed_;
};

class RawConnection;

class Connection final : public std::enable_shared_from_this<Connection>,
                         public ClientOutput,
                         public DrainableConnection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
             std::shared_ptr<ClientCount> clients, LoopConnections* loopConnections,
             http::RequestObserver* observer)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        clients_(std::move(clients)),
        loopConnections_(loopConnections),
        observer_(observer) {
    clients_->open.fetch_add(1);
  }
  // The connection is counted as open until its last operation has let go of it (on its loop).
  ~Connection() override {
    if (listed_) loopConnections_->remove(this);
    if (clients_->open.fetch_sub(1) == 1 && clients_->onNone) clients_->onNone();
    clients_->checkDrained();
  }

  // Waits for the first request (see waitIdle). On the connection's loop.
  void start();
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // DrainableConnection
  void stopTakingRequests() override;
  void closeNow() override;

 private:
  // Serves requests while bytes are buffered; when nothing is, it ends and leaves the wait to
  // waitIdle. Spawned each time a waiting connection's bytes arrive.
  asio::awaitable<void> run();
  void spawnRun();
  // The wait of a connection with nothing buffered, without a coroutine and without a read
  // buffer: a read whose buffer is taken when bytes arrive, and whose completion spawns run().
  // A background read still under way from the last request is this wait.
  void waitIdle();
  void idleReadDone(boost::system::error_code ec, size_t n);

 public:
  // ClientOutput
  asio::awaitable<Result<void>> writeAll(std::span<const asio::const_buffer> buffers) override;
  Result<size_t> writeNow(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<Result<std::unique_ptr<http::HijackedConnection>>> hijack() override;

 private:
  friend class SocketBody;

  enum class HeadOutcome { kRequest, kClosed, kAnswered };

  asio::awaitable<HeadOutcome> readHead();
  asio::awaitable<Result<size_t>> readMore();
  // Makes room at the end of the buffer for a read (taking a block when none is held) and
  // returns it.
  asio::mutable_buffer readSpace();
  // Before a wait: the buffer keeps only the bytes not yet consumed, in the least memory.
  void parkBuffer();
  // A read of the socket that takes the buffer only when bytes are there (see readSpace and
  // parkBuffer), so that a waiting connection holds none.
  base::LazyInput lazyRead() {
    return base::lazyInput(
        this, [](void* c) { return static_cast<Connection*>(c)->readSpace(); },
        [](void* c) { static_cast<Connection*>(c)->parkBuffer(); });
  }
  // Writes the server's own answer for the reason (the connection closes after it).
  asio::awaitable<void> answerRefusal(Refusal reason, bool http11);
  asio::awaitable<void> serveRequest(bool& keepGoing);
  // Completes the request's record and hands it to the observer.
  void reportRequest(http::RequestRecord& record, const http::Request* req, int status);
  asio::awaitable<void> discardBody(SocketBody& body, uint64_t limit, bool& finished);

  // Background read while the handler runs, so that a client that goes away cancels its request.
  // When the handler is done, a background read still under way is not cancelled: it becomes the
  // read of the next request (readMore waits for it), which saves a cancellation and a read.
  void startBackgroundRead();
  asio::awaitable<void> waitBackgroundRead();
  asio::awaitable<void> stopBackgroundRead();

  // Ends the body read that waits on the socket (the only operation pending there while a
  // request's body is being read: the background read starts after the body).
  void cancelBodyRead() {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }

  // Closes a connection whose client may still be sending: see the definition.
  asio::awaitable<void> lingerAndClose();

  // The server drains: no further request is taken.
  bool draining() const { return clients_->draining.load(std::memory_order_relaxed); }
  // Bytes of the client have arrived that nobody has read yet: the start of a request.
  bool requestArriving() {
    boost::system::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  void closeSocket() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<ClientCount> clients_;
  LoopConnections* loopConnections_;
  bool listed_ = false;  // in loopConnections_ (from start() on)
  http::RequestObserver* observer_;
  // Bytes of the current request taken from the buffer, and bytes written to the client, for
  // the observer's record.
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
  bool serving_ = false;  // run() is under way
  bool closing_ = false;  // run() has ended and closes the connection
  // The drain closed the socket: a read that completes now serves nothing.
  bool drainClosed_ = false;
  std::string remote_;
  // Held only while it holds bytes or the connection reads (see base/read_buffer.h).
  base::ReadBuffer buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool peerClosed_ = false;
  // The connection ends with request bytes possibly unread: close it with lingerAndClose().
  bool lingerOnClose_ = false;

  // The reader of the current request's head, which lives in serveRequest's frame: a waiting
  // connection does not carry it. Null between requests.
  RequestHeadReader* head_ = nullptr;
  // The current head was read by the direct scan: the body (of declared length, if any) is read
  // here, fastBodyLeft_ bytes more. Otherwise the head's parser reads the body.
  bool fastHead_ = false;
  uint64_t fastBodyLeft_ = 0;
  std::optional<ChunkedBodyDecoder> chunks_;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  ServerResponseWriter* writer_ = nullptr;
  std::shared_ptr<http::Cancellation> cancellation_;

  bool handlerRunning_ = false;  // the background read belongs to the handler's time only
  bool watchClient_ = false;     // somebody waits on the request's cancellation
  bool bodyPending_ = false;     // the request body has not been read to its end yet
  bool bgActive_ = false;
  bool hijacked_ = false;  // the socket belongs to the handler that took it over
  std::optional<boost::system::error_code> bgError_;  // the background read failed with it
  // The coroutine waiting for the background read to end. Boost 1.81's any_completion_handler
  // must not be move-assigned (see the transport): it is only ever constructed.
  std::optional<asio::any_completion_handler<void()>> bgWaiter_;
};

// The raw connection after a take-over: bytes already buffered come first. It owns the socket
// from then on, so that nothing else of the connection stays in memory while a tunnel lasts, and
// a tunnel that waits for readability before it reads holds no buffer while the peer is quiet.
class RawConnection final : public http::HijackedConnection, public DrainableConnection {
 public:
  // On the connection's loop; counted as a tunnel while it lives.
  RawConnection(tcp::socket socket, std::string leftover, std::shared_ptr<ClientCount> clients,
                LoopConnections* loopConnections)
      : socket_(std::move(socket)),
        leftover_(std::move(leftover)),
        clients_(std::move(clients)),
        loopConnections_(loopConnections) {
    clients_->tunnels.fetch_add(1);
    loopConnections_->add(this);
  }
  ~RawConnection() override {
    close();
    loopConnections_->remove(this);
    clients_->tunnels.fetch_sub(1);
    clients_->checkDrained();
  }

  // DrainableConnection: a tunnel carries no requests; it lasts until one side ends it or the
  // drain's deadline closes it.
  void stopTakingRequests() override {}
  void closeNow() override { close(); }

  void asyncWaitReadable(WaitHandler done) override {
    if (!leftover_.empty()) {
      asio::post(socket_.get_executor(), [done = std::move(done)]() mutable {
        std::move(done)(boost::system::error_code());
      });
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, std::move(done));
  }
  std::optional<Result<size_t>> readNow(std::span<char> buf) override {
    if (!leftover_.empty()) {
      size_t n = leftover_.copy(buf.data(), buf.size());
      leftover_.erase(0, n);
      if (leftover_.empty()) std::string().swap(leftover_);
      return n;
    }
    boost::system::error_code ec;
    size_t n = base::readArrived(socket_, asio::buffer(buf.data(), buf.size()), ec);
    if (base::nothingArrived(ec)) return std::nullopt;
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return Error(ec.message(), ec);
    return n;
  }
  Result<size_t> writeNow(std::string_view data) override {
    boost::system::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    size_t n = ec ? 0 : socket_.write_some(asio::buffer(data), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
    if (ec) return Error(ec.message(), ec);
    return n;
  }
  void asyncWaitWritable(WaitHandler done) override {
    socket_.async_wait(tcp::socket::wait_write, std::move(done));
  }
  asio::awaitable<Result<void>> write(std::string_view data) override {
    out_.append(data);
    if (out_.size() >= 32 * 1024) co_return co_await flush();
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> flush() override {
    if (out_.empty()) co_return Result<void>();
    std::string out;
    out.swap(out_);  // nothing is kept once it has gone out
    Result<size_t> now = writeNow(out);
    if (!now) co_return now.takeError();
    if (*now < out.size()) {
      auto [ec, n] = co_await asio::async_write(
          socket_, asio::buffer(out.data() + *now, out.size() - *now), kAwait);
      if (ec) co_return Error(ec.message(), ec);
    }
    co_return Result<void>();
  }
  void close() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
  std::string leftover_;
  std::string out_;
  std::shared_ptr<ClientCount> clients_;
  LoopConnections* loopConnections_;
};

asio::mutable_buffer Connection::readSpace() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buf_.size() - end_ < kMinRead) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  buf_.prepare(end_, kMinRead);
  return asio::buffer(buf_.data() + end_, buf_.size() - end_);
}

void Connection::parkBuffer() {
  if (begin_ > 0 && begin_ < end_) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
  }
  end_ -= begin_;
  begin_ = 0;
  buf_.park(end_);
}

asio::awaitable<Result<size_t>> Connection::readMore() {
  if (bgActive_) {
    size_t before = end_;
    // waitBackgroundRead(), without a coroutine of its own.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { bgWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
    if (bgError_) {
      boost::system::error_code ec = *bgError_;
      bgError_.reset();
      co_return Error(ec.message(), ec);
    }
    if (end_ > before) co_return end_ - before;
  }
  if (peerClosed_) co_return size_t{0};
  // The rest of a head or a body: what has arrived is taken first (see base/socket_input.h).
  asio::mutable_buffer space = readSpace();
  boost::system::error_code ec;
  size_t n = base::readArrived(socket_, space, ec);
  if (base::nothingArrived(ec)) {
    // Nothing yet: the wait holds no more than the bytes buffered.
    parkBuffer();
    auto [ec2, n2] = co_await base::asyncReadLazily(socket_, lazyRead(), kAwait);
    ec = ec2;
    n = n2;
  }
  if (ec == asio::error::eof) {
    peerClosed_ = true;
    co_return size_t{0};
  }
  if (ec) co_return Error(ec.message(), ec);
  end_ += n;
  co_return n;
}

Result<size_t> Connection::writeNow(std::span<const asio::const_buffer> buffers) {
  // Most answers fit the socket's send buffer: they are written here at once, without an
  // asynchronous operation and its trip through the scheduler. The socket keeps the mode.
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  size_t sent = ec ? 0 : socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
  if (ec) return Error(ec.message(), ec);
  bytesOut_ += sent;
  return sent;
}

asio::awaitable<Result<void>> Connection::writeAll(std::span<const asio::const_buffer> buffers) {
  Result<size_t> now = writeNow(buffers);
  if (!now) co_return now.takeError();
  size_t sent = *now;
  // The rest, once the socket takes more.
  std::vector<asio::const_buffer> rest;
  for (const asio::const_buffer& b : buffers) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest.push_back(b + sent);
    sent = 0;
  }
  if (rest.empty()) co_return Result<void>();
  auto [wec, n] = co_await asio::async_write(socket_, rest, kAwait);
  bytesOut_ += n;
  if (wec) co_return Error(wec.message(), wec);
  co_return Result<void>();
}

asio::awaitable<Result<std::unique_ptr<http::HijackedConnection>>> Connection::hijack() {
  co_await stopBackgroundRead();
  hijacked_ = true;
  std::string leftover(buf_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  // The new owner reads the socket itself: a tunnel that waits for a quiet peer keeps no buffer.
  buf_.release();
  co_return std::unique_ptr<http::HijackedConnection>(std::make_unique<RawConnection>(
      std::move(socket_), std::move(leftover), clients_, loopConnections_));
}

void Connection::startBackgroundRead() {
  // With a pipelined request already buffered the client is evidently still there; its next
  // request is read when this one is done.
  if (!handlerRunning_ || !watchClient_ || bodyPending_ || bgActive_ || peerClosed_ || hijacked_ ||
      begin_ < end_) {
    return;
  }
  bgActive_ = true;
  // Only bytes that follow the current request can arrive here (a pipelined request, or the next
  // one); they are kept for the next head. End of stream or an error means the client has gone.
  // Nothing is buffered (see above) and the request's head and body are done with: the read
  // starts at the front. The buffer goes back to the loop's free list while the read waits, and
  // is taken again when bytes arrive.
  begin_ = end_ = 0;
  buf_.release();
  base::asyncReadLazily(
      socket_, lazyRead(), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->bgActive_ = false;
        if (!ec) {
          self->end_ += n;
        } else if (ec != asio::error::operation_aborted) {
          if (ec == asio::error::eof) {
            self->peerClosed_ = true;
          } else {
            self->bgError_ = ec;
          }
          if (self->cancellation_) self->cancellation_->fire();
        }
        if (self->bgWaiter_) {
          asio::any_completion_handler<void()> waiter(std::move(*self->bgWaiter_));
          self->bgWaiter_.reset();
          std::move(waiter)();
        } else if (!self->serving_) {
          // The request was done with and the connection waited on this read: its bytes are
          // the next request's (unless the drain has closed the connection meanwhile).
          if (!ec && !self->drainClosed_) {
            self->spawnRun();
          } else {
            self->closeSocket();
          }
        }
      });
}

asio::awaitable<void> Connection::waitBackgroundRead() {
  if (!bgActive_) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { bgWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<void> Connection::stopBackgroundRead() {
  if (!bgActive_) co_return;
  boost::system::error_code ec;
  socket_.cancel(ec);
  co_await waitBackgroundRead();
}

asio::awaitable<void> Connection::answerRefusal(Refusal reason, bool http11) {
  const RefusalAnswer& a = refusalAnswer(reason);
  std::string out;
  if (reason == Refusal::kUnknownExpectation) {
    out = http::statusLine(1, http11 ? 1 : 0, a.status);
    out.append("\r\nConnection: close\r\nContent-Length: 0\r\nDate: ")
        .append(httpDate())
        .append("\r\n\r\n");
  } else {
    out = http::statusLine(1, 1, a.status);
    out.append(
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: ");
    out.append(std::to_string(a.body.size())).append("\r\n\r\n").append(a.body);
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kAwait);
  bytesOut_ += n;
}

asio::awaitable<Connection::HeadOutcome> Connection::readHead() {
  head_->start();
  fastHead_ = false;
  chunks_.reset();
  for (;;) {
    size_t used = 0;
    ReadStatus st = head_->feed(std::string_view(buf_.data() + begin_, end_ - begin_), used);
    begin_ += used;
    bytesIn_ += used;
    if (st == ReadStatus::done) break;
    if (st == ReadStatus::refused) {
      // The client may still be sending the rest of a head too large to take.
      if (head_->refusal() == Refusal::kHeadTooLarge) lingerOnClose_ = true;
      co_await answerRefusal(head_->refusal(), true);
      co_return HeadOutcome::kAnswered;
    }
    // The rest of the head (or, after empty lines only, its start): what has arrived is taken
    // first.
    auto r = co_await readMore();
    // A head cut short by the client: nothing to answer.
    if (!r || *r == 0) co_return HeadOutcome::kClosed;
  }
  // The scanned method and target are views of the buffer: serveRequest copies them before
  // anything reads into it again.
  if (head_->scanned()) {
    fastHead_ = true;
    fastBodyLeft_ = head_->plain().contentLength.value_or(0);
  } else {
    chunks_.emplace(head_->parser());
  }
  co_return HeadOutcome::kRequest;
}

asio::awaitable<Result<size_t>> SocketBody::readFromSocket(std::span<char> out) {
  if (failed_) co_return *failed_;
  if (done_ || out.empty()) co_return size_t{0};
  Connection& c = *conn_;
  busy_ = true;
  struct Reset {
    bool& b;
    ~Reset() { b = false; }
  } reset{busy_};
  if (c.expectContinue_ && !c.sentContinue_) {
    c.sentContinue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.socket_, asio::buffer(kContinue), kAwait);
    c.bytesOut_ += n;
    if (ec) {
      failed_ = Error(ec.message(), ec);
      co_return *failed_;
    }
  }
  if (c.fastHead_) co_return co_await readDeclared(out);
  if (!c.chunks_) co_return Error("http: invalid Read on closed Body");
  ChunkedBodyDecoder& decoder = *c.chunks_;
  for (;;) {
    size_t used = 0;
    size_t produced = 0;
    auto st = decoder.feed(std::string_view(c.buf_.data() + c.begin_, c.end_ - c.begin_), out, used,
                           produced);
    c.begin_ += used;
    c.bytesIn_ += used;
    if (st == ChunkedBodyDecoder::Status::data) co_return produced;
    if (st == ChunkedBodyDecoder::Status::done) {
      done_ = true;
      c.bodyPending_ = false;
      c.startBackgroundRead();
      co_return size_t{0};
    }
    if (st == ChunkedBodyDecoder::Status::refused) {
      failed_ = Error(decoder.refusal() == Refusal::kChunkMetaTooLarge
                          ? "http: chunk line too long"
                          : "http: malformed chunked encoding",
                      http::malformedBodyError());
      if (c.writer_) c.writer_->replaceWithError(400, refusalAnswer(decoder.refusal()).body);
      co_return *failed_;
    }
    auto r = co_await c.readMore();
    if (inputEnded(r)) co_return *failed_;
  }
}

void SocketBody::close() {
  closed_ = true;
  // Whoever closes the stream while a read of it waits for the client (the transport's writer,
  // whose exchange has its answer or has failed) must not wait on a client that has stopped
  // sending: its answer would be held back until the client sent more. The read fails, and the
  // connection ends after the answer, the rest of the body unread.
  if (busy_) conn_->cancelBodyRead();
}

bool SocketBody::closedEarly() const {
  if (!closed_ || done_) return false;
  const Connection& c = *conn_;
  if (c.fastHead_) return c.fastBodyLeft_ > 0;
  return c.chunks_ && !c.chunks_->done();
}

std::optional<uint64_t> SocketBody::declaredLeft() const {
  const Connection& c = *conn_;
  if (c.fastHead_) return c.fastBodyLeft_;
  if (!c.head_ || !c.head_->hasParser()) return std::nullopt;
  if (auto left = c.head_->parser().content_length_remaining()) return *left;
  return std::nullopt;
}

bool SocketBody::inputEnded(Result<size_t>& r) {
  if (!r) {
    failed_ = r.takeError();
    return true;
  }
  if (*r > 0) return false;
  // The client stopped sending before the end of the body: the request is incomplete. It gets a
  // 400 (a half-closed client still reads) and its exchange is abandoned.
  Connection& c = *conn_;
  failed_ = Error("unexpected EOF", http::truncatedBodyError());
  if (c.writer_) c.writer_->replaceWithError(400, refusalAnswer(Refusal::kTruncatedBody).body);
  if (c.cancellation_) c.cancellation_->fire();
  return true;
}

std::optional<size_t> SocketBody::takeDeclared(std::span<char> out) {
  Connection& c = *conn_;
  if (c.fastBodyLeft_ == 0) {
    done_ = true;
    c.bodyPending_ = false;
    c.startBackgroundRead();
    return size_t{0};
  }
  if (c.begin_ == c.end_) return std::nullopt;
  size_t n = std::min(c.end_ - c.begin_, out.size());
  if (n > c.fastBodyLeft_) n = static_cast<size_t>(c.fastBodyLeft_);
  std::memcpy(out.data(), c.buf_.data() + c.begin_, n);
  c.begin_ += n;
  c.bytesIn_ += n;
  c.fastBodyLeft_ -= n;
  return n;
}

std::optional<Result<size_t>> SocketBody::readNow(std::span<char> out) {
  // Only the body of a scanned head (declared length) is read here, and only what the
  // connection's buffer holds already; everything else takes read().
  if (closed_) return Error("http: invalid Read on closed Body");
  if (failed_) return *failed_;
  if (done_ || out.empty()) return size_t{0};
  Connection& c = *conn_;
  if (!c.fastHead_ || busy_ || (c.expectContinue_ && !c.sentContinue_)) return std::nullopt;
  if (std::optional<size_t> n = takeDeclared(out)) return *n;
  return std::nullopt;
}

asio::awaitable<Result<size_t>> SocketBody::readDeclared(std::span<char> out) {
  for (;;) {
    if (std::optional<size_t> n = takeDeclared(out)) co_return *n;
    auto r = co_await conn_->readMore();
    if (inputEnded(r)) co_return *failed_;
  }
}

asio::awaitable<void> Connection::discardBody(SocketBody& body, uint64_t limit, bool& finished) {
  std::vector<char> scratch(16 * 1024);
  uint64_t total = 0;
  finished = false;
  while (total <= limit) {
    auto r = co_await body.readFromSocket(scratch);
    if (!r) co_return;
    if (*r == 0) {
      finished = true;
      co_return;
    }
    total += *r;
  }
}

asio::awaitable<void> Connection::serveRequest(bool& keepGoing) {
  keepGoing = false;
  RequestHeadReader head;
  head_ = &head;
  struct Forget {
    Connection& c;
    ~Forget() {
      c.chunks_.reset();
      c.head_ = nullptr;
    }
  } forget{*this};
  // Only with an observer: from the moment the request's first bytes are there.
  std::optional<http::RequestRecord> record;
  if (observer_ != nullptr) {
    record.emplace();
    record->client = remote_;
    record->start = std::chrono::steady_clock::now();
    record->wallStart = std::chrono::system_clock::now();
    bytesIn_ = bytesOut_ = 0;
    observer_->begin(*record);
  }
  HeadOutcome outcome = co_await readHead();
  if (outcome != HeadOutcome::kRequest) {
    if (record && outcome == HeadOutcome::kAnswered) {
      record->verdict = http::Verdict::kRefused;
      record->refusal = refusalName(head.refusal());
      record->refusalCode = static_cast<uint8_t>(head.refusal());
      reportRequest(*record, nullptr, refusalAnswer(head.refusal()).status);
    }
    co_return;
  }

  http::Request req;
  RequestFacts facts;
  req.remoteAddr = remote_;
  if (record) req.record = &*record;
  expectContinue_ = false;
  sentContinue_ = false;
  if (Refusal reason = admitRequest(head, req, facts); reason != Refusal::kNone) {
    co_await answerRefusal(reason, req.protoAtLeast(1, 1));
    if (record) {
      record->verdict = http::Verdict::kRefused;
      record->refusal = refusalName(reason);
      record->refusalCode = static_cast<uint8_t>(reason);
      reportRequest(*record, &req, refusalAnswer(reason).status);
    }
    co_return;
  }
  expectContinue_ = facts.expectContinue;
  bool chunked = facts.chunked;
  bool asterisk = facts.asterisk;
  bool wantsClose = facts.wantsClose;
  bool http10KeepAlive = facts.http10KeepAlive;

  std::shared_ptr<SocketBody> body;
  if (chunked || req.contentLength.value_or(0) > 0) {
    body = std::make_shared<SocketBody>(shared_from_this());
    req.body = body;
  }

  ServerResponseWriter writer(
      *this, ResponseContext{req.protoMajor, req.protoMinor, req.method == "HEAD", wantsClose,
                             http10KeepAlive});
  std::string answerBuffer = takeAnswerBuffer();
  writer.borrowBuffer(answerBuffer);
  writer_ = &writer;
  if (draining()) writer.requestClose();
  cancellation_ = req.cancellation;
  struct Clear {
    Connection& c;
    std::string& answerBuffer;
    ~Clear() {
      c.writer_->returnBuffer(answerBuffer);
      giveAnswerBuffer(std::move(answerBuffer));
      c.writer_ = nullptr;
      // Only when the request's handling was cut off (its frame destroyed while the handler
      // ran) is the watch still set: it must not call this connection any more.
      if (c.handlerRunning_) {
        c.handlerRunning_ = false;
        c.cancellation_->setOnFirstSubscribe(nullptr, nullptr);
      }
      c.cancellation_.reset();
    }
  } clear{*this, answerBuffer};
  // Reports the request however its handling ends, while the request and its answer are alive.
  struct Report {
    Connection& c;
    std::optional<http::RequestRecord>& record;
    const http::Request& req;
    const ServerResponseWriter& writer;
    ~Report() {
      // A taken-over connection carried the 101 the forwarder wrote on it.
      if (record) c.reportRequest(*record, &req, writer.hijacked() ? 101 : writer.status());
    }
  } report{*this, record, req, writer};

  if (asterisk) {
    if (record) record->verdict = http::Verdict::kAnswered;
    // OPTIONS *: answered here; at most a little of its body is read and dropped.
    if (body) {
      bool finished = false;
      co_await discardBody(*body, 4096, finished);
      if (!finished) writer.requestClose();
    }
    writer.header().set("Content-Length", "0");
    (void)co_await writer.writeHeader(200);
    Result<void> r = Result<void>();
    if (auto now = writer.finishNow()) {
      r = std::move(*now);
    } else {
      r = co_await writer.finish();
    }
    keepGoing = r.ok() && !writer.closeAfter();
    co_return;
  }

  handlerRunning_ = true;
  watchClient_ = false;
  bodyPending_ = body != nullptr;
  // The background read costs a registration and a cancellation per request, so it starts only
  // once somebody (the forwarder's exchange) subscribes to the cancellation; a request answered
  // at once, such as a blocked one, never needs it. The watch ends when the cancellation fires,
  // which it does before this request is done with.
  req.cancellation->setOnFirstSubscribe(
      [](void* self) {
        auto* c = static_cast<Connection*>(self);
        c->watchClient_ = true;
        c->startBackgroundRead();
      },
      this);

  bool aborted = false;
  bool partial = false;
  try {
    co_await (*handler_)(writer, req);
  } catch (const http::ResponseAbort&) {
    // The client keeps what was relayed so far; the cut connection tells it the rest is lost.
    aborted = partial = true;
  } catch (const std::exception& e) {
    base::log::printf("http: panic serving %v: %v\n%s", {remote_, e.what(), callTrace()});
    aborted = true;
  }
  handlerRunning_ = false;
  // A background read still under way stays: it reads the next request.
  req.cancellation->fire();
  if (partial) co_await writer.sendPartial();
  if (aborted) {
    closeSocket();
    co_return;
  }
  if (writer.hijacked()) co_return;

  // A body the handler left unread is read and dropped, up to kMaxDrain, so that the connection
  // can carry the client's next request. It is closed after the answer instead when the handler
  // closed the body before its end (the transport gave up sending it: the client may have stopped
  // sending, and a drain would wait for it) or a read failed, when the client waits for a
  // "100 Continue" it never got, or when more is declared than the drain would take (it would end
  // in a close anyway, only later: the answer would wait for the client to send that much).
  if (body && !body->finished()) {
    std::optional<uint64_t> left = body->declaredLeft();
    if (body->busy() || body->failed() || body->closedEarly() ||
        (expectContinue_ && !sentContinue_) || (left && *left > kMaxDrain)) {
      writer.requestClose();
      lingerOnClose_ = true;
    } else {
      bool finished = false;
      co_await discardBody(*body, kMaxDrain, finished);
      if (!finished) {
        writer.requestClose();
        lingerOnClose_ = true;
      }
    }
  }
  // The answer usually goes out whole in one write, without waiting.
  Result<void> r = Result<void>();
  if (auto now = writer.finishNow()) {
    r = std::move(*now);
  } else {
    r = co_await writer.finish();
  }
  // A client that half-closed after pipelining requests still gets its answers.
  keepGoing = r.ok() && !writer.closeAfter() && (!peerClosed_ || begin_ < end_);
}

void Connection::reportRequest(http::RequestRecord& record, const http::Request* req, int status) {
  record.requestBytes = bytesIn_;
  record.responseBytes = bytesOut_;
  record.status = status;
  observer_->end(req, record);
}

void Connection::start() {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : formatRemote(ep);
  socket_.set_option(tcp::no_delay(true), ec);
  loopConnections_->add(this);
  listed_ = true;
  waitIdle();
}

void Connection::stopTakingRequests() {
  // A request under way (or its head arriving) is answered with "Connection: close" and the
  // connection closed after it (see serveRequest and run); a connection that closes already is
  // left to it.
  if (serving_ || closing_ || hijacked_) {
    if (writer_ != nullptr) writer_->requestClose();
    return;
  }
  // Waiting for the next request. Bytes already there are one: it is served, and the connection
  // closed after its response.
  if (requestArriving()) return;
  drainClosed_ = true;
  closeSocket();
}

void Connection::closeNow() {
  drainClosed_ = true;
  // The handler's exchange gives up, and with it the handling (a spill file is removed then).
  if (cancellation_) cancellation_->fire();
  closeSocket();
}

void Connection::waitIdle() {
  if (bgActive_) return;  // its completion goes on (see startBackgroundRead)
  if (peerClosed_ || bgError_ || drainClosed_ || (draining() && !requestArriving())) {
    closeSocket();
    return;
  }
  // The start of the next request: after a read that took everything the wait goes straight to
  // the poller.
  base::asyncReadLazily(socket_, lazyRead(),
                        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          self->idleReadDone(ec, n);
                        });
}

void Connection::idleReadDone(boost::system::error_code ec, size_t n) {
  if (!ec && n > 0 && !drainClosed_) {
    end_ += n;
    spawnRun();
    return;
  }
  if (ec == asio::error::eof || n == 0) peerClosed_ = true;
  closeSocket();
}

void Connection::spawnRun() {
  serving_ = true;
  // The completion handler holds the connection for as long as its coroutine runs.
  asio::co_spawn(socket_.get_executor(), run(), [self = shared_from_this()](std::exception_ptr e) {
    // Exceptions of a handler are caught per request; this only sees faults of the
    // connection's own code, which end that connection alone.
    if (!e) return;
    self->serving_ = false;
    self->closeSocket();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      base::log::printf("http: connection error: %v", {ex.what()});
    } catch (...) {
    }
  });
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    if (begin_ == end_) {
      // Nothing buffered: the coroutine ends and the connection waits without it (what a
      // waiting connection costs, see waitIdle), unless the client has gone.
      if (!bgActive_ && (peerClosed_ || bgError_)) break;
      // (A background read under way may have read into the buffer already, its completion
      // still to come; otherwise the buffer holds nothing of use.)
      if (!bgActive_) buf_.release();
      serving_ = false;
      waitIdle();
      co_return;
    }
    bool keepGoing = false;
    co_await serveRequest(keepGoing);
    if (!keepGoing) break;
  }
  serving_ = false;
  closing_ = true;
  if (lingerOnClose_) {
    co_await lingerAndClose();
  } else {
    closeSocket();
  }
}

// The answer is out, but the client may still be sending: the rest of a body nobody read, or a
// head too large to take. Closing now would make the kernel reset the connection (bytes left
// unread), and a client whose send fails that way may never read the answer waiting for it (curl
// gives up with a send failure). So the sending side is shut first, which tells the client the
// answer is complete, and what arrives is read and dropped until the client closes too or
// kLinger has passed.
asio::awaitable<void> Connection::lingerAndClose() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // (A background read under way would be a second reader: the client is evidently still there
  // and reading, so this rare case simply closes.)
  if (!ec && !peerClosed_ && !bgActive_) {
    asio::steady_timer timer(socket_.get_executor(), kLinger);
    timer.async_wait([self = shared_from_this()](boost::system::error_code tec) {
      boost::system::error_code ignored;
      if (!tec) self->socket_.cancel(ignored);
    });
    begin_ = end_ = 0;
    buf_.prepare(0, base::ReadBuffer::kBlock);
    for (;;) {
      auto [rec, n] =
          co_await socket_.async_read_some(asio::buffer(buf_.data(), buf_.size()), kAwait);
      if (rec) break;
    }
    buf_.release();
    timer.cancel();
  }
  closeSocket();
}

}  // namespace

void trimThreadCaches() {
  base::ReadBuffer::trimThreadCache();
  std::vector<std::string>().swap(spareAnswerBuffers());
}

void startConnection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<ClientCount> clients, LoopConnections* loopConnections,
                     http::RequestObserver* observer) {
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(handler),
                                           std::move(clients), loopConnections, observer);
  // On the connection's own loop (the accepting one may be another).
  auto ex = conn->executor();
  asio::dispatch(ex, [conn = std::move(conn)] { conn->start(); });
}

}  // namespace screenproxy::server
