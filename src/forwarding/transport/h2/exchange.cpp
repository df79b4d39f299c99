// One exchange over HTTP/2 (h2/exchange.h).
// Tested in tests/unit/forwarding/transport/h2/exchange_test.cpp.
#include "forwarding/transport/h2/exchange.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/ascii.h"
#include "forwarding/transport/gzip_rule.h"
#include "forwarding/transport/h1/backend_connection.h"
#include "forwarding/transport/h1/exchange.h"
#include "forwarding/transport/h1/response_body.h"
#include "forwarding/transport/h2/pool.h"
#include "forwarding/transport/pool/send_again.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;

namespace {

// A backend that keeps refusing a request (or keeps closing under it) is given up after this
// many attempts.
constexpr int kMaxAttempts = 5;

asio::awaitable<void> dial(std::shared_ptr<Transport::Impl> impl, std::shared_ptr<H2Connection> c,
                           asio::any_io_executor ex) {
  auto r = co_await impl->dialer->dial(c->key(), ex);
  if (r.ok()) {
    ++impl->opened;
    if (r->protocol == "h2" || c->key().scheme == "http") {
      c->connected(std::move(r->stream));
    } else {
      // The backend chose HTTP/1.1: from now on its exchanges go over HTTP/1.1 (offering it
      // alone), these included, and this connection is the first of them.
      impl->h2->learnHttp1(c->key());
      PoolKey key = c->key();
      key.http1Only = true;
      auto h1 = std::make_shared<BackendConnection>(std::move(key), std::move(r->stream));
      h1->home = loopOf(ex);
      impl->schedule(impl->pool.adopt(std::move(h1), Clock::now()));
      c->connectFailed(base::Error("http2: the backend chose HTTP/1.1"), true);
    }
  } else {
    ++impl->dialFailures;
    c->connectFailed(r.takeError());
  }
}

std::optional<uint64_t> declaredLength(const http::HeaderMap& h) {
  const std::string* v = h.get("Content-Length");
  if (v == nullptr) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

void H2Exchange::subscribe() {
  subscription_.start(req_.cancellation.get(), [self = shared_from_this()] {
    asio::post(self->ex_, [self] { self->onCancel(); });
  });
}

void H2Exchange::onCancel() {
  if (closed_) return;
  canceled_ = true;
  if (stream_) {
    if (conn_) conn_->abandon(*stream_);
    stream_->connectionFailed(canceledError());
    stream_->wake();
  }
}

std::shared_ptr<H2Connection> H2Exchange::connection(const H2Connection* avoid) {
  if (auto c = impl_->h2->find(key_, ex_, avoid)) return c;
  auto c = impl_->h2->open(key_, ex_);
  asio::co_spawn(ex_, dial(impl_, c, ex_), asio::detached);
  return c;
}

asio::awaitable<base::Result<Response>> H2Exchange::run(std::shared_ptr<H2Exchange> self,
                                                        PoolKey key) {
  H2Exchange& x = *self;
  x.key_ = std::move(key);
  x.ex_ = co_await asio::this_coro::executor;
  x.impl_->bind(x.ex_);
  x.body_ = x.req_.body;
  x.head_.build(x.req_, x.traits_.framing, x.traits_.requestsGzip);
  x.subscribe();
  // The connection of a failed attempt: the next one goes on another.
  std::shared_ptr<H2Connection> failedOn;
  for (int attempt = 1;; ++attempt) {
    if (x.canceled_) {
      x.unsubscribe();
      co_return canceledError();
    }
    x.conn_ = x.connection(failedOn.get());
    x.stream_ = std::make_shared<H2Stream>(x.ex_, x.body_, x.traits_.hasBody);
    if (x.traits_.framing.kind == BodyFraming::Kind::contentLength) {
      x.stream_->expectLength(x.traits_.framing.length);
    }
    x.reused_ = x.conn_->finishedStreams() > 0;
    if (x.reused_ && attempt == 1) ++x.impl_->reusedExchanges;
    base::Result<void> submitted = x.conn_->submit(x.stream_, x.head_, x.traits_.hasBody);
    if (!submitted.ok()) {
      x.unsubscribe();
      co_return submitted.takeError();
    }
    H2Stream& s = *x.stream_;
    while (true) {
      while (!s.informational.empty() && !x.canceled_) {
        H2Stream::Informational info = std::move(s.informational.front());
        s.informational.erase(s.informational.begin());
        if (x.hook_) co_await x.hook_->informational(info.status, info.header);
      }
      if (x.canceled_) break;
      if (s.headDone) co_return x.makeResponse();
      if (s.failure) break;
      co_await s.wait(asio::use_awaitable);
    }
    if (x.conn_) x.conn_->abandon(s);
    failedOn = std::move(x.conn_);
    co_await x.stopBodyRead();
    if (x.canceled_) {
      x.unsubscribe();
      co_return canceledError();
    }
    if (s.useHttp1) {
      x.unsubscribe();
      co_return co_await Exchange::run(std::make_shared<Exchange>(x.impl_, x.req_, x.hook_));
    }
    base::Error error = *s.failure;
    if (attempt < kMaxAttempts) {
      if (s.unprocessed) {
        // The backend has not seen the request: it goes again, with its body from the start.
        if (!s.bodyTouched()) {
          ++x.impl_->sentAgain;
          continue;
        }
        if (auto again = x.body_->reopen()) {
          x.body_ = std::move(again);
          ++x.impl_->sentAgain;
          continue;
        }
        x.unsubscribe();
        co_return base::Error(
            "http2: the backend did not process the request, and its body cannot be sent again");
      }
      FailureStage stage =
          s.responseStarted ? FailureStage::afterResponseStarted : FailureStage::beforeResponse;
      if (shouldSendAgain(s.connectionReused, x.traits_.hasBody, x.traits_.idempotent, stage)) {
        ++x.impl_->sentAgain;
        continue;
      }
    }
    x.unsubscribe();
    co_return error;
  }
}

Response H2Exchange::makeResponse() {
  H2Stream& s = *stream_;
  Response r;
  r.status = s.status;
  r.reusedConnection = reused_;
  r.protoMajor = 2;
  r.protoMinor = 0;
  r.header = std::move(s.header);
  r.trailerNames = announcedTrailers(r.header);
  const bool headRequest = req_.method == "HEAD";
  const bool bodyFollows = !headRequest && !s.endedWithHead && r.status != 204 && r.status != 304;
  std::optional<uint64_t> declared = declaredLength(r.header);
  if (!bodyFollows) {
    r.contentLength = headRequest && declared ? *declared : 0;
  } else {
    r.contentLength = declared;
  }
  if (decodesGzip(traits_.requestsGzip, bodyFollows, r.header)) {
    inflate_ = std::make_unique<InflatingReader>();
    r.header.remove("Content-Encoding");
    r.header.remove("Content-Length");
    r.contentLength.reset();
  }
  bodyDone_ = !bodyFollows;
  r.body = shared_from_this();
  return r;
}

base::Result<size_t> H2Exchange::failBody(base::Error e) {
  bodyError_ = e;
  return e;
}

std::optional<base::Result<size_t>> H2Exchange::takeRaw(std::span<char> buf) {
  H2Stream& s = *stream_;
  if (size_t n = s.takeBuffered(buf)) {
    if (conn_) conn_->consumed(s.id(), n);
    return n;
  }
  if (canceled_) return failBody(canceledError());
  if (s.remoteEnded) return size_t{0};
  if (s.failure) return failBody(*s.failure);
  return std::nullopt;
}

asio::awaitable<base::Result<size_t>> H2Exchange::readRaw(std::span<char> buf) {
  H2Stream& s = *stream_;
  while (true) {
    if (auto r = takeRaw(buf)) co_return std::move(*r);
    s.readInto(buf);
    co_await s.wait(asio::use_awaitable);
    if (size_t n = s.takeDirect()) {
      if (conn_) conn_->consumed(s.id(), n);
      co_return n;
    }
  }
}

asio::awaitable<base::Result<size_t>> H2Exchange::readDecoded(std::span<char> buf) {
  auto r = co_await inflate_->read(buf, [this](std::span<char> raw) { return readRaw(raw); });
  if (!r.ok()) bodyError_ = r.error();
  co_return r;
}

asio::awaitable<base::Result<size_t>> H2Exchange::read(std::span<char> buf) {
  if (closed_) co_return base::Error("read on a closed response body");
  if (bodyError_) co_return *bodyError_;
  if (bodyDone_ || buf.empty()) co_return size_t{0};
  // Not a conditional expression: g++ 12 destroys a co_await result inside one twice.
  base::Result<size_t> r = size_t{0};
  if (inflate_) {
    r = co_await readDecoded(buf);
  } else {
    r = co_await readRaw(buf);
  }
  if (r.ok() && *r == 0) bodyDone_ = true;
  co_return r;
}

std::optional<base::Result<size_t>> H2Exchange::readNow(std::span<char> buf) {
  if (closed_) return base::Error("read on a closed response body");
  if (bodyError_) return *bodyError_;
  if (bodyDone_ || buf.empty()) return size_t{0};
  if (inflate_) return std::nullopt;
  auto r = takeRaw(buf);
  if (r && r->ok() && **r == 0) bodyDone_ = true;
  return r;
}

const http::HeaderMap& H2Exchange::trailers() const {
  if (stream_ && bodyDone_ && !bodyError_) return stream_->trailers;
  return ResponseBody::trailers();
}

void H2Exchange::close() {
  if (closed_) return;
  closed_ = true;
  unsubscribe();
  // A stream still open (the body not read to its end, or the request body still going) is
  // reset; the connection carries on with its other streams.
  if (stream_ && conn_) conn_->abandon(*stream_);
  if (stream_) stream_->dropBody();
  conn_.reset();
}

bool H2Exchange::finishNow() {
  // finish() waits only for a read of the request body still under way.
  if (stream_ && stream_->bodyReading()) return false;
  close();
  return true;
}

asio::awaitable<void> H2Exchange::finish() {
  close();
  co_await stopBodyRead();
}

asio::awaitable<void> H2Exchange::stopBodyRead() {
  // A read of the request body must not outlive the exchange (the server reads the client's
  // socket after it): closing the body ends it.
  if (stream_ && stream_->bodyReading()) {
    body_->close();
    while (stream_->bodyReading()) co_await stream_->wait(asio::use_awaitable);
  }
}

}  // namespace screenproxy::forwarding::transport
