// The writing task of an exchange (request_writer.h).
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp.
#include "forwarding/transport/h1/request_writer.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyChunk = 32 * 1024;
constexpr size_t kLentChunk = 1024 * 1024;
// A request body up to this size that is held in memory whole goes out in one write with the head.
constexpr size_t kInlineBody = 64 * 1024;
constexpr auto kContinueWait = std::chrono::seconds(1);

}  // namespace

bool RequestWriter::appendBodyToHead(std::string& head) {
  if (hasBody_ && !expectContinue_ && framing_.kind == BodyFraming::Kind::contentLength &&
      framing_.length <= kInlineBody) {
    std::string_view lent = req_.body->lend(static_cast<size_t>(framing_.length));
    if (lent.size() == framing_.length) {
      head.append(lent);
      bodyInHead_ = true;
    } else {
      lentFirst_ = lent;  // counted as read already: the writing task sends it first
    }
  }
  return bodyInHead_;
}

void RequestWriter::start(std::shared_ptr<RequestWriter> self, std::shared_ptr<BackendConnection> c,
                          const asio::any_io_executor& ex, size_t written) {
  RequestWriter& w = *self;
  w.ex_ = ex;
  w.headOffset_ = written;
  w.running_ = true;
  w.completed_ = false;
  if (!w.done_) w.done_.emplace(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, write(self, std::move(c)), [self](std::exception_ptr) {
    self->running_ = false;
    self->done_->cancel();
  });
}

asio::awaitable<void> RequestWriter::stop() {
  if (!running_) co_return;
  // A writer still reading the request body must not outlive the exchange: closing the stream ends
  // its read.
  if (req_.body) req_.body->close();
  while (running_) co_await done_->async_wait(kTok);
}

asio::awaitable<base::Result<void>> RequestWriter::writeBuffers(
    BackendConnection& c, std::span<const asio::const_buffer> b) {
  auto [ec, n] = co_await c.stream.asyncWrite(b, kTok);
  if (ec) co_return base::Error("write request to backend: " + ec.message(), ec);
  co_return base::Result<void>();
}

asio::awaitable<void> RequestWriter::write(std::shared_ptr<RequestWriter> self,
                                           std::shared_ptr<BackendConnection> c) {
  RequestWriter& x = *self;
  std::shared_ptr<http::Body> body = x.req_.body;
  bool chunked = x.framing_.kind == BodyFraming::Kind::chunked;
  bool headSent = false;
  auto fail = [&](base::Error e, bool bodyReadFailed) {
    // A request body that cannot be read means the backend never gets a whole request: stop the
    // exchange. A failed write leaves the reader to see whether the backend answered anyway.
    if (bodyReadFailed) {
      x.error_ = std::move(e);
      c->close();
    }
  };

  if (x.bodyInHead_) {
    std::array<asio::const_buffer, 1> rest{
        asio::buffer(c->head.data() + x.headOffset_, c->head.size() - x.headOffset_)};
    auto r = co_await x.writeBuffers(*c, rest);
    if (r.ok()) x.completed_ = true;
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
  x.completed_ = true;
}

}  // namespace screenproxy::forwarding::transport
