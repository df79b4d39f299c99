// The request and response body stream: read once, asynchronously, to its end. Every request has
// one (an empty one when it has no body); the screening may replace it with a stream over
// captured bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace screenproxy::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes. Returns 0 at the end of the body, never before it. A failure
  // is final: later reads fail too.
  virtual boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) = 0;
  // read() when it completes without waiting (bytes the stream holds already, its end, a failure
  // it knows of): the same result, without the cost of a suspended call. Nothing when read() would
  // have to wait; nothing is consumed then.
  virtual std::optional<base::Result<size_t>> readNow(std::span<char> buf) {
    (void)buf;
    return std::nullopt;
  }
  // Releases what the stream holds; later reads fail. Closing twice is harmless.
  virtual void close() {}
  // Lends the next bytes of the stream instead of copying them, when they are in memory already:
  // at most max bytes, which count as read and stay valid as long as the stream lives. Empty when
  // the stream cannot lend them (then read) or has ended.
  virtual std::string_view lend(size_t max) {
    (void)max;
    return {};
  }
  // A fresh stream over the same bytes from the first one, when the stream holds all of them (a
  // capture): what a request that must go out again sends. Null when the bytes cannot be read
  // again.
  virtual std::shared_ptr<Body> reopen() const { return nullptr; }
};

// The error code of a body read that failed because the client's framing was malformed (bad
// chunk syntax); the server answers such a request 400 itself.
std::error_code malformedBodyError();
// The error code of a body read that failed because the client closed its connection before the
// end of the body.
std::error_code truncatedBodyError();

// A body with no bytes.
class EmptyBody final : public Body {
 public:
  boost::asio::awaitable<base::Result<size_t>> read(std::span<char>) override;
  std::optional<base::Result<size_t>> readNow(std::span<char>) override {
    return base::Result<size_t>(size_t{0});
  }
  std::shared_ptr<Body> reopen() const override;
};

// One empty body for every request that has none: it holds no state, so it is shared.
const std::shared_ptr<Body>& emptyBody();

}  // namespace screenproxy::http
