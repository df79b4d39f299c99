// The reading of a response body (response_body.h).
// Tested in tests/unit/forwarding/transport/h1/response_body_test.cpp and
// tests/unit/forwarding/forwarder_test.cpp.
#include "forwarding/transport/h1/response_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "forwarding/transport/gzip_rule.h"

namespace screenproxy::forwarding::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// With as_tuple an awaited read yields its error code as a value instead of throwing, so readRaw
// can tell an ordinary end of stream from a failure.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
const char kCanceledText[] = "request canceled";

}  // namespace

base::Error canceledError() {
  return base::Error(kCanceledText, std::make_error_code(std::errc::operation_canceled));
}

// Needs a head that p has finished reading and r.status and r.header already filled in. The order
// of the branches matters: isDone() is asked before chunked() and contentLength(), so an answer to
// HEAD that declares either framing still gets no body.
void ResponseBodyReader::start(HeadReader& p, Response& r, bool headRequest,
                               bool transportAskedGzip) {
  keepAlive_ = p.keepAlive();
  if (r.status < 100) keepAlive_ = false;  // no valid answer: the connection is not trusted again
  if (r.status == 101) {
    // The connection now belongs to the switched protocol; it is never pooled.
    mode_ = Mode::none;
    keepAlive_ = false;
    r.contentLength = 0;
  } else if (p.isDone()) {
    mode_ = Mode::none;
    auto declared = p.contentLength();
    // A HEAD answer declaring 1234 bytes reports 1234 although nothing will be read; a 204 reports
    // 0.
    r.contentLength = headRequest && declared ? *declared : 0;
  } else if (p.chunked()) {
    // Chunked framing implies that Beast's parser read the head, since the direct scan refuses
    // Transfer-Encoding. That is why the chunked paths may use reader.parser().
    mode_ = Mode::chunked;
  } else if (auto len = p.contentLength()) {
    mode_ = Mode::length;
    remaining_ = *len;
    r.contentLength = *len;
  } else {
    mode_ = Mode::untilClose;
    keepAlive_ = false;
  }
  // Runs after the framing is chosen because the rule needs to know whether there is a body. The
  // declared length counts compressed bytes, so it is withdrawn from r, while remaining_ keeps it
  // to find the end of the body on the wire.
  if (decodesGzip(transportAskedGzip, mode_ != Mode::none, r.header)) {
    inflate_ = std::make_unique<InflatingReader>();
    r.header.remove("Content-Encoding");
    r.header.remove("Content-Length");
    r.contentLength.reset();
  }
  if (mode_ == Mode::none) done_ = true;
}

// The order sets which cause is reported: cancellation first, then the request writer's error, and
// only then what the socket said, which may be just a consequence of those.
base::Error ResponseBodyReader::readFailure(const error_code& ec) const {
  if (canceled_) return canceledError();
  if (writer_.error()) return *writer_.error();
  if (ec == asio::error::eof) {
    return base::Error("backend closed the connection before the end of the body", ec);
  }
  return base::Error("read from backend: " + ec.message(), ec);
}

void ResponseBodyReader::takeTrailers(BackendConnection& c) {
  // Reads repeated after the end come here again; a second move would overwrite trailers_ with the
  // moved-from map.
  if (trailersTaken_) return;
  trailersTaken_ = true;
  trailers_ = std::move(c.reader.parser().trailers());
}

std::optional<base::Result<size_t>> ResponseBodyReader::readBufferedChunks(BackendConnection& c,
                                                                           std::span<char> buf) {
  // The parser may have finished in an earlier call that returned data, so the end is checked
  // before looking for pending bytes.
  if (c.reader.parser().is_done()) {
    takeTrailers(c);
    return size_t{0};
  }
  std::string_view pending = c.in.pending();
  if (pending.empty()) return std::nullopt;
  ChunkedReader chunks(c.reader.parser());
  size_t consumed = 0;
  size_t produced = 0;
  ParseStatus st = chunks.feed(pending, buf, consumed, produced);
  c.in.consume(consumed);
  if (st == ParseStatus::failed) return base::Error(chunks.error());
  // Data goes before the end. If "5\r\nhello\r\n0\r\n\r\n" is pending and buf has room, one feed
  // produces 5 and reports done: 5 is returned now, and the next call returns 0 with the trailers
  // taken.
  if (produced > 0) return produced;
  if (st == ParseStatus::done) {
    takeTrailers(c);
    return size_t{0};
  }
  return std::nullopt;
}

// A result of 0 means the end of the body, so buf must not be empty.
asio::awaitable<base::Result<size_t>> ResponseBodyReader::readRaw(BackendConnection* conn,
                                                                  std::span<char> buf) {
  if (conn == nullptr) {
    co_return canceled_ ? canceledError() : base::Error("backend connection closed");
  }
  BackendConnection& c = *conn;
  switch (mode_) {
    case Mode::none:
      co_return size_t{0};
    case Mode::length:
    case Mode::untilClose: {
      size_t want = buf.size();
      if (mode_ == Mode::length) {
        if (remaining_ == 0) co_return size_t{0};
        // With 10 bytes remaining and a 4096-byte buf, want is 10, so bytes after this body are
        // never taken as part of it.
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
        size_t got = c.stream.readArrived(asio::buffer(buf.data(), want), ec);
        // The coroutine suspends only when the socket had nothing to give at once.
        if (base::nothingArrived(ec)) {
          auto [ec2, got2] =
              co_await c.stream.asyncReadSome(base::inputBuffer(buf.data(), want), kTok);
          ec = ec2;
          got = got2;
        }
        if (ec) {
          // Without a declared length the close is the normal end. With bytes still owed, or after
          // a cancel, it is a failure.
          if (ec == asio::error::eof && mode_ == Mode::untilClose && !canceled_) {
            co_return size_t{0};
          }
          co_return readFailure(ec);
        }
        n = got;
      }
      if (mode_ == Mode::length) remaining_ -= n;
      co_return n;
    }
    case Mode::chunked: {
      // Decoding progress lives in the connection's parser, so a new ChunkedReader for each call
      // loses nothing.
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
        // Chunked input goes to the connection's buffer, not to buf, because it still carries
        // chunk headers and may stop in the middle of one.
        size_t got = c.stream.readArrived(c.in.space(), ec);
        if (base::nothingArrived(ec)) {
          auto [ec2, got2] = co_await c.stream.asyncReadSome(base::inputBuffer(c.in.space()), kTok);
          ec = ec2;
          got = got2;
        }
        // End of stream is always an error here, as the last chunk has not been parsed yet.
        if (ec) co_return readFailure(ec);
        c.in.commit(got);
      }
    }
  }
  co_return size_t{0};
}

// Call only when decoding() is true, otherwise inflate_ is null. The inflater pulls its input
// through readRaw, so framing, cancellation and trailers work as for a plain body.
asio::awaitable<base::Result<size_t>> ResponseBodyReader::readDecoded(BackendConnection* c,
                                                                      std::span<char> buf) {
  co_return co_await inflate_->read(buf,
                                    [this, c](std::span<char> raw) { return readRaw(c, raw); });
}

}  // namespace screenproxy::forwarding::transport
