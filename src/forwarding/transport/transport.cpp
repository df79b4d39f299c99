#include "forwarding/transport/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/ascii.h"
#include "base/log.h"
#include "base/socket_input.h"
#include "forwarding/transport/connection_pool.h"
#include "forwarding/transport/dialer.h"
#include "forwarding/transport/gzip_decoder.h"
#include "forwarding/transport/proxy_selection.h"
#include "forwarding/transport/request_head.h"
#include "forwarding/transport/response_parser.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Buffers grown past this for one large head are given back when the connection is pooled.
constexpr size_t kKeepBufferBytes = 64 * 1024;
constexpr size_t kBodyChunk = 32 * 1024;
constexpr size_t kLentChunk = 1024 * 1024;
// A request body up to this size that is held in memory whole goes out in one write with the head.
constexpr size_t kInlineBody = 64 * 1024;
constexpr size_t kGzipInputChunk = 16 * 1024;
constexpr int kMaxInformational = 5;
constexpr auto kContinueWait = std::chrono::seconds(1);
// How long a writer still sending the request body may go on after the whole response was read.
constexpr auto kWriterGrace = std::chrono::milliseconds(250);

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

const char kCanceledText[] = "request canceled";

base::Error canceledError() {
  return base::Error(kCanceledText, std::make_error_code(std::errc::operation_canceled));
}

