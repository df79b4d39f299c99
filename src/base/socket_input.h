#pragma once
// Reads that tell the event loop when a socket has nothing more to give.
//
// asio's reactor tries every read on a socket at once, before waiting for the poller, unless its
// last read found the end of the stream. After a read that took everything the kernel held, that
// first try finds nothing (EAGAIN) and costs a system call: on a forwarded request once for the
// client's next request and once for the backend's answer. A read into an `InputBuffer` asks the
// kernel how much is left (`TCP_INQ`, enabled per socket by `reportInputLeft`) and, when nothing
// is, reports the read to the reactor as having exhausted the socket; the reactor then waits for
// the poller before the next read instead of trying first. The poller reports every arrival
// (asio registers sockets edge-triggered), so nothing that comes later is missed, and the kernel
// reports an end of stream that came with the last bytes as something left to read, so that end
// is read at once. Without the option (or when the kernel gives no count) a read behaves as
// asio's own.
//
// A reset that arrives together with the last bytes is not counted as something left, and the
// poller reports it only once. So only a read that waits for the start of the peer's next message
// (a client's next request, a backend's answer to the request just sent) may wait without trying;
// a read of the rest of a message first takes what has arrived (`readArrived`). A client that
// resets its connection right behind its request is then noticed when its answer is written,
// which fails, rather than while the backend is asked; a backend's reset that comes with the end
// of its answer fails the next request's write on that connection, which is then sent again or
// fails as on any stale connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The operation's header needs socket_base declared before it.
// clang-format off
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
// clang-format on
#include <boost/version.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace screenproxy::base {

// A single buffer, as a sequence of one, whose type selects the reading below.
struct InputBuffer {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  boost::asio::mutable_buffer buffer;
  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }
};

inline InputBuffer inputBuffer(void* data, std::size_t size) {
  return InputBuffer{boost::asio::mutable_buffer(data, size)};
}
inline InputBuffer inputBuffer(boost::asio::mutable_buffer b) { return InputBuffer{b}; }

// A read that chooses its buffer only when it reads: a connection that waits for its client
// holds no buffer until bytes are there. `prepare` is called on the socket's event loop each time
// the read is tried and returns where to read; `unused` after a try that read nothing (nothing
// there yet, the end of the stream or a failure). Read as an `InputBuffer` is otherwise, and
// only with the reading below (`asyncReadLazily` chooses).
struct LazyInput {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  void* context = nullptr;
  boost::asio::mutable_buffer (*prepare)(void* context) = nullptr;
  void (*unused)(void* context) = nullptr;
  // What asio sees of the sequence: one byte, so that the read is not taken for an empty one.
  // Never read into.
  boost::asio::mutable_buffer placeholder;
  const_iterator begin() const { return &placeholder; }
  const_iterator end() const { return &placeholder + 1; }
};

inline LazyInput lazyInput(void* context, boost::asio::mutable_buffer (*prepare)(void*),
                           void (*unused)(void*)) {
  static char placeholder;
  return LazyInput{context, prepare, unused, boost::asio::mutable_buffer(&placeholder, 1)};
}

// Asks the kernel to report with every read how many bytes are left (sockets accepted from a
// listener that has it inherit it). False when the kernel does not know the option.
inline bool reportInputLeft(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// Reads what has already arrived, without waiting: the first step of every read of the rest of a
// message. A read that exhausted the socket leaves the reactor waiting for the poller, and an end
// the poller has already reported (a reset that came with the last bytes) would never be reported
// again: so the rest of a message is always looked for first. Sets `ec` to would_block when
// nothing has arrived; the caller then waits with an asynchronous read.
template <typename Socket>
std::size_t readArrived(Socket& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  if (!s.non_blocking()) {
    s.non_blocking(true, ec);
    if (ec) return 0;
  }
  return s.read_some(b, ec);
}

inline bool nothingArrived(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace screenproxy::base

// The read itself, in place of asio's for this buffer type. Written against the operation layout
// of this asio release; another release uses asio's own read (correct, one system call more).
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<screenproxy::base::InputBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const screenproxy::base::InputBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    iovec iov{o->buffers_.buffer.data(), o->buffers_.buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    while (true) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      msg.msg_flags = 0;
      ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_);
      if (n > 0 || (n == 0 && (!stream || iov.iov_len == 0))) {
        o->ec_ = boost::system::error_code();
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        int left = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ &&
              c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
          }
        }
        return stream && left == 0 ? done_and_exhausted : done;
      }
      if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        o->bytes_transferred_ = 0;
        return done_and_exhausted;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(err, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  screenproxy::base::InputBuffer buffers_;
  socket_base::message_flags flags_;
};

template <>
class reactive_socket_recv_op_base<screenproxy::base::LazyInput> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const screenproxy::base::LazyInput& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        input_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    boost::asio::mutable_buffer b = o->input_.prepare(o->input_.context);
    iovec iov{b.data(), b.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    while (true) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      msg.msg_flags = 0;
      ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_);
      if (n > 0) {
        o->ec_ = boost::system::error_code();
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        int left = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ &&
              c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
          }
        }
        return stream && left == 0 ? done_and_exhausted : done;
      }
      if (n == 0) {
        o->input_.unused(o->input_.context);
        o->ec_ = boost::asio::error::eof;
        o->bytes_transferred_ = 0;
        return done_and_exhausted;
      }
      int err = errno;
      if (err == EINTR) continue;
      o->input_.unused(o->input_.context);
      if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(err, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  screenproxy::base::LazyInput input_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#define SCREENPROXY_LAZY_INPUT_OP 1
#endif

#include <boost/asio/compose.hpp>
#include <boost/asio/socket_base.hpp>

namespace screenproxy::base {

// Reads from a stream socket into the buffer a LazyInput chooses when bytes are there; completes
// like async_read_some. With this asio release the reactor's own read does it, as cheaply as any
// read; with another, a wait for readability and a read after it (correct, one system call more).
template <typename Socket, typename Token>
auto asyncReadLazily(Socket& s, LazyInput in, Token&& token) {
#ifdef SCREENPROXY_LAZY_INPUT_OP
  return s.async_read_some(in, std::forward<Token>(token));
#else
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      [&s, in, waiting = false](auto& self, boost::system::error_code ec = {},
                                std::size_t = 0) mutable {
        if (waiting && ec) {
          self.complete(ec, 0);
          return;
        }
        if (waiting) {
          std::size_t n = readArrived(s, in.prepare(in.context), ec);
          if (!nothingArrived(ec)) {
            if (ec) in.unused(in.context);
            self.complete(ec, n);
            return;
          }
          in.unused(in.context);
        }
        waiting = true;
        s.async_wait(boost::asio::socket_base::wait_read, std::move(self));
      },
      token, s);
#endif
}

}  // namespace screenproxy::base
