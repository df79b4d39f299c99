// A pooled HTTP/1.1 backend connection: its byte stream, the buffer its answers are read into,
// the response-head reader, the request head being written and the buffer request body bytes go
// out through. The pool sees it as a PooledConnection; an exchange holds it while it sends one
// request and reads one answer, and gives it back (or closes it) afterwards.
// Tested in tests/unit/forwarding/transport/h1/backend_connection_test.cpp (the read buffer), and
// with the whole transport in tests/unit/forwarding/forwarder_test.cpp.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "forwarding/transport/h1/response_parser.h"
#include "forwarding/transport/pool/connection_pool.h"
#include "forwarding/transport/reach/byte_stream.h"

namespace screenproxy::forwarding::transport {

// Bytes read from a backend connection and not used yet.
class ReadBuffer {
 public:
  // Room left for one read.
  static constexpr size_t kReadChunk = 16 * 1024;
  // A buffer grown past this for one large head is given back when the connection is pooled.
  static constexpr size_t kKeepBytes = 64 * 1024;

  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least one read of kReadChunk bytes, compacting or growing as needed.
  boost::asio::mutable_buffer space() {
    if (cap_ - end_ < kReadChunk) {
      size_t used = end_ - begin_;
      if (cap_ - used >= kReadChunk && begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, used);
      } else {
        size_t cap = std::max(cap_ * 2, used + kReadChunk);
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (used > 0) std::memcpy(bigger.get(), data_.get() + begin_, used);
        data_ = std::move(bigger);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = used;
    }
    return boost::asio::buffer(data_.get() + end_, cap_ - end_);
  }
  void commit(size_t n) { end_ += n; }
  // Gives the memory back when it has grown past kKeepBytes and holds nothing.
  void shrinkIfLarge() {
    if (cap_ > kKeepBytes && begin_ == end_) {
      data_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class BackendConnection final : public PooledConnection {
 public:
  BackendConnection(PoolKey key, ByteStream s)
      : PooledConnection(std::move(key)), stream(std::move(s)) {}

  void closeIdle() override { close(); }
  // True when nothing has arrived since the response: no bytes, no end of stream, no error.
  bool quiet() { return stream.quiet(); }
  // A connection opened on another event loop is moved to the caller's (see ByteStream::moveTo).
  void moveTo(const boost::asio::any_io_executor& ex) {
    if (stream.moveTo(ex)) home = loopOf(ex);
  }
  void close() { stream.close(); }
  // Before the connection goes back to the pool: buffers grown for one large message are given
  // back.
  void shrinkBuffers() {
    in.shrinkIfLarge();
    if (head.capacity() > ReadBuffer::kKeepBytes) std::string().swap(head);
  }

  ByteStream stream;
  std::string head;                 // the request head being written
  std::unique_ptr<char[]> bodyBuf;  // request body bytes on their way (see request_writer.h)
  ReadBuffer in;
  HeadReader reader;
  uint64_t exchanges = 0;
};

}  // namespace screenproxy::forwarding::transport
