// A raw two-way byte stream: a client connection after a take-over, or a backend connection after
// its 101 answer. Made for relays that spend most of their life waiting (an upgraded connection's
// tunnel): waits are callbacks, so a waiting relay holds no buffer and no coroutine frame, and a
// buffer is needed only once bytes have arrived.
// Implemented by the server (src/server/connection.cpp) and the transport
// (src/forwarding/transport/h1/upgraded_connection.cpp); tested end to end with the tunnel in
// tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace screenproxy::http {

class RawStream {
 public:
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~RawStream() = default;
  // Calls done once something can be read without waiting: bytes, the peer's end, or a failure
  // (which readNow() then reports); with an error when the wait itself failed (the stream was
  // closed). Holds no buffer while it waits.
  virtual void asyncWaitReadable(WaitHandler done) = 0;
  // Reads what has arrived, up to buf.size() bytes, without waiting: the count (0 when the peer
  // closed), the failure, or nothing when nothing has arrived.
  virtual std::optional<base::Result<size_t>> readNow(std::span<char> buf) = 0;
  // Writes what the stream takes at once, without waiting: the count (possibly 0), or the failure.
  virtual base::Result<size_t> writeNow(std::string_view data) = 0;
  // Calls done once the stream takes more bytes (or the wait failed: the stream was closed).
  virtual void asyncWaitWritable(WaitHandler done) = 0;
  // Closes the stream; what waits on it fails. Safe to call more than once.
  virtual void close() = 0;
};

}  // namespace screenproxy::http
