// The writing side of an exchange: the task that sends the request body behind its head while
// the exchange's reading side waits for the answer, so a backend may answer before the whole body
// is sent. The body goes out from whatever stream the screening left on the request: bytes held
// in memory are lent by the stream and sent without a copy, others read in pieces of 32 KiB;
// chunked when its length is undeclared. A body held in memory whole, up to 64 KiB, follows the
// head in its buffer instead, so that usually no writing task runs at all. A request that expects
// "100 Continue" sends its head first and its body after the backend's 100, after one second
// without an answer, or not at all when a final answer comes first.
// All of it runs on the exchange's executor.
// Tested with the whole transport in tests/unit/forwarding/forwarder_test.cpp
// (FramingOfRequestBodies, ExpectContinue, BackendAnswersBeforeReadingTheBody).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "forwarding/transport/h1/backend_connection.h"
#include "forwarding/transport/h1/request_head.h"
#include "http/request.h"

namespace screenproxy::forwarding::transport {

class RequestWriter {
 public:
  // What the exchange has heard about "100 Continue".
  enum class Continue { waiting, send, skip };

  RequestWriter(http::Request& req, const RequestTraits& traits)
      : req_(req),
        framing_(traits.framing),
        hasBody_(traits.hasBody),
        expectContinue_(traits.expectsContinue) {}

  // Before each attempt to send the request.
  void reset() {
    continue_ = Continue::waiting;
    bodyInHead_ = false;
    headOffset_ = 0;
    completed_ = false;
  }

  // A body held in memory whole, of declared length up to 64 KiB and not waiting for
  // "100 Continue", is appended to the head, to go out in the same write: true then. Otherwise
  // what the stream lent is kept to be sent first by the writing task.
  bool appendBodyToHead(std::string& head);

  // Starts the writing task on ex with the connection the head is in. Of a head that carries its
  // body, `written` bytes went out already: the task sends the rest.
  static void start(std::shared_ptr<RequestWriter> self, std::shared_ptr<BackendConnection> c,
                    const boost::asio::any_io_executor& ex, size_t written = 0);

  // The whole request went out without a writing task.
  void markSent() { completed_ = true; }

  bool running() const { return running_; }
  // The whole request went out.
  bool completed() const { return completed_; }
  // Set when the request body could not be read: the backend never gets a whole request.
  const std::optional<base::Error>& error() const { return error_; }
  Continue continueState() const { return continue_; }

  // The answer decides about "100 Continue" (the first decision counts).
  void decideContinue(Continue c) {
    if (continue_ != Continue::waiting) return;
    continue_ = c;
    if (continueTimer_) continueTimer_->cancel();
  }

  // The exchange was cancelled: a wait for "100 Continue" ends, and the body is not sent.
  void cancel() {
    canceled_ = true;
    if (continueTimer_) continueTimer_->cancel();
  }

  // Completes when the writing task has ended or when the wait is cancelled; call while
  // running().
  template <class Token>
  auto asyncWaitDone(Token&& token) {
    return done_->async_wait(std::forward<Token>(token));
  }

  // Ends the writing task: closes the request body (which ends a read of it that waits for the
  // client) and waits until the task is over. After it nothing touches the request any more.
  boost::asio::awaitable<void> stop();

 private:
  static boost::asio::awaitable<void> write(std::shared_ptr<RequestWriter> self,
                                            std::shared_ptr<BackendConnection> c);
  boost::asio::awaitable<base::Result<void>> writeBuffers(
      BackendConnection& c, std::span<const boost::asio::const_buffer> b);

  http::Request& req_;
  BodyFraming framing_;
  bool hasBody_;
  bool expectContinue_;
  boost::asio::any_io_executor ex_;

  bool canceled_ = false;
  bool running_ = false;
  bool completed_ = false;      // the whole request went out
  bool bodyInHead_ = false;     // the body follows the head in its buffer: no body reads
  size_t headOffset_ = 0;       // bytes of the head buffer written before the writing task began
  std::string_view lentFirst_;  // bytes lent by the body stream, to be sent before any others
  std::optional<base::Error> error_;
  std::optional<boost::asio::steady_timer> done_;
  Continue continue_ = Continue::waiting;
  std::optional<boost::asio::steady_timer> continueTimer_;
};

}  // namespace screenproxy::forwarding::transport
