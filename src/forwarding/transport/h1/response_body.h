// The reading of a response body from its backend connection: the framing chosen from the final
// head (none, a declared length, chunked with its trailer fields, or until the backend closes),
// whether the connection may carry another exchange afterwards, and the gzip decoding when the
// gzip rule says so (gzip_rule.h). Bytes already read with the head are taken first, without I/O;
// then reads take what has arrived before they wait (base/socket_input.h).
// All of it runs on the exchange's executor; the exchange (exchange.h) is the ResponseBody the
// forwarder reads, and asks this reader for the bytes.
// Tested in tests/unit/forwarding/transport/h1/response_body_test.cpp (the framing and gzip
// decisions), and with the whole transport in tests/unit/forwarding/forwarder_test.cpp (the
// relayed bodies, GzipDecodedOnlyWhenTheTransportAskedForIt, TrailersFollowTheBody,
// BackendClosesInTheMiddleOfTheBody).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "forwarding/transport/gzip_decoder.h"
#include "forwarding/transport/h1/backend_connection.h"
#include "forwarding/transport/h1/request_writer.h"
#include "forwarding/transport/transport.h"
#include "http/header_map.h"

namespace screenproxy::forwarding::transport {

// The failure of an exchange, or of a read of its body, once its request was cancelled.
base::Error canceledError();

class ResponseBodyReader {
 public:
  // The writer's failure to read the request body is the reason reported when the backend
  // connection fails after it.
  explicit ResponseBodyReader(const RequestWriter& writer) : writer_(writer) {}

  // Chooses the framing from the final head p (a HEAD request's answer has no body) and whether
  // it is inflated (then r loses its encoding fields); sets r's declared length. A 101 has no
  // body: its connection belongs to the switched protocol.
  void start(HeadReader& p, Response& r, bool headRequest, bool transportAskedGzip);

  // False when the connection cannot carry another exchange: the backend said so, the body ends
  // at the close, there was no valid answer, or the protocol switched.
  bool keepAlive() const { return keepAlive_; }
  bool done() const { return done_; }
  void markDone() { done_ = true; }
  const std::optional<base::Error>& error() const { return error_; }
  void fail(base::Error e) { error_ = std::move(e); }
  bool decoding() const { return inflate_ != nullptr; }
  void cancel() { canceled_ = true; }
  const http::HeaderMap& trailers() const { return trailers_; }

  // Bytes of the body already read (with the head or by an earlier read), de-chunked, or 0 at
  // its end when that has been read; nothing when I/O is needed. c may be null (the connection
  // is gone).
  std::optional<base::Result<size_t>> readBuffered(BackendConnection* c, std::span<char> buf) {
    if (c == nullptr) return std::nullopt;
    if (mode_ == Mode::chunked) return readBufferedChunks(*c, buf);
    if (mode_ != Mode::length && mode_ != Mode::untilClose) return std::nullopt;
    if (mode_ == Mode::length && remaining_ == 0) return size_t{0};
    std::string_view pending = c->in.pending();
    if (pending.empty()) return std::nullopt;
    size_t n = std::min(pending.size(), buf.size());
    if (mode_ == Mode::length) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    std::memcpy(buf.data(), pending.data(), n);
    c->in.consume(n);
    if (mode_ == Mode::length) remaining_ -= n;
    return n;
  }
  // The body as the backend sent it, de-chunked; 0 at its end.
  boost::asio::awaitable<base::Result<size_t>> readRaw(BackendConnection* c, std::span<char> buf);
  // The body inflated; 0 at its end.
  boost::asio::awaitable<base::Result<size_t>> readDecoded(BackendConnection* c,
                                                           std::span<char> buf);

 private:
  enum class Mode { none, length, chunked, untilClose };

  base::Error readFailure(const boost::system::error_code& ec) const;
  std::optional<base::Result<size_t>> readBufferedChunks(BackendConnection& c, std::span<char> buf);
  // The end of a chunked body: its trailer fields are taken from the parser (once).
  void takeTrailers(BackendConnection& c);

  const RequestWriter& writer_;
  Mode mode_ = Mode::none;
  uint64_t remaining_ = 0;
  bool keepAlive_ = true;
  bool done_ = false;
  bool canceled_ = false;
  std::optional<base::Error> error_;
  std::unique_ptr<InflatingReader> inflate_;
  http::HeaderMap trailers_;
  bool trailersTaken_ = false;
};

}  // namespace screenproxy::forwarding::transport
