// The byte stream under an HTTP/1.1 backend connection: what the connection reads its answers
// from and writes its requests to. Plain TCP today; TLS to an https backend and a tunnel through
// an outgoing proxy will be byte streams as well, so that the connection, its writer and its
// response body never see which one they speak over. The connection holds the stream by value
// and calls it directly (no virtual call, no wrapper around the completion handlers): reads and
// writes on a backend connection are the hot path of every forwarded request.
// Tested in tests/unit/forwarding/transport/byte_stream_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <utility>

#include "base/socket_input.h"

namespace screenproxy::forwarding::transport {

// The tag the pool uses for an event loop: its execution context.
inline const void* loopOf(const boost::asio::any_io_executor& ex) {
  return &boost::asio::query(ex, boost::asio::execution::context);
}

// A connected TCP socket as a byte stream. Reads follow base/socket_input.h: the rest of a
// message is taken first where it has arrived (readArrived), and only a read that waits for the
// start of the peer's next message may go to the poller without trying (asyncReadSome with an
// InputBuffer).
class TcpStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit TcpStream(Socket socket) : sock_(std::move(socket)) {}

  bool isOpen() const { return sock_.is_open(); }
  Socket::executor_type executor() { return sock_.get_executor(); }

  // Writes what the socket takes at once, without waiting: the bytes written (0 when it takes
  // none now). ec is set on a failure only. A request head nearly always fits the send buffer,
  // and then no asynchronous operation is needed, whose completion would cost a trip through the
  // scheduler (and a wake-up of another thread).
  size_t tryWrite(boost::asio::const_buffer b, boost::system::error_code& ec) {
    // Setting the mode costs a system call each time; the socket keeps it.
    if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
    if (ec) return 0;
    size_t n = sock_.write_some(b, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec.clear();
      return 0;
    }
    return ec ? 0 : n;
  }

  // Writes every byte of the buffer sequence; completes with (error_code, bytes written).
  template <class Buffers, class Token>
  auto asyncWrite(const Buffers& buffers, Token&& token) {
    return boost::asio::async_write(sock_, buffers, std::forward<Token>(token));
  }

  // Reads what has arrived, without waiting; ec is would_block (base::nothingArrived) when
  // nothing has.
  size_t readArrived(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    return base::readArrived(sock_, b, ec);
  }

  // Reads some bytes, waiting for them; completes with (error_code, bytes read).
  template <class Token>
  auto asyncReadSome(base::InputBuffer b, Token&& token) {
    return sock_.async_read_some(b, std::forward<Token>(token));
  }

  // Completes once something can be read (bytes, the peer's end or a failure), holding no buffer.
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    return sock_.async_wait(Socket::wait_read, std::forward<Token>(token));
  }

  // Completes once the stream takes more bytes (or the wait failed: the stream was closed).
  template <class Token>
  auto asyncWaitWritable(Token&& token) {
    return sock_.async_wait(Socket::wait_write, std::forward<Token>(token));
  }

  // True when nothing has arrived: no bytes, no end of stream, no error.
  bool quiet();

  // Moves the stream to the event loop of ex: its descriptor leaves the other loop's poller and
  // joins this one's, so its completions never wake the other thread. True when it moved; false
  // when it was at home there already, or closed, or could not move (a dead socket fails on first
  // use, where the failure is reported).
  bool moveTo(const boost::asio::any_io_executor& ex) {
    // Compared by context: two executors of one loop may differ in their properties.
    if (loopOf(sock_.get_executor()) == loopOf(ex) || !sock_.is_open()) return false;
    return moveToOtherLoop(ex);
  }

  // Closes the stream; what waits on it fails. Safe to call more than once.
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  bool moveToOtherLoop(const boost::asio::any_io_executor& ex);

  Socket sock_;
};

// The stream every HTTP/1.1 backend connection speaks over.
using ByteStream = TcpStream;

}  // namespace screenproxy::forwarding::transport
