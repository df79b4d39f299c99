// The byte stream under an HTTP/1.1 backend connection: what the connection reads its answers
// from and writes its requests to: plain TCP, or TLS to an https backend (and later a tunnel
// through an outgoing proxy), so that the connection, its writer and its response body never see
// which one they speak over. The connection holds the stream by value and calls it directly: on
// plain TCP every call goes straight to the socket's own operation (one test of a pointer, no
// virtual call, no wrapper around the completion handlers), since reads and writes on a backend
// connection are the hot path of every forwarded request.
// Tested in tests/unit/forwarding/transport/reach/byte_stream_test.cpp and (TLS)
// tests/unit/forwarding/transport/reach/tls_client_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/socket_input.h"
#include "forwarding/transport/reach/tls_layer.h"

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
  Socket& socket() { return sock_; }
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

// The stream every backend connection speaks over: a TCP connection, with or without TLS on it.
// The calls are TcpStream's; with TLS the bytes go through the TLS layer and waits for the
// socket's readiness stand between its tries.
class ByteStream {
 public:
  using Socket = TcpStream::Socket;

  explicit ByteStream(TcpStream tcp) : tcp_(std::move(tcp)) {}
  ByteStream(TcpStream tcp, std::unique_ptr<TlsLayer> tls)
      : tcp_(std::move(tcp)), tls_(std::move(tls)) {}
  explicit ByteStream(Socket socket) : tcp_(std::move(socket)) {}

  bool isOpen() const { return tcp_.isOpen(); }
  bool isTls() const { return tls_ != nullptr; }
  Socket::executor_type executor() { return tcp_.executor(); }
  TcpStream& tcp() { return tcp_; }
  TlsLayer* tls() { return tls_.get(); }
  // The TLS layer, taken out to run another one inside it.
  std::unique_ptr<TlsLayer> takeTls() { return std::move(tls_); }

  size_t tryWrite(boost::asio::const_buffer b, boost::system::error_code& ec) {
    if (!tls_) return tcp_.tryWrite(b, ec);
    return tlsWrite(b, ec);
  }

