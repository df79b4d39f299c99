// The server's handle on the response to one request. The server implements it; the gate, the
// forwarder and the screening speak only this interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"
#include "http/raw_stream.h"

namespace screenproxy::http {

// Thrown by a handler to abandon a response that is already under way: the server closes the
// connection at once, without completing the response and without a log line.
struct ResponseAbort : std::exception {
  const char* what() const noexcept override { return "response aborted"; }
};

// The raw client connection after a take-over. The server neither reads from nor writes to it
// any more. Reads first deliver bytes the server had already read past the request head.
class HijackedConnection : public RawStream {
 public:
  // Buffered write: bytes go out when the buffer fills or on flush().
  virtual boost::asio::awaitable<base::Result<void>> write(std::string_view data) = 0;
  virtual boost::asio::awaitable<base::Result<void>> flush() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header map. A field named "Trailer:" + name set after the body is sent as a
  // trailer under that name; fields named by an announced "Trailer" field likewise.
  virtual HeaderMap& header() = 0;

  // A status from 100 to 199 other than 101 is an informational response, written at once with
  // the current header map. Any other status is the final status: recorded once (later calls are
  // ignored) and sent with the first flush or at the end of the handler.
  virtual boost::asio::awaitable<base::Result<void>> writeHeader(int status) = 0;
  // writeHeader() when it completes without sending anything: the same result and effect, or
  // nothing (and no effect) when writeHeader() is needed.
  virtual std::optional<base::Result<void>> writeHeaderNow(int status) {
    (void)status;
    return std::nullopt;
  }

  // Buffered body bytes; writes the final status 200 first when none was written. Returns the
  // number of bytes taken. For HEAD requests the bytes are counted, not sent.
  virtual boost::asio::awaitable<base::Result<size_t>> write(std::string_view data) = 0;
  // write() when it completes without sending (the bytes only join the buffer): the same result
  // and effect, or nothing (and no effect) when write() is needed.
  virtual std::optional<base::Result<size_t>> writeNow(std::string_view data) {
    (void)data;
    return std::nullopt;
  }

  // Sends the status line, the header fields and everything written so far at once. A response
  // of unknown length then goes out chunked (close-delimited for an HTTP/1.0 client).
  virtual boost::asio::awaitable<base::Result<void>> flush() = 0;

  // Takes over the raw client connection. Fails when the response was already started.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<HijackedConnection>>> hijack() = 0;
};

}  // namespace screenproxy::http