// Bytes read from a backend connection and not used yet.
class ReadBuffer {
 public:
  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least one read of kReadChunk bytes, compacting or growing as needed.
  asio::mutable_buffer space() {
    if (cap_ - end_ < kReadChunk) {
      size_t used = end_ - begin_;
      if (cap_ - used >= kReadChunk && begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, used);
      } else {
        size_t cap = std::max(cap_ * 2, used + kReadChunk);
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (used > 0) std::memcpy(bigger.get(), data_.get() + begin_, used);
        data_ = std::move(bigger);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = used;
    }
    return asio::buffer(data_.get() + end_, cap_ - end_);
  }
  void commit(size_t n) { end_ += n; }
  void shrinkIfLarge() {
    if (cap_ > kKeepBufferBytes && begin_ == end_) {
      data_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The tag the pool uses for an event loop: its execution context.
const void* loopOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

class Conn final : public PooledConnection {
 public:
  Conn(PoolKey key, tcp::socket s) : PooledConnection(std::move(key)), sock(std::move(s)) {}
  void closeIdle() override { close(); }
  // True when nothing has arrived since the response: no bytes, no end of stream, no error.
  bool quiet() {
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // A connection opened on another event loop is moved to the caller's: its descriptor leaves the
  // other loop's poller and joins this one's, so its completions never wake the other thread.
  void moveTo(const asio::any_io_executor& ex) {
    // Compared by context: two executors of one loop may differ in their properties.
    if (loopOf(sock.get_executor()) == loopOf(ex) || !sock.is_open()) return;
    error_code ec;
    auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return;  // a dead socket fails on first use, where the failure is reported
    tcp::socket::native_handle_type fd = sock.release(ec);
    if (ec) return;
    tcp::socket moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;  // the closed socket fails on first use
    }
    sock = std::move(moved);
    home = loopOf(ex);
  }
  void close() {
    error_code ec;
    sock.close(ec);
  }

  tcp::socket sock;
  std::string head;                 // the request head being written
  std::unique_ptr<char[]> bodyBuf;  // request body bytes on their way, kBodyChunk
  ReadBuffer in;
  HeadReader reader;
  uint64_t exchanges = 0;
};

// A backend connection after its 101: raw bytes both ways, outside the pool. Waiting for input
// holds no buffer.
class UpgradedConnection final : public http::RawStream {
 public:
  UpgradedConnection(tcp::socket sock, std::string early)
      : sock_(std::move(sock)), early_(std::move(early)) {}
  ~UpgradedConnection() override { close(); }

  void asyncWaitReadable(WaitHandler done) override {
    if (!early_.empty()) {
      asio::post(sock_.get_executor(),
                 [done = std::move(done)]() mutable { std::move(done)(error_code()); });
      return;
    }
    sock_.async_wait(tcp::socket::wait_read, std::move(done));
  }
  std::optional<base::Result<size_t>> readNow(std::span<char> buf) override {
    if (!early_.empty()) {
      size_t n = early_.copy(buf.data(), buf.size());
      early_.erase(0, n);
      if (early_.empty()) std::string().swap(early_);
      return n;
    }
    error_code ec;
    size_t n = base::readArrived(sock_, asio::buffer(buf.data(), buf.size()), ec);
    if (base::nothingArrived(ec)) return std::nullopt;
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return base::Error("read from backend: " + ec.message(), ec);
    return n;
  }
  base::Result<size_t> writeNow(std::string_view data) override {
    error_code ec;
    if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
    size_t n = ec ? 0 : sock_.write_some(asio::buffer(data), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
    if (ec) return base::Error("write to backend: " + ec.message(), ec);
    return n;
  }
  void asyncWaitWritable(WaitHandler done) override {
    sock_.async_wait(tcp::socket::wait_write, std::move(done));
  }
  void close() override {
    error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  std::string early_;
};

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  explicit Impl(const Transport::Settings& s)
      : pool(ConnectionPool::Limits{s.maxIdlePerBackend, s.maxIdle, s.idleTimeout, s.dialDelay,
                                    s.surplusLinger}),
        dialDelay(s.dialDelay),
        dialer(std::make_unique<TcpDialer>(s.connectTimeout)) {}

  ConnectionPool pool;
  Clock::duration dialDelay;
  std::unique_ptr<Dialer> dialer;
  std::once_flag bound;
  std::optional<asio::any_io_executor> base;  // the io_context's own executor
  std::optional<asio::strand<asio::any_io_executor>> reaperStrand;
  std::optional<asio::steady_timer> reaper;
  std::optional<asio::steady_timer> surplusReaper;
  std::atomic<uint64_t> opened{0}, dialFailures{0}, reusedExchanges{0}, sentAgain{0};

  void bind(const asio::any_io_executor& ex) {
    std::call_once(bound, [&] {
      // Dials and the expiry timer run on the io_context itself, not on the first caller's strand.
      using IoEx = asio::io_context::executor_type;
      if (auto* s = ex.target<asio::strand<IoEx>>()) {
        base.emplace(s->get_inner_executor());
      } else if (auto* s2 = ex.target<asio::strand<asio::any_io_executor>>()) {
        base.emplace(s2->get_inner_executor());
      } else {
        base.emplace(ex);
      }
      reaperStrand.emplace(asio::make_strand(*base));
      reaper.emplace(*reaperStrand);
      surplusReaper.emplace(*reaperStrand);
    });
  }

  void scheduleExpiry(TimePoint when) {
    asio::post(*reaperStrand, [self = shared_from_this(), when] {
      self->reaper->expires_at(when);
      self->reaper->async_wait([self](error_code ec) {
        if (ec) return;
        if (auto next = self->pool.closeExpired(Clock::now())) self->scheduleExpiry(*next);
      });
    });
  }

  void scheduleSurplusCheck(TimePoint when) {
    asio::post(*reaperStrand, [self = shared_from_this(), when] {
      self->surplusReaper->expires_at(when);
      self->surplusReaper->async_wait([self](error_code ec) {
        if (ec) return;
        if (auto next = self->pool.closeSurplus(Clock::now())) self->scheduleSurplusCheck(*next);
      });
    });
  }

  void schedule(const ConnectionPool::Due& due) {
    if (due.idleCheck) scheduleExpiry(*due.idleCheck);
    if (due.surplusCheck) scheduleSurplusCheck(*due.surplusCheck);
  }

  void release(std::shared_ptr<Conn> c) {
    c->in.shrinkIfLarge();
    if (c->head.capacity() > kKeepBufferBytes) std::string().swap(c->head);
    schedule(pool.release(std::move(c), Clock::now()));
  }

  // Dials run on the event loop of the request that asked for them, so the new connection is at
  // home there.
  void startDial(const PoolKey& key, const asio::any_io_executor& ex) {
    asio::co_spawn(ex, dialInto(shared_from_this(), key, ex), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> dialInto(std::shared_ptr<Impl> self, PoolKey key,
                                        asio::any_io_executor ex) {
    auto r = co_await self->dialer->dial(key, ex);
    base::Result<std::shared_ptr<PooledConnection>> result = base::Error();
    if (r.ok()) {
      ++self->opened;
      auto conn = std::make_shared<Conn>(key, std::move(*r));
      conn->home = loopOf(ex);
      result = std::shared_ptr<PooledConnection>(std::move(conn));
    } else {
      ++self->dialFailures;
      result = r.takeError();
    }
    self->schedule(self->pool.dialFinished(key, std::move(result), Clock::now()));
  }
};

namespace {

// A request waiting in the pool, with a copy of the key it waits for (so the dial checks below
// need no copy of their own). Completing it resumes the waiting exchange on its own executor.
class PoolWaiter : public ConnectionWaiter {
 public:
  PoolWaiter(asio::any_io_executor ex, const PoolKey& key) : ex_(std::move(ex)), key_(key) {
    home = loopOf(ex_);
  }
  const asio::any_io_executor& executor() const { return ex_; }
  const PoolKey& key() const { return key_; }

  void deliver(std::shared_ptr<PooledConnection> conn) override {
    settled_.store(true, std::memory_order_release);
    resume(error_code(), std::move(conn));
  }
  void fail(base::Error error) override {
    error_ = std::move(error);
    settled_.store(true, std::memory_order_release);
    resume(asio::error::connection_aborted, nullptr);
  }
  const base::Error& error() const { return error_; }
  // Delivered or failed already (set by whichever thread completed it).
  bool settled() const { return settled_.load(std::memory_order_acquire); }

 protected:
  // Posts the completion to the waiting exchange's executor, which is the handler's own.
  virtual void resume(error_code ec, std::shared_ptr<PooledConnection> conn) = 0;

 private:
  asio::any_io_executor ex_;
  PoolKey key_;
  base::Error error_;
  std::atomic<bool> settled_{false};
};

// The waiter of one exchange, holding its completion handler as it is (no type-erased wrapper,
// no allocation of its own).
template <class Handler>
class PoolWaiterFor final : public PoolWaiter {
 public:
  PoolWaiterFor(asio::any_io_executor ex, const PoolKey& key, Handler handler)
      : PoolWaiter(std::move(ex), key), handler_(std::move(handler)) {}

 private:
  void resume(error_code ec, std::shared_ptr<PooledConnection> conn) override {
    asio::post(executor(), [h = std::move(handler_), ec, conn = std::move(conn)]() mutable {
      std::move(h)(ec, std::move(conn));
    });
  }

  Handler handler_;
};

// Per event loop: the waiting requests whose dial delay runs, in the order they began to wait
// (the delay is the same for all, so that is also the order in which they are due), behind one
// timer, so that a request that waits costs no timer of its own. A loop run by several threads
// (tests do that) calls it from each of them: its own lock, never held while the pool is asked.
class DialChecks final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DialChecks(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static DialChecks& of(const asio::any_io_executor& ex) {
    return asio::use_service<DialChecks>(asio::query(ex, asio::execution::context));
  }

  void add(std::shared_ptr<Transport::Impl> impl, std::shared_ptr<PoolWaiter> waiter) {
    TimePoint due = Clock::now() + impl->dialDelay;
    std::lock_guard lock(mu_);
    if (!timer_) timer_.emplace(waiter->executor());
    checks_.push_back(Check{due, std::move(impl), std::move(waiter)});
    if (!armed_) arm(due);
  }

 private:
  struct Check {
    TimePoint due;
    std::shared_ptr<Transport::Impl> impl;
    std::shared_ptr<PoolWaiter> waiter;
    bool secondLook = false;
  };

  void shutdown() override {
    std::lock_guard lock(mu_);
    checks_.clear();
    timer_.reset();
  }

  // Under the lock.
  void arm(TimePoint when) {
    armed_ = true;
    timer_->expires_at(when);
    timer_->async_wait([this](error_code ec) { onTimer(ec); });
  }

  void onTimer(error_code ec) {
    std::vector<Check> dial;
    TimePoint now = Clock::now();
    {
      std::lock_guard lock(mu_);
      armed_ = false;
      if (ec || !timer_) return;
      // A waiter whose delay ran out gets a second look one poll later, before anything is
      // dialled: a busy loop runs its timers late, and the responses that bring connections back
      // may be waiting in that same turn. The poll that fires the second look delivers them first
      // (the loop completes I/O before timers). Most waiters were served by a returning
      // connection before their delay ran out: the pool need not be asked about them. The checks
      // due stay in place, in order: those kept move to the front.
      size_t due = 0;
      while (due < checks_.size() && checks_[due].due <= now) ++due;
      size_t kept = 0;
      for (size_t i = 0; i < due; ++i) {
        Check& c = checks_[i];
        if (c.waiter->settled()) continue;
        if (c.secondLook) {
          dial.push_back(std::move(c));
          continue;
        }
        c.secondLook = true;
        c.due = now;
        if (kept != i) checks_[kept] = std::move(c);
        ++kept;
      }
      checks_.erase(checks_.begin() + static_cast<std::ptrdiff_t>(kept),
                    checks_.begin() + static_cast<std::ptrdiff_t>(due));
      if (!checks_.empty()) {
        // Not sooner than one delay from now: under steady load a waiter falls due every few
        // microseconds, and a timer set for each would cost a system call apiece (and often a
        // wake-up of the loop). A dial (or a second look) may so come up to one delay late.
        TimePoint next = std::max(checks_.front().due, now + checks_.front().impl->dialDelay);
        arm(next);
      }
    }
    for (Check& c : dial) {
      if (c.waiter->settled()) continue;
      if (c.impl->pool.confirmDial(c.waiter->key(), c.waiter.get(), now)) {
        c.impl->startDial(c.waiter->key(), c.waiter->executor());
      }
    }
  }

  std::mutex mu_;
  std::deque<Check> checks_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

asio::execution_context::id DialChecks::id;

// One exchange: the attempts to send the request, then the response body. Every member is touched
// only on the caller's executor (the client connection's strand); the cancellation subscriber only
// posts there.
class Exchange final : public ResponseBody, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Transport::Impl> impl, http::Request& req, InformationalHook* hook)
      : impl_(std::move(impl)), req_(req), hook_(hook) {
    RequestTraits t = requestTraits(req);
    framing_ = t.framing;
    hasBody_ = t.hasBody;
    gzipAsked_ = t.requestsGzip;
    expectContinue_ = t.expectsContinue;
    idempotent_ = t.idempotent;
    headRequest_ = req.method == "HEAD";
  }

  // The whole exchange up to the final response head. Static, so that the coroutine frame owns
  // the exchange from the start.
  static asio::awaitable<base::Result<Response>> run(std::shared_ptr<Exchange> self);

  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override;
  std::optional<base::Result<size_t>> readNow(std::span<char> buf) override;
  const http::HeaderMap& trailers() const override { return trailers_; }
  bool finishNow() override;
  void close() override;
  asio::awaitable<void> finish() override;

 private:
  enum class Mode { none, length, chunked, untilClose };
  enum class Continue { waiting, send, skip };

  void subscribe();
  void unsubscribe();
  void onCancel();
  // Queues the exchange in the pool with the completion handler of its wait (or hands it a
  // connection at once, through the handler all the same).
  template <class Handler>
  void startWaiting(Handler handler) {
    auto w = std::make_shared<PoolWaiterFor<Handler>>(ex_, key_, std::move(handler));
    waiting_ = w;
    auto a = impl_->pool.acquire(key_, w, Clock::now());
    if (a.conn) {
      w->deliver(std::move(a.conn));
    } else if (a.startDial) {
      if (a.afterDelay) {
        DialChecks::of(ex_).add(impl_, std::move(w));
      } else {
        impl_->startDial(key_, ex_);
      }
    }
  }
  // Reads the response head from the bytes already received, skipping informational responses:
  // the final head's outcome, or nothing when more bytes are needed.
  std::optional<base::Result<void>> takeHead();
  base::Error readFailure(const error_code& ec, bool bodyPhase);
  Response makeResponse();
  // The final response of a 101: the request is sent whole, then the connection leaves the pool
  // and the exchange for the switched protocol.
  static asio::awaitable<base::Result<Response>> upgrade(std::shared_ptr<Exchange> self);
  // The end of a chunked body: its trailer fields are taken from the parser (once).
  void takeTrailers(Conn& c);
  // Writes what it can of the request head at once, without waiting; ec is set on a failure only.
  // A head nearly always fits the socket's send buffer, and then no asynchronous operation is
  // needed, whose completion would cost a trip through the scheduler (and a wake-up of another
  // thread).
  size_t tryWriteHead(error_code& ec);
  void startWriter();
  static asio::awaitable<void> writeBody(std::shared_ptr<Exchange> self, std::shared_ptr<Conn> c);
  asio::awaitable<base::Result<void>> writeBuffers(Conn& c, std::span<const asio::const_buffer> b);
  void decideContinue(Continue c);
  asio::awaitable<void> waitWriter();
  // Bytes of a length- or close-delimited body already read with the head; none when I/O is needed.
  std::optional<size_t> readBuffered(std::span<char> buf);
  asio::awaitable<base::Result<size_t>> readRaw(std::span<char> buf);
  asio::awaitable<base::Result<size_t>> readDecoded(std::span<char> buf);
  asio::awaitable<void> onBodyEnd();
  void dropConnection();

  std::shared_ptr<Transport::Impl> impl_;
  asio::any_io_executor ex_;
  http::Request& req_;
  InformationalHook* hook_;
  PoolKey key_;
  BodyFraming framing_;
  bool hasBody_ = false;
  bool gzipAsked_ = false;
  bool expectContinue_ = false;
  bool idempotent_ = false;
  bool headRequest_ = false;
  int finalStatus_ = 0;
  std::optional<ViaProxy> via_;  // an http proxy carries the exchange: absolute-form requests

  http::Cancellation::Id subscription_ = 0;
  bool subscribed_ = false;
  bool canceled_ = false;
  std::shared_ptr<PoolWaiter> waiting_;
  std::shared_ptr<Conn> conn_;

  // The attempt under way.
  FailureStage stage_ = FailureStage::nothingWritten;
  bool responseStarted_ = false;
  int informational_ = 0;  // informational responses skipped in this attempt
  bool informationalReady_ = false;  // the head read is an informational one for the hook

  // The writing task.
  bool writerRunning_ = false;
  bool writerCompleted_ = false;  // the whole request went out
  bool bodyInHead_ = false;       // the body follows the head in its buffer: no body reads
  size_t headOffset_ = 0;         // bytes of the head buffer written before the writing task began
  std::string_view lentFirst_;    // bytes lent by the body stream, to be sent before any others
  std::optional<base::Error> writerError_;  // the request body could not be read
  std::optional<asio::steady_timer> writerDone_;
  Continue continue_ = Continue::waiting;
  std::optional<asio::steady_timer> continueTimer_;

  // The response body.
  Mode mode_ = Mode::none;
  uint64_t remaining_ = 0;
  bool keepAlive_ = true;
  bool bodyDone_ = false;
  bool closed_ = false;
  std::optional<base::Error> bodyError_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::unique_ptr<char[]> gzipIn_;
  size_t gzipBegin_ = 0;
  size_t gzipEnd_ = 0;
  bool rawEnded_ = false;
  http::HeaderMap trailers_;
  bool trailersTaken_ = false;
};

void Exchange::subscribe() {
  if (!req_.cancellation) return;
  subscribed_ = true;
  subscription_ = req_.cancellation->subscribe(
      [self = shared_from_this()] { asio::post(self->ex_, [self] { self->onCancel(); }); });
}

void Exchange::unsubscribe() {
  if (!subscribed_) return;
  subscribed_ = false;
  if (subscription_ != 0) req_.cancellation->unsubscribe(subscription_);
}

void Exchange::onCancel() {
  canceled_ = true;
  if (waiting_ && impl_->pool.withdraw(key_, waiting_.get())) waiting_->fail(canceledError());
  if (conn_) conn_->close();
  if (continueTimer_) continueTimer_->cancel();
}

asio::awaitable<base::Result<Response>> Exchange::run(std::shared_ptr<Exchange> self) {
  Exchange& x = *self;
  http::Request& req = x.req_;
  std::string_view scheme = req.url.scheme;
  bool http = base::equalsIgnoreCase(scheme, "http");
  if (!http && !base::equalsIgnoreCase(scheme, "https")) {
    co_return base::Error(base::formatMessage("unsupported protocol scheme %q", {scheme}));
  }
  if (req.url.host.empty()) co_return base::Error("http: no Host in request URL");
  // The dialer seam takes TLS (and proxies) later; until then an https backend fails cleanly.
  if (!http) co_return base::Error("https backends are not supported by this build");
  // The proxy, chosen once per process from the environment (none for a direct connection).
  auto proxy = ProxySelection::process().proxyFor(req.url);
  if (!proxy.ok()) co_return proxy.takeError();
  if (*proxy) {
    const http::Url& p = **proxy;
    if (p.scheme == "https") {
      co_return base::Error("proxy " + redactedProxy(p) +
                            ": https proxies are not supported by this build");
    }
    x.key_.proxy = p.toString();
    if (p.scheme == "http") {
      x.via_.emplace();
      if (p.hasUser) x.via_->proxyAuthorization = basicAuthorization(p.username(), p.password());
    }
  }
  x.key_.scheme = "http";
  x.key_.host = req.url.hostname();
  x.key_.port = req.url.port();
  if (x.key_.port.empty()) x.key_.port = "80";
  x.ex_ = co_await asio::this_coro::executor;
  x.impl_->bind(x.ex_);

  x.subscribe();
  while (true) {
    if (x.canceled_) {
      x.unsubscribe();
      co_return canceledError();
    }
    // An idle connection is taken without a waiter; the pool is not asked twice when it has none.
    std::shared_ptr<PooledConnection> idle;
    if (x.impl_->pool.mayHaveIdle()) {
      idle = x.impl_->pool.takeIdle(x.key_, Clock::now(), loopOf(x.ex_));
    }
    if (idle) {
      x.conn_ = std::static_pointer_cast<Conn>(std::move(idle));
    } else {
      // Waited for here, not in a coroutine of its own: one frame less for nearly every request
      // under load (the idle limit leaves most of them waiting for a returning connection).
      auto [ec, pc] =
          co_await asio::async_initiate<decltype(kTok),
                                        void(error_code, std::shared_ptr<PooledConnection>)>(
              [&x](auto handler) { x.startWaiting(std::move(handler)); }, kTok);
      std::shared_ptr<PoolWaiter> w = std::move(x.waiting_);
      if (ec) {
        x.unsubscribe();
        co_return x.canceled_ ? canceledError() : w->error();
      }
      x.conn_ = std::static_pointer_cast<Conn>(std::move(pc));
      if (x.canceled_) {
        // A good connection that arrived just too late goes back for another request.
        x.impl_->release(std::move(x.conn_));
        continue;
      }
    }
    x.conn_->moveTo(x.ex_);
    // A request with a body is never sent twice, so it is not risked on a pooled connection that
    // the backend has closed meanwhile (or that holds bytes nobody asked for): one look at the
    // socket, for those requests only.
    if (x.hasBody_ && x.conn_->exchanges > 0 && !x.conn_->quiet()) {
      x.dropConnection();
      continue;
    }
    bool reused = x.conn_->exchanges++ > 0;
    if (reused) ++x.impl_->reusedExchanges;

    // Send: a bodiless request here, in one write; a body through the writing task, which runs
    // while the head of the answer is awaited below.
    x.stage_ = FailureStage::nothingWritten;
    x.responseStarted_ = false;
    x.continue_ = Continue::waiting;
    x.conn_->head.clear();
    appendRequestHead(x.conn_->head, req, x.framing_, x.gzipAsked_, x.via_ ? &*x.via_ : nullptr);
    x.bodyInHead_ = false;
    x.headOffset_ = 0;
    x.writerCompleted_ = false;
    // A body held in memory whole (a screened body) goes out with the head in one write, as a
    // bodiless request does: usually no writing task at all.
    if (x.hasBody_ && !x.expectContinue_ && x.framing_.kind == BodyFraming::Kind::contentLength &&
        x.framing_.length <= kInlineBody) {
      std::string_view lent = req.body->lend(static_cast<size_t>(x.framing_.length));
      if (lent.size() == x.framing_.length) {
        x.conn_->head.append(lent);
        x.bodyInHead_ = true;
      } else {
        x.lentFirst_ = lent;  // counted as read already: the writing task sends it first
      }
    }
    base::Result<void> r;
    // The whole request went out here, without a writing task: the answer's first read may then
    // wait for the poller without trying (see below).
    bool sentWhole = false;
    if (x.bodyInHead_) {
      error_code ec;
      size_t n = x.tryWriteHead(ec);
      if (!ec && n == x.conn_->head.size()) {
        x.writerCompleted_ = true;
        sentWhole = true;
      } else if (!ec) {
        // The rest through the writing task, so that an answer that comes first is read.
        x.headOffset_ = n;
        x.startWriter();
      }
      // A failed write, as in the writing task, leaves the reader to see whether the backend
      // answered anyway.
    } else if (x.hasBody_) {
      x.startWriter();
    } else {
      error_code ec;
      size_t n = x.tryWriteHead(ec);
      std::string& head = x.conn_->head;
      if (!ec && n < head.size()) {
        auto [aec, more] = co_await asio::async_write(
            x.conn_->sock, asio::buffer(head.data() + n, head.size() - n), kTok);
        ec = aec;
        n += more;
      }
      if (ec) {
        if (n > 0) x.stage_ = FailureStage::beforeResponse;
        r = x.canceled_ ? canceledError()
                        : base::Error("write request to backend: " + ec.message(), ec);
      } else {
        x.stage_ = FailureStage::beforeResponse;
        sentWhole = true;
      }
    }
    if (r.ok()) {
      // The response head, read here rather than in a coroutine of its own (one frame less).
      Conn& c = *x.conn_;
      x.informational_ = 0;
      c.reader.start(x.headRequest_);
      while (true) {
        if (auto head = x.takeHead()) {
          r = std::move(*head);
          break;
        }
        if (x.informationalReady_) {
          x.informationalReady_ = false;
          co_await x.hook_->informational(c.reader.status(), c.reader.header());
          c.reader.start(x.headRequest_);
          continue;
        }
        // The answer to a request written whole just now: after a read that took everything
        // the first wait goes straight to the poller (anything the backend sent since, or a
        // reset the write ran into, is reported again). Otherwise, and for the rest of a head,
        // what has arrived is taken first (see base/socket_input.h).
        const bool waitFirst = sentWhole && !x.responseStarted_;
        error_code ec;
        size_t n = 0;
        if (!waitFirst) n = base::readArrived(c.sock, c.in.space(), ec);
        if (waitFirst || base::nothingArrived(ec)) {
          auto [ec2, n2] = co_await c.sock.async_read_some(base::inputBuffer(c.in.space()), kTok);
          ec = ec2;
          n = n2;
        }
        if (ec) {
          x.stage_ = x.responseStarted_ ? FailureStage::afterResponseStarted
                                        : FailureStage::beforeResponse;
          r = x.readFailure(ec, false);
          break;
        }
        x.responseStarted_ = true;
        c.in.commit(n);
      }
    }
    if (r.ok()) {
      if (x.conn_->reader.status() == 101) co_return co_await upgrade(self);
      co_return x.makeResponse();
    }

    x.dropConnection();
    co_await x.waitWriter();
    if (x.canceled_) {
      x.unsubscribe();
      co_return canceledError();
    }
    if (shouldSendAgain(reused, x.hasBody_, x.idempotent_, x.stage_)) {
      ++x.impl_->sentAgain;
      continue;
    }
    x.unsubscribe();
    co_return r.takeError();
  }
}

void Exchange::takeTrailers(Conn& c) {
  if (trailersTaken_) return;
  trailersTaken_ = true;
  trailers_ = std::move(c.reader.parser().trailers());
}

asio::awaitable<base::Result<Response>> Exchange::upgrade(std::shared_ptr<Exchange> self) {
  Exchange& x = *self;
  Response res = x.makeResponse();
  // The request goes out whole before the connection changes hands: body bytes still on their
  // way would mix with the switched protocol's. A request whose body was held back (it expected
  // "100 Continue" and got the 101 instead) switches without it.
  while (x.writerRunning_) co_await x.writerDone_->async_wait(kTok);
  if (x.canceled_) {
    x.dropConnection();
    x.unsubscribe();
    co_return canceledError();
  }
  if (x.hasBody_ && !x.writerCompleted_ && x.continue_ != Continue::skip) {
    base::Error error = x.writerError_ ? *x.writerError_
                                       : base::Error("write request to backend: cut short by the "
                                                     "backend's switch of protocols");
    x.dropConnection();
    x.unsubscribe();
    co_return error;
  }
  // Only the socket goes on: the connection's buffers are dropped, after the bytes that came
  // behind the 101 head have been set aside for the first reads.
  std::string early(x.conn_->in.pending());
  auto upgraded = std::make_shared<UpgradedConnection>(std::move(x.conn_->sock), std::move(early));
  x.conn_.reset();
  x.impl_->pool.discarded(x.key_);
  // Cancellation is the upgraded connection's owner's business from here on.
  x.unsubscribe();
  res.upgraded = std::move(upgraded);
  co_return res;
}

void Exchange::dropConnection() {
  if (conn_) {
    conn_->close();
    conn_.reset();
    impl_->pool.discarded(key_);
  }
}

base::Error Exchange::readFailure(const error_code& ec, bool bodyPhase) {
  if (canceled_) return canceledError();
  if (writerError_) return *writerError_;
  if (ec == asio::error::eof) {
    if (bodyPhase)
      return base::Error("backend closed the connection before the end of the body", ec);
    if (!responseStarted_) return base::Error("backend closed the connection before answering", ec);
    return base::Error("backend closed the connection inside the response head", ec);
  }
  return base::Error("read from backend: " + ec.message(), ec);
}

std::optional<base::Result<void>> Exchange::takeHead() {
  Conn& c = *conn_;
  while (true) {
    std::string_view pending = c.in.pending();
    if (pending.empty()) return std::nullopt;
    size_t used = 0;
    ParseStatus st = c.reader.feed(pending, used);
    c.in.consume(used);
    if (st == ParseStatus::failed) {
      stage_ = FailureStage::afterResponseStarted;
      return base::Error(c.reader.error());
    }
    if (st != ParseStatus::done) return std::nullopt;
    int status = c.reader.status();
    if (status >= 100 && status <= 199 && status != 101) {
      if (++informational_ > kMaxInformational) {
        stage_ = FailureStage::afterResponseStarted;
        return base::Error("backend sent more than 5 informational responses");
      }
      if (status == 100) decideContinue(Continue::send);
      if (hook_) {
        // Relayed by the reading task before it reads on (see run()).
        informationalReady_ = true;
        return std::nullopt;
      }
      c.reader.start(headRequest_);
      continue;
    }
    // A final status before "100 Continue": the body is not sent.
    decideContinue(Continue::skip);
    return base::Result<void>();
  }
}

Response Exchange::makeResponse() {
  HeadReader& p = conn_->reader;
  Response r;
  r.status = p.status();
  finalStatus_ = r.status;
  r.protoMajor = p.versionMajor();
  r.protoMinor = p.versionMinor();
  r.reason = p.reason();
  r.header = std::move(p.header());
  keepAlive_ = p.keepAlive();
  for (std::string_view v : r.header.values("Trailer")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view name = base::trim(v.substr(0, comma), " \t");
      if (!name.empty()) {
        std::string canonical = base::canonicalHeaderName(name);
        if (std::find(r.trailerNames.begin(), r.trailerNames.end(), canonical) ==
            r.trailerNames.end()) {
          r.trailerNames.push_back(std::move(canonical));
        }
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (r.status < 100) keepAlive_ = false;  // no valid answer: the connection is not trusted again
  if (r.status == 101) {
    // The connection now belongs to the switched protocol; it is never pooled.
    mode_ = Mode::none;
    keepAlive_ = false;
    r.contentLength = 0;
  } else if (p.isDone()) {
    mode_ = Mode::none;
    auto declared = p.contentLength();
    r.contentLength = headRequest_ && declared ? *declared : 0;
  } else if (p.chunked()) {
    mode_ = Mode::chunked;
  } else if (auto len = p.contentLength()) {
    mode_ = Mode::length;
    remaining_ = *len;
    r.contentLength = *len;
  } else {
    mode_ = Mode::untilClose;
    keepAlive_ = false;
  }
  if (gzipAsked_ && mode_ != Mode::none &&
      base::equalsIgnoreCase(r.header.value("Content-Encoding"), "gzip")) {
    gzip_ = std::make_unique<GzipDecoder>();
    r.header.remove("Content-Encoding");
    r.header.remove("Content-Length");
    r.contentLength.reset();
  }
  if (mode_ == Mode::none) bodyDone_ = true;
  r.body = shared_from_this();
  return r;
}

size_t Exchange::tryWriteHead(error_code& ec) {
  Conn& c = *conn_;
  // Setting the mode costs a system call each time; the socket keeps it.
  if (!c.sock.non_blocking()) c.sock.non_blocking(true, ec);
  if (ec) return 0;
  size_t n = c.sock.write_some(asio::buffer(c.head), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return 0;
  }
  return ec ? 0 : n;
}

void Exchange::decideContinue(Continue c) {
  if (continue_ != Continue::waiting) return;
  continue_ = c;
  if (continueTimer_) continueTimer_->cancel();
}

void Exchange::startWriter() {
  writerRunning_ = true;
  writerCompleted_ = false;
  if (!writerDone_) writerDone_.emplace(ex_, asio::steady_timer::time_point::max());
  asio::co_spawn(ex_, writeBody(shared_from_this(), conn_),
                 [self = shared_from_this()](std::exception_ptr) {
                   self->writerRunning_ = false;
                   self->writerDone_->cancel();
                 });
}

asio::awaitable<void> Exchange::waitWriter() {
  if (!writerRunning_) co_return;
  // A writer still reading the request body must not outlive the exchange: closing the stream ends
  // its read.
  if (req_.body) req_.body->close();
  while (writerRunning_) co_await writerDone_->async_wait(kTok);
}

asio::awaitable<base::Result<void>> Exchange::writeBuffers(Conn& c,
                                                           std::span<const asio::const_buffer> b) {
  auto [ec, n] = co_await asio::async_write(c.sock, b, kTok);
  if (ec) co_return base::Error("write request to backend: " + ec.message(), ec);
  co_return base::Result<void>();
}

asio::awaitable<void> Exchange::writeBody(std::shared_ptr<Exchange> self, std::shared_ptr<Conn> c) {
  Exchange& x = *self;
  std::shared_ptr<http::Body> body = x.req_.body;
  bool chunked = x.framing_.kind == BodyFraming::Kind::chunked;
  bool headSent = false;
  auto fail = [&](base::Error e, bool bodyReadFailed) {
    // A request body that cannot be read means the backend never gets a whole request: stop the
    // exchange. A failed write leaves the reader to see whether the backend answered anyway.
    if (bodyReadFailed) {
      x.writerError_ = std::move(e);
      c->close();
    }
  };

  if (x.bodyInHead_) {
    std::array<asio::const_buffer, 1> rest{
        asio::buffer(c->head.data() + x.headOffset_, c->head.size() - x.headOffset_)};
    auto r = co_await x.writeBuffers(*c, rest);
    if (r.ok()) x.writerCompleted_ = true;
    co_return;
  }

  if (x.expectContinue_) {
    std::array<asio::const_buffer, 1> head{asio::buffer(c->head)};
    auto r = co_await x.writeBuffers(*c, head);
    if (!r.ok()) co_return fail(r.takeError(), false);
    headSent = true;
    if (x.continue_ == Continue::waiting) {
      x.continueTimer_.emplace(x.ex_, kContinueWait);
      co_await x.continueTimer_->async_wait(kTok);
    }
    if (x.continue_ == Continue::skip || x.canceled_) co_return;
    x.continue_ = Continue::send;
  }

  if (!c->bodyBuf) c->bodyBuf = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  uint64_t sent = 0;
  char sizeLine[24];
  while (true) {
    size_t want = kBodyChunk;
    size_t lendMax = kLentChunk;
    if (!chunked) {
      if (sent == x.framing_.length) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, x.framing_.length - sent));
      lendMax = static_cast<size_t>(std::min<uint64_t>(lendMax, x.framing_.length - sent));
    }
    // Bytes the stream holds in memory (a captured body) go out from there, without a copy, and
    // in larger pieces.
    std::string_view lent = std::exchange(x.lentFirst_, std::string_view());
    if (lent.empty()) lent = body->lend(lendMax);
    const char* data = lent.data();
    size_t n = lent.size();
    if (lent.empty()) {
      auto r = co_await body->read(std::span<char>(c->bodyBuf.get(), want));
      if (!r.ok()) co_return fail(r.takeError(), true);
      data = c->bodyBuf.get();
      n = *r;
    }
    if (n == 0) {
      if (!chunked) {
        co_return fail(base::Error("request body ended after " + std::to_string(sent) + " of " +
                                   std::to_string(x.framing_.length) + " bytes"),
                       true);
      }
      break;
    }
    std::array<asio::const_buffer, 4> bufs;
    size_t k = 0;
    if (!headSent) bufs[k++] = asio::buffer(c->head);
    if (chunked) {
      int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
      bufs[k++] = asio::buffer(sizeLine, static_cast<size_t>(len));
    }
    bufs[k++] = asio::buffer(data, n);
    if (chunked) bufs[k++] = asio::buffer("\r\n", 2);
    auto w = co_await x.writeBuffers(*c, std::span(bufs.data(), k));
    if (!w.ok()) co_return fail(w.takeError(), false);
    headSent = true;
    sent += n;
  }
  std::array<asio::const_buffer, 2> bufs;
  size_t k = 0;
  if (!headSent) bufs[k++] = asio::buffer(c->head);
  if (chunked) bufs[k++] = asio::buffer("0\r\n\r\n", 5);
  if (k > 0) {
    auto w = co_await x.writeBuffers(*c, std::span(bufs.data(), k));
    if (!w.ok()) co_return fail(w.takeError(), false);
  }
  x.writerCompleted_ = true;
}

asio::awaitable<base::Result<size_t>> Exchange::read(std::span<char> buf) {
  if (closed_) co_return base::Error("read on a closed response body");
  if (bodyError_) co_return *bodyError_;
  if (bodyDone_ || buf.empty()) co_return size_t{0};
  // Not a conditional expression: g++ 12 destroys a co_await result inside one twice.
  base::Result<size_t> r = size_t{0};
  if (gzip_) {
    r = co_await readDecoded(buf);
  } else if (auto n = readBuffered(buf)) {
    r = *n;  // a small body usually arrives with its head: no I/O, no nested frame
  } else {
    r = co_await readRaw(buf);
  }
  if (!r.ok()) {
    bodyError_ = r.error();
    co_return r;
  }
  if (*r == 0) co_await onBodyEnd();
  co_return r;
}

std::optional<base::Result<size_t>> Exchange::readNow(std::span<char> buf) {
  if (closed_) return base::Error("read on a closed response body");
  if (bodyError_) return *bodyError_;
  if (bodyDone_ || buf.empty()) return size_t{0};
  if (gzip_) return std::nullopt;
  std::optional<size_t> n = readBuffered(buf);
  if (!n) return std::nullopt;
  if (*n == 0) {
    // The end: with the writer still running, read() lets its last completion run first.
    if (writerRunning_) return std::nullopt;
    bodyDone_ = true;
  }
  return *n;
}

bool Exchange::finishNow() {
  // finish() waits only for a writer that is still running.
  if (writerRunning_) return false;
  close();
  return true;
}

std::optional<size_t> Exchange::readBuffered(std::span<char> buf) {
  if (!conn_ || (mode_ != Mode::length && mode_ != Mode::untilClose)) return std::nullopt;
  if (mode_ == Mode::length && remaining_ == 0) return size_t{0};
  std::string_view pending = conn_->in.pending();
  if (pending.empty()) return std::nullopt;
  size_t n = std::min(pending.size(), buf.size());
  if (mode_ == Mode::length) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  std::memcpy(buf.data(), pending.data(), n);
  conn_->in.consume(n);
  if (mode_ == Mode::length) remaining_ -= n;
  return n;
}

asio::awaitable<base::Result<size_t>> Exchange::readRaw(std::span<char> buf) {
  if (!conn_) co_return canceled_ ? canceledError() : base::Error("backend connection closed");
  Conn& c = *conn_;
  switch (mode_) {
    case Mode::none:
      co_return size_t{0};
    case Mode::length:
    case Mode::untilClose: {
      size_t want = buf.size();
      if (mode_ == Mode::length) {
        if (remaining_ == 0) co_return size_t{0};
        want = static_cast<size_t>(std::min<uint64_t>(want, remaining_));
      }
      std::string_view pending = c.in.pending();
      size_t n = 0;
      if (!pending.empty()) {
        n = std::min(pending.size(), want);
        std::memcpy(buf.data(), pending.data(), n);
        c.in.consume(n);
      } else {
        error_code ec;
        size_t got = base::readArrived(c.sock, asio::buffer(buf.data(), want), ec);
        if (base::nothingArrived(ec)) {
          auto [ec2, got2] =
              co_await c.sock.async_read_some(base::inputBuffer(buf.data(), want), kTok);
          ec = ec2;
          got = got2;
        }
        if (ec) {
          if (ec == asio::error::eof && mode_ == Mode::untilClose && !canceled_) {
            co_return size_t{0};
          }
          co_return readFailure(ec, true);
        }
        n = got;
      }
      if (mode_ == Mode::length) remaining_ -= n;
      co_return n;
    }
    case Mode::chunked: {
      ChunkedReader chunks(c.reader.parser());
      while (true) {
        if (c.reader.parser().is_done()) {
          takeTrailers(c);
          co_return size_t{0};
        }
        std::string_view pending = c.in.pending();
        if (!pending.empty()) {
          size_t consumed = 0;
          size_t produced = 0;
          ParseStatus st = chunks.feed(pending, buf, consumed, produced);
          c.in.consume(consumed);
          if (st == ParseStatus::failed) co_return base::Error(chunks.error());
          if (produced > 0) co_return produced;
          if (st == ParseStatus::done) {
            takeTrailers(c);
            co_return size_t{0};
          }
        }
        error_code ec;
        size_t got = base::readArrived(c.sock, c.in.space(), ec);
        if (base::nothingArrived(ec)) {
          auto [ec2, got2] = co_await c.sock.async_read_some(base::inputBuffer(c.in.space()), kTok);
          ec = ec2;
          got = got2;
        }
        if (ec) co_return readFailure(ec, true);
        c.in.commit(got);
      }
    }
  }
  co_return size_t{0};
}

asio::awaitable<base::Result<size_t>> Exchange::readDecoded(std::span<char> buf) {
  if (!gzipIn_) gzipIn_ = std::make_unique_for_overwrite<char[]>(kGzipInputChunk);
  while (true) {
    std::string_view in(gzipIn_.get() + gzipBegin_, gzipEnd_ - gzipBegin_);
    size_t consumed = 0;
    size_t produced = 0;
    if (gzip_->decode(in, buf, consumed, produced) == GzipDecoder::Status::failed) {
      co_return base::Error(gzip_->error());
    }
    gzipBegin_ += consumed;
    if (produced > 0) co_return produced;
    if (gzipBegin_ < gzipEnd_) {
      if (consumed == 0) co_return base::Error("gzip: decoder made no progress");
      continue;
    }
    if (rawEnded_) {
      if (gzip_->finish() == GzipDecoder::Status::failed) co_return base::Error(gzip_->error());
      co_return size_t{0};
    }
    auto r = co_await readRaw(std::span<char>(gzipIn_.get(), kGzipInputChunk));
    if (!r.ok()) co_return r;
    gzipBegin_ = 0;
    gzipEnd_ = *r;
    if (*r == 0) rawEnded_ = true;
  }
}

asio::awaitable<void> Exchange::onBodyEnd() {
  bodyDone_ = true;
  // The writer's last completion is usually queued behind us: let it run before judging whether
  // the whole request went out.
  if (writerRunning_) co_await asio::post(ex_, asio::use_awaitable);
}

void Exchange::close() {
  if (closed_) return;
  closed_ = true;
  unsubscribe();
  if (!conn_) return;
  bool reusable = bodyDone_ && !bodyError_ && keepAlive_ && !canceled_ && !writerRunning_ &&
                  (!hasBody_ || writerCompleted_) && conn_->in.pending().empty();
  if (reusable) {
    impl_->release(std::move(conn_));
  } else {
    dropConnection();
  }
}

asio::awaitable<void> Exchange::finish() {
  // A backend may answer before it has read the whole request body (and read the rest after): the
  // response is complete while the writer is still sending. For a success the writer then gets a
  // moment to finish, so that the connection can go back to the pool instead of being closed; a
  // backend that does not read on is cut off when the moment is over. An error answered early
  // (413 and the like) usually means the body will not be read: that connection is closed, as is
  // one the backend has closed meanwhile (checked before it goes back).
  if (!closed_ && conn_ && writerRunning_ && bodyDone_ && !bodyError_ && keepAlive_ && !canceled_ &&
      finalStatus_ < 400) {
    // When the moment is over the writer stops whatever it waits for: the backend to take more,
    // or the client to send more (closing the request body ends that read). The handler may run
    // after cancel() when the timer had already expired: by then the connection may be back in
    // the pool, so it looks first whether the wait is still on.
    asio::steady_timer grace(ex_, kWriterGrace);
    auto waiting = std::make_shared<bool>(true);
    grace.async_wait([c = conn_, body = req_.body, waiting](error_code ec) {
      if (ec || !*waiting) return;
      c->close();
      if (body) body->close();
    });
    while (writerRunning_) co_await writerDone_->async_wait(kTok);
    *waiting = false;
    grace.cancel();
    if (conn_ && !conn_->quiet()) dropConnection();
  }
  close();
  co_await waitWriter();
}

}  // namespace

Transport::Transport(const Settings& settings) : impl_(std::make_shared<Impl>(settings)) {}

Transport::~Transport() { impl_->pool.closeAllIdle(); }

Transport& Transport::shared() {
  static Transport* t = new Transport();
  return *t;
}

asio::awaitable<base::Result<Response>> Transport::roundTrip(http::Request& req,
                                                             InformationalHook* hook) {
  return Exchange::run(std::make_shared<Exchange>(impl_, req, hook));
}

void Transport::closeIdleConnections() {
  impl_->pool.closeAllIdle();
  if (impl_->reaperStrand) {
    asio::post(*impl_->reaperStrand, [self = impl_] {
      self->reaper->cancel();
      self->surplusReaper->cancel();
    });
  }
}

Transport::Stats Transport::stats() const {
  Stats s;
  s.connectionsOpened = impl_->opened;
  s.dialFailures = impl_->dialFailures;
  s.exchangesOnReusedConnections = impl_->reusedExchanges;
  s.sentAgain = impl_->sentAgain;
  s.idle = impl_->pool.idleCount();
  return s;
}

}  // namespace screenproxy::forwarding::transport
