// The server's implementation of http::ResponseWriter: buffers the body until the framing can be
// chosen (Content-Length when the whole body is known at the end of the handler, chunked when it
// is not, close-delimited for HTTP/1.0), writes informational responses at once, sends trailers
// after the last chunk and hands the raw connection over on request. Tested in
// tests/unit/server/server_response_writer_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.h"

namespace screenproxy::server {

// Where the response bytes go; the connection implements it.
class ClientOutput {
 public:
  virtual ~ClientOutput() = default;
  // Writes every byte of the buffers, in order.
  virtual boost::asio::awaitable<base::Result<void>> writeAll(
      std::span<const boost::asio::const_buffer> buffers) = 0;
  // Writes what the connection takes at once, without waiting: the number of bytes written from
  // the front of the buffers (possibly 0), or the failure.
  virtual base::Result<size_t> writeNow(std::span<const boost::asio::const_buffer> buffers) {
    (void)buffers;
    return size_t{0};
  }
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<http::HijackedConnection>>>
  hijack() = 0;
};

// What the response needs to know of the request it answers.
struct ResponseContext {
  int protoMajor = 1;
  int protoMinor = 1;
  bool isHead = false;
  // The client asked to close (Connection: close), or HTTP/1.0 without keep-alive.
  bool wantsClose = false;
  // HTTP/1.0 with Connection: keep-alive.
  bool http10KeepAlive = false;
};

class ServerResponseWriter final : public http::ResponseWriter {
 public:
  // Body bytes held before the framing is chosen; a larger body without a declared length goes
  // out chunked.
  static constexpr size_t kBufferBeforeChunking = 16 * 1024;

  ServerResponseWriter(ClientOutput& out, ResponseContext ctx) : out_(out), ctx_(ctx) {}

  http::HeaderMap& header() override { return replaced_ ? discarded_ : header_; }
  boost::asio::awaitable<base::Result<void>> writeHeader(int status) override;
  std::optional<base::Result<void>> writeHeaderNow(int status) override;
  boost::asio::awaitable<base::Result<size_t>> write(std::string_view data) override;
  std::optional<base::Result<size_t>> writeNow(std::string_view data) override;
  boost::asio::awaitable<base::Result<void>> flush() override;
  boost::asio::awaitable<base::Result<std::unique_ptr<http::HijackedConnection>>> hijack() override;

  // Completes the response after the handler returned: the head if it was not sent, the
  // buffered body, the last chunk and the trailers.
  boost::asio::awaitable<base::Result<void>> finish();
  // finish() when the connection takes the whole rest at once: the result, or nothing when
  // finish() must still be awaited for what is left (it then sends only that).
  std::optional<base::Result<void>> finishNow();

  // For a response abort: sends what the handler wrote so far (the head and the body bytes
  // held), without completing the response; nothing when no status was written.
  boost::asio::awaitable<void> sendPartial();

  // The connection must be closed after this response (also after a failed write).
  bool closeAfter() const { return closeAfter_ || failed_; }
  // Asks for the connection to be closed after the response; adds "Connection: close" when the
  // head has not gone out yet.
  void requestClose() { closeAfter_ = true; }
  // The request turned out to be malformed while the handler ran (its body framing): unless the
  // head went out already, the handler's response is dropped and this error response is sent
  // instead, and the connection is closed.
  void replaceWithError(int status, std::string_view body);
  bool hijacked() const { return hijacked_; }

  // The connection's buffer for answer bytes, lent for this response so that its head is written
  // into memory that is there already: take it before anything is written, and give it back when
  // the response is done with (it is kept only while small).
  static constexpr size_t kKeptBuffer = 4096;
  void borrowBuffer(std::string& spare) {
    pending_.swap(spare);
    pending_.clear();
  }
  void returnBuffer(std::string& spare) {
    pending_.clear();
    if (pending_.capacity() <= kKeptBuffer) spare.swap(pending_);
  }
  bool headSent() const { return headSent_; }
  int status() const { return status_; }

 private:
  bool bodyAllowed() const;
  // Chooses the framing and renders the head into pending_ (before any buffered body bytes).
  void commitHead(bool handlerDone);
  void appendFramed(std::string_view data);
  boost::asio::awaitable<base::Result<void>> sendPending(std::string_view extra = {});
  // The last chunk and the trailers, or the note that the body fell short (once).
  void prepareFinish();
  // Sends what the connection takes of pending_ at once: the result when all of it went (or the
  // write failed), nothing when a rest is left in pending_.
  std::optional<base::Result<void>> sendPendingNow();
  void appendTrailers(std::string& out) const;

  ClientOutput& out_;
  ResponseContext ctx_;
  http::HeaderMap header_;
  http::HeaderMap discarded_;  // what a handler sets after its response was replaced
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool replaced_ = false;
  bool finishing_ = false;
  std::optional<uint64_t> declaredLength_;
  uint64_t written_ = 0;
  std::vector<std::string> declaredTrailers_;
  std::string body_;     // body bytes held before the head is committed
  std::string pending_;  // bytes ready for the wire
};

// "Date" header value for the current second, e.g. "Thu, 17 Dec 2026 01:02:03 GMT". The text is
// kept per thread: it stays valid until this thread's next call.
std::string_view httpDate();

}  // namespace screenproxy::server