  template <class Buffers, class Token>
  auto asyncWrite(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!tls_) {
            tcp_.asyncWrite(bufs, std::move(handler));
          } else {
            boost::asio::async_compose<decltype(handler), void(boost::system::error_code, size_t)>(
                TlsWriteOp<Buffers>{this, bufs}, handler, tcp_.socket());
          }
        },
        token, buffers);
  }

  size_t readArrived(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    if (!tls_) return tcp_.readArrived(b, ec);
    return tls_->read(b.data(), b.size(), ec);
  }

  template <class Token>
  auto asyncReadSome(base::InputBuffer b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, base::InputBuffer in) {
          if (!tls_) {
            tcp_.asyncReadSome(in, std::move(handler));
          } else {
            boost::asio::async_compose<decltype(handler), void(boost::system::error_code, size_t)>(
                TlsReadOp{this, in.buffer}, handler, tcp_.socket());
          }
        },
        token, b);
  }

  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (tls_ && tls_->pending()) {
            boost::asio::post(tcp_.executor(), [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code());
            });
          } else {
            tcp_.asyncWaitReadable(std::move(handler));
          }
        },
        token);
  }

  template <class Token>
  auto asyncWaitWritable(Token&& token) {
    return tcp_.asyncWaitWritable(std::forward<Token>(token));
  }

  bool quiet() { return tls_ ? tls_->quiet() && tcp_.quiet() : tcp_.quiet(); }
  bool moveTo(const boost::asio::any_io_executor& ex) { return tcp_.moveTo(ex); }
  // With TLS, close_notify goes out first when the socket takes it.
  void close() {
    if (tls_ && tcp_.isOpen()) tls_->shutdown();
    tcp_.close();
  }

 private:
  size_t tlsWrite(boost::asio::const_buffer b, boost::system::error_code& ec) {
    size_t done = 0;
    while (done < b.size()) {
      size_t n = tls_->write(static_cast<const char*>(b.data()) + done, b.size() - done, ec);
      if (ec || n == 0) break;
      done += n;
    }
    return done;
  }

  // Reads the socket, then one step, until the TLS layer gives bytes, the end or a failure. The
  // socket is read by the socket's own read, into the TLS layer's input: as on plain TCP it is
  // tried at once only when the last read did not take everything, and a read that waits costs
  // no system call to arm (a wait for readability would). Every caller reads after a read that
  // found nothing, or waits for the start of the answer to what it has just written; a first step
  // that completes does so through the event loop, as a socket read that finds bytes does.
  struct TlsReadOp {
    TlsReadOp(ByteStream* stream, boost::asio::mutable_buffer buffer) : s(stream), b(buffer) {}
    ByteStream* s;
    boost::asio::mutable_buffer b;
    bool started = false;
    bool finished = false;
    boost::system::error_code result;
    size_t got = 0;
    // A read of the socket completed.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, size_t n) {
      if (!ec) {
        s->tls_->socketLayer().received(n);
      } else if (ec != boost::asio::error::eof) {
        return self.complete(ec, 0);
      }
      // The end of the stream is left for the TLS layer to find (a close without close_notify
      // is an end as well).
      step(self);
    }
    // A wait for the socket, or the hop through the event loop, completed.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (finished) return self.complete(result, got);
      if (ec) return self.complete(ec, 0);
      if (!started && !s->tls_->pending()) {
        started = true;
        return wait(self);
      }
      step(self);
    }
    template <class Self>
    void step(Self& self) {
      got = s->tls_->read(b.data(), b.size(), result);
      if (!base::nothingArrived(result)) {
        if (started) return self.complete(result, got);
        finished = true;
        return boost::asio::post(s->tcp_.executor(), std::move(self));
      }
      started = true;
      wait(self);
    }
    template <class Self>
    void wait(Self& self) {
      if (s->tls_->wantsWrite()) return s->tcp_.asyncWaitWritable(std::move(self));
      s->tcp_.asyncReadSome(base::inputBuffer(s->tls_->socketLayer().inputSpace()),
                            std::move(self));
    }
  };

  // Writes every byte of a buffer sequence; small pieces are gathered into records of up to
  // 16 KiB first, so that a chunk's size line and its bytes do not go out as records of their own.
  template <class Buffers>
  struct TlsWriteOp {
    static constexpr size_t kGather = 16 * 1024;
    TlsWriteOp(ByteStream* stream, const Buffers& buffers) : s(stream), bufs(buffers) {}
    ByteStream* s;
    Buffers bufs;
    std::string gathered;
    size_t total = 0;
    size_t done = 0;  // of the whole sequence
    bool started = false;
    bool prepared = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (ec) return self.complete(ec, done);
      if (!prepared) {
        prepared = true;
        total = boost::asio::buffer_size(bufs);
        if (total <= kGather && std::distance(boost::asio::buffer_sequence_begin(bufs),
                                              boost::asio::buffer_sequence_end(bufs)) > 1) {
          gathered.resize(total);
          boost::asio::buffer_copy(boost::asio::buffer(gathered), bufs);
        }
      }
      while (done < total) {
        boost::asio::const_buffer next;
        if (!gathered.empty()) {
          next = boost::asio::buffer(gathered.data() + done, total - done);
        } else {
          size_t skip = done;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::const_buffer piece(*it);
            if (skip < piece.size()) {
              next = piece + skip;
              break;
            }
            skip -= piece.size();
          }
        }
        boost::system::error_code wec;
        size_t n = s->tls_->write(next.data(), next.size(), wec);
        if (wec) return finish(self, wec);
        if (n == 0) {
          started = true;
          if (s->tls_->wantsWrite()) {
            s->tcp_.asyncWaitWritable(std::move(self));
          } else {
            s->tcp_.asyncWaitReadable(std::move(self));
          }
          return;
        }
        done += n;
      }
      finish(self, {});
    }
    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      if (started) return self.complete(ec, done);
      // Completed without waiting: through the event loop, as a socket write does.
      started = true;
      if (ec) {
        boost::asio::post(s->tcp_.executor(), [self = std::move(self), ec, n = done]() mutable {
          self.complete(ec, n);
        });
      } else {
        boost::asio::post(s->tcp_.executor(), std::move(self));
      }
    }
  };

  TcpStream tcp_;
  std::unique_ptr<TlsLayer> tls_;  // none on plain TCP
};

}  // namespace screenproxy::forwarding::transport
