// A raw two-way byte stream: a client connection after a take-over, or a backend connection after
// its 101 answer. Made for relays that spend most of their life waiting (an upgraded connection's
// tunnel): waiting for input holds no buffer, and a buffer is needed only once bytes have arrived.
// Implemented by the server (src/server/connection.cpp) and the transport
// (src/forwarding/transport/transport.cpp); tested end to end with the tunnel in
// tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace screenproxy::http {

class RawStream {
 public:
  virtual ~RawStream() = default;
  // Completes once something can be read without waiting: bytes, the peer's end, or a failure
  // (which readNow() then reports). Holds no buffer while it waits.
  virtual boost::asio::awaitable<base::Result<void>> waitReadable() = 0;
  // Reads what has arrived, up to buf.size() bytes, without waiting: the count (0 when the peer
  // closed), the failure, or nothing when nothing has arrived.
  virtual std::optional<base::Result<size_t>> readNow(std::span<char> buf) = 0;
  // Writes every byte of data, unbuffered.
  virtual boost::asio::awaitable<base::Result<void>> writeAll(std::string_view data) = 0;
  // Closes the stream; what waits on it fails. Safe to call more than once.
  virtual void close() = 0;
};

}  // namespace screenproxy::http
