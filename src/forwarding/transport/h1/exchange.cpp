// One exchange of the transport (exchange.h).
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp.
#include "forwarding/transport/h1/exchange.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "base/ascii.h"
#include "base/log.h"
#include "forwarding/transport/h1/upgraded_connection.h"
#include "forwarding/transport/reach/proxy_selection.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxInformational = 5;
// How long a writer still sending the request body may go on after the whole response was read.
constexpr auto kWriterGrace = std::chrono::milliseconds(250);

}  // namespace

void Exchange::subscribe() {
  subscription_.start(req_.cancellation.get(), [self = shared_from_this()] {
    asio::post(self->ex_, [self] { self->onCancel(); });
  });
}

void Exchange::onCancel() {
  canceled_ = true;
  if (waiting_ && impl_->pool.withdraw(key_, waiting_.get())) waiting_->fail(canceledError());
  if (conn_) conn_->close();
  writer_.cancel();
  body_.cancel();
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
  // The proxy, chosen once per process from the environment (none for a direct connection).
  auto proxy = ProxySelection::process().proxyFor(req.url);
  if (!proxy.ok()) co_return proxy.takeError();
  if (*proxy) {
    const http::Url& p = **proxy;
    x.key_.proxy = p.toString();
    // An http backend through an http or https proxy: requests in absolute form. An https
    // backend is reached through a tunnel the dialer opens.
    if (http && (p.scheme == "http" || p.scheme == "https")) {
      x.via_.emplace();
      if (p.hasUser) x.via_->proxyAuthorization = basicAuthorization(p.username(), p.password());
    }
  }
  x.key_.scheme = http ? "http" : "https";
  x.key_.host = req.url.hostname();
  x.key_.port = req.url.port();
  if (x.key_.port.empty()) x.key_.port = http ? "80" : "443";
  // A request that asks to switch protocols needs HTTP/1.1 all the way.
  x.key_.http1Only = !http && (req.header.has("Upgrade") || x.impl_->h2->speaksHttp1Only(x.key_));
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
    if (x.impl_->pool.mayHaveIdle(loopOf(x.ex_))) {
      idle = x.impl_->pool.takeIdle(x.key_, Clock::now(), loopOf(x.ex_));
    }
    if (idle) {
      x.conn_ = std::static_pointer_cast<BackendConnection>(std::move(idle));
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
      x.conn_ = std::static_pointer_cast<BackendConnection>(std::move(pc));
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
    x.writer_.reset();
    x.conn_->head.clear();
    appendRequestHead(x.conn_->head, req, x.framing_, x.gzipAsked_, x.via_ ? &*x.via_ : nullptr);
    // A body held in memory whole (a screened body) goes out with the head in one write, as a
    // bodiless request does: usually no writing task at all.
    const bool bodyInHead = x.writer_.appendBodyToHead(x.conn_->head);
    base::Result<void> r;
    // The whole request went out here, without a writing task: the answer's first read may then
    // wait for the poller without trying (see below).
    bool sentWhole = false;
    if (bodyInHead) {
      error_code ec;
      size_t n = x.conn_->stream.tryWrite(asio::buffer(x.conn_->head), ec);
      if (!ec && n == x.conn_->head.size()) {
        x.writer_.markSent();
        sentWhole = true;
      } else if (!ec) {
        // The rest through the writing task, so that an answer that comes first is read.
        RequestWriter::start(x.writer(), x.conn_, x.ex_, n);
      }
      // A failed write, as in the writing task, leaves the reader to see whether the backend
      // answered anyway.
    } else if (x.hasBody_) {
      RequestWriter::start(x.writer(), x.conn_, x.ex_);
    } else {
      error_code ec;
      size_t n = x.conn_->stream.tryWrite(asio::buffer(x.conn_->head), ec);
      std::string& head = x.conn_->head;
      if (!ec && n < head.size()) {
        auto [aec, more] = co_await x.conn_->stream.asyncWrite(
            asio::buffer(head.data() + n, head.size() - n), kTok);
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
      BackendConnection& c = *x.conn_;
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
        if (!waitFirst) n = c.stream.readArrived(c.in.space(), ec);
        if (waitFirst || base::nothingArrived(ec)) {
          auto [ec2, n2] = co_await c.stream.asyncReadSome(base::inputBuffer(c.in.space()), kTok);
          ec = ec2;
          n = n2;
        }
        if (ec) {
          x.stage_ = x.responseStarted_ ? FailureStage::afterResponseStarted
                                        : FailureStage::beforeResponse;
          r = x.readFailure(ec);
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
    co_await x.writer_.stop();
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

asio::awaitable<base::Result<Response>> Exchange::upgrade(std::shared_ptr<Exchange> self) {
  Exchange& x = *self;
  Response res = x.makeResponse();
  // The request goes out whole before the connection changes hands: body bytes still on their
  // way would mix with the switched protocol's. A request whose body was held back (it expected
  // "100 Continue" and got the 101 instead) switches without it.
  while (x.writer_.running()) co_await x.writer_.asyncWaitDone(kTok);
  if (x.canceled_) {
    x.dropConnection();
    x.unsubscribe();
    co_return canceledError();
  }
  if (x.hasBody_ && !x.writer_.completed() &&
      x.writer_.continueState() != RequestWriter::Continue::skip) {
    base::Error error = x.writer_.error() ? *x.writer_.error()
                                          : base::Error(
                                                "write request to backend: cut short by the "
                                                "backend's switch of protocols");
    x.dropConnection();
    x.unsubscribe();
    co_return error;
  }
  // Only the socket goes on: the connection's buffers are dropped, after the bytes that came
  // behind the 101 head have been set aside for the first reads.
  std::string early(x.conn_->in.pending());
  const void* home = x.conn_->home;
  auto upgraded =
      std::make_shared<UpgradedConnection>(std::move(x.conn_->stream), std::move(early));
  x.conn_.reset();
  x.impl_->pool.discarded(x.key_, home);
  // Cancellation is the upgraded connection's owner's business from here on.
  x.unsubscribe();
  res.upgraded = std::move(upgraded);
  co_return res;
}

void Exchange::dropConnection() {
  if (conn_) {
    conn_->close();
    const void* home = conn_->home;
    conn_.reset();
    impl_->pool.discarded(key_, home);
  }
}

base::Error Exchange::readFailure(const error_code& ec) {
  if (canceled_) return canceledError();
  if (writer_.error()) return *writer_.error();
  if (ec == asio::error::eof) {
    if (!responseStarted_) return base::Error("backend closed the connection before answering", ec);
    return base::Error("backend closed the connection inside the response head", ec);
  }
  return base::Error("read from backend: " + ec.message(), ec);
}

std::optional<base::Result<void>> Exchange::takeHead() {
  BackendConnection& c = *conn_;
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
      if (status == 100) writer_.decideContinue(RequestWriter::Continue::send);
      if (hook_) {
        // Relayed by the reading task before it reads on (see run()).
        informationalReady_ = true;
        return std::nullopt;
      }
      c.reader.start(headRequest_);
      continue;
    }
    // A final status before "100 Continue": the body is not sent.
    writer_.decideContinue(RequestWriter::Continue::skip);
    return base::Result<void>();
  }
}

Response Exchange::makeResponse() {
  HeadReader& p = conn_->reader;
  Response r;
  r.status = p.status();
  r.reusedConnection = conn_->exchanges > 1;
  finalStatus_ = r.status;
  r.protoMajor = p.versionMajor();
  r.protoMinor = p.versionMinor();
  r.reason = p.reason();
  r.header = std::move(p.header());
  r.trailerNames = announcedTrailers(r.header);
  body_.start(p, r, headRequest_, gzipAsked_);
  r.body = shared_from_this();
  return r;
}

asio::awaitable<base::Result<size_t>> Exchange::read(std::span<char> buf) {
  if (closed_) co_return base::Error("read on a closed response body");
  if (body_.error()) co_return *body_.error();
  if (body_.done() || buf.empty()) co_return size_t{0};
  // Not a conditional expression: g++ 12 destroys a co_await result inside one twice.
  base::Result<size_t> r = size_t{0};
  if (body_.decoding()) {
    r = co_await body_.readDecoded(conn_.get(), buf);
  } else if (auto n = body_.readBuffered(conn_.get(), buf)) {
    r = std::move(*n);  // a small body usually arrives with its head: no I/O, no nested frame
  } else {
    r = co_await body_.readRaw(conn_.get(), buf);
  }
  if (!r.ok()) {
    body_.fail(r.error());
    co_return r;
  }
  if (*r == 0) co_await onBodyEnd();
  co_return r;
}

std::optional<base::Result<size_t>> Exchange::readNow(std::span<char> buf) {
  if (closed_) return base::Error("read on a closed response body");
  if (body_.error()) return *body_.error();
  if (body_.done() || buf.empty()) return size_t{0};
  if (body_.decoding()) return std::nullopt;
  std::optional<base::Result<size_t>> n = body_.readBuffered(conn_.get(), buf);
  if (!n) return std::nullopt;
  if (!n->ok()) {
    body_.fail(n->error());
    return std::move(*n);
  }
  if (**n == 0) {
    // The end: with the writer still running, read() lets its last completion run first.
    if (writer_.running()) return std::nullopt;
    body_.markDone();
  }
  return std::move(*n);
}

bool Exchange::finishNow() {
  // finish() waits only for a writer that is still running.
  if (writer_.running()) return false;
  close();
  return true;
}

asio::awaitable<void> Exchange::onBodyEnd() {
  body_.markDone();
  // The writer's last completion is usually queued behind us: let it run before judging whether
  // the whole request went out.
  if (writer_.running()) co_await asio::post(ex_, asio::use_awaitable);
}

void Exchange::close() {
  if (closed_) return;
  closed_ = true;
  unsubscribe();
  if (!conn_) return;
  bool reusable = body_.done() && !body_.error() && body_.keepAlive() && !canceled_ &&
                  !writer_.running() && (!hasBody_ || writer_.completed()) &&
                  conn_->in.pending().empty();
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
  if (!closed_ && conn_ && writer_.running() && body_.done() && !body_.error() &&
      body_.keepAlive() && !canceled_ && finalStatus_ < 400) {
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
    while (writer_.running()) co_await writer_.asyncWaitDone(kTok);
    *waiting = false;
    grace.cancel();
    if (conn_ && !conn_->quiet()) dropConnection();
  }
  close();
  co_await writer_.stop();
}

}  // namespace screenproxy::forwarding::transport
