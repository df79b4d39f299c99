// One stream of an HTTP/2 backend connection, as its connection (h2/connection.h) fills it and
// its exchange (h2/exchange.h) reads it: the response heads as they come (informational ones
// queued for the hook, the final one, the trailers), the response body bytes held until the
// exchange reads them, how the stream ended, and the request body the connection takes its DATA
// from. The body bytes held are bounded by the stream's receive window: the connection gives the
// window back only as the exchange consumes bytes (H2Connection::consumed).
// A stream runs on its connection's executor, and so does its exchange (see h2/pool.h): every
// member is touched there, without a lock. The exchange waits for a change with wait();
// the connection's callbacks never resume it inline, they post its resumption.
// Tested with a backend session on loopback in
// tests/unit/forwarding/transport/h2/exchange_test.cpp.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/body.h"
#include "http/header_map.h"

namespace screenproxy::forwarding::transport {

class H2Connection;

class H2Stream : public std::enable_shared_from_this<H2Stream> {
 public:
  H2Stream(boost::asio::any_io_executor ex, std::shared_ptr<http::Body> body, bool hasBody)
      : ex_(std::move(ex)), body_(std::move(body)), hasBody_(hasBody) {}

  // --- What the exchange reads. ---
  struct Informational {
    int status;
    http::HeaderMap header;
  };
  // Informational heads not yet handed to the hook (a vector: an empty one allocates nothing).
  std::vector<Informational> informational;
  bool headDone = false;       // the final head has arrived
  bool endedWithHead = false;  // and the stream ended with it: no body
  int status = 0;
  http::HeaderMap header;
  http::HeaderMap trailers;
  bool remoteEnded = false;  // the backend ended the stream: every body byte has arrived
  bool closed = false;       // the stream is over on the connection
  // How the stream failed, once it has; the text the forwarder reports.
  std::optional<base::Error> failure;
  // The backend never processed the stream (refused, beyond its GOAWAY, or never sent): the
  // request may go out again on another connection.
  bool unprocessed = false;
  bool headersSent = false;       // the request's HEADERS frame went out
  bool responseStarted = false;   // a response HEADERS frame arrived
  bool connectionReused = false;  // the connection had finished streams before this one
  bool peerReset = false;         // the backend reset the stream
  bool useHttp1 = false;          // never sent: the backend chose HTTP/1.1 when asked
  // The request body was read from (then it cannot simply be given to another attempt).
  bool bodyTouched() const { return bodyTouched_; }
  // A read of the request body is under way (its end wakes the stream's waiter).
  bool bodyReading() const { return reading_; }

  int32_t id() const { return id_; }
  H2Connection* connection() const { return conn_; }

  // Body bytes held, not yet read.
  size_t buffered() const { return in_.size() - inBegin_; }
  // Copies up to out.size() held bytes into out; the caller gives the window back.
  size_t takeBuffered(std::span<char> out) {
    size_t n = std::min(out.size(), buffered());
    std::memcpy(out.data(), in_.data() + inBegin_, n);
    inBegin_ += n;
    if (inBegin_ == in_.size()) {
      in_.clear();
      inBegin_ = 0;
    }
    return n;
  }
  // A waiting read: arriving bytes go straight into out (up to its size) instead of the buffer;
  // takeDirect() then tells how many did.
  void readInto(std::span<char> out) {
    direct_ = out;
    directGot_ = 0;
  }
  size_t takeDirect() {
    size_t n = directGot_;
    direct_ = {};
    directGot_ = 0;
    return n;
  }

  // Completes (posted to the exchange's executor) once something changed since the last wait:
  // at once when it has already.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          if (changed_) {
            changed_ = false;
            boost::asio::post(ex_, std::move(handler));
            return;
          }
          waiter_.emplace(std::move(handler));
        },
        token);
  }
  void wake() {
    if (waiter_) {
      auto h = std::move(*waiter_);
      waiter_.reset();
      changed_ = false;
      resume(std::move(h));
    } else {
      changed_ = true;
    }
  }

  // --- What the connection calls (on its loop, from the session's callbacks). ---
  void attach(H2Connection* c, int32_t id) {
    conn_ = c;
    id_ = id;
  }
  void detach() { conn_ = nullptr; }
  void beginHeaders() {
    block_.clear();
    blockStatus_ = 0;
    blockBytes_ = 0;
  }
  // One field of a HEADERS block: false when the block has grown past the head limit of
  // HTTP/1.1 (kMaxResponseHeadBytes, counted as its HTTP/1.1 lines); the stream is reset then.
  bool headerField(std::string_view name, std::string_view value);
  // The end of a HEADERS block: false when the stream must be reset (too many informational
  // heads; failure tells why).
  bool endHeaders(bool endStream);
  // Body bytes: straight into a waiting read, the rest held.
  void data(const uint8_t* p, size_t n);
  void endOfStream() {
    remoteEnded = true;
    wake();
  }
  // The session closed the stream with errorCode.
  void sessionClosed(uint32_t errorCode);
  // The connection failed or went away.
  void connectionFailed(base::Error e);
  // Marks the stream never processed by the backend (then closed).
  void refused(std::string text);

  // The request body's DATA: fills buf (at most len bytes) and sets NGHTTP2_DATA_FLAG_EOF at the
  // end. NGHTTP2_ERR_DEFERRED when no bytes are at hand: a read is started, and the connection is
  // told to resume the stream when it completes.
  ssize_t provide(uint8_t* buf, size_t len, uint32_t* flags);
  // Releases the request body's staging buffer (the stream is over).
  void dropBody() { stage_.reset(); }
  // The request body's declared length: its DATA ends with the last declared byte.
  void expectLength(uint64_t n) { declared_ = n; }
  std::optional<base::Error> bodyError;

 private:
  void startRead();
  // Posts the waiter's resumption to the stream's executor, which is the waiter's own (the
  // exchange runs there). Wrapped in a plain function object: posted as it is, the erased
  // handler's associated executor (another erased type) would be tracked and dispatched to as well,
  // a second hop through type erasure that cost more than the rest of the wake-up.
  void resume(boost::asio::any_completion_handler<void()> h) {
    boost::asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(); });
  }

  boost::asio::any_io_executor ex_;
  H2Connection* conn_ = nullptr;
  int32_t id_ = -1;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool changed_ = false;

  http::HeaderMap block_;
  int blockStatus_ = 0;
  size_t blockBytes_ = 0;
  int informationalCount_ = 0;

  std::string in_;
  size_t inBegin_ = 0;
  std::span<char> direct_;
  size_t directGot_ = 0;

  std::shared_ptr<http::Body> body_;
  bool hasBody_;
  bool bodyTouched_ = false;
  bool bodyEnded_ = false;
  bool reading_ = false;
  bool deferred_ = false;
  std::unique_ptr<char[]> stage_;
  size_t stageBegin_ = 0;
  size_t stageEnd_ = 0;
  uint64_t sent_ = 0;
  std::optional<uint64_t> declared_;
};

}  // namespace screenproxy::forwarding::transport
