// In-process tests over loopback: the far end of a connection, a blocking socket that speaks raw
// bytes, its reads and writes bounded in time so that a hang fails a test instead of blocking it;
// the opening of such a connection with the near end on an io_context; and the thread that runs
// that io_context.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/socket_input.h"

namespace screenproxy::testing {

// How the reading of a peer ended.
enum class Ending { kEof, kReset, kTimeout };

class RawPeer {
 public:
  RawPeer(int fd, std::chrono::milliseconds bound) : fd_(fd) {
    timeval tv{static_cast<time_t>(bound.count() / 1000),
               static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { close(); }

  int fd() const { return fd_; }

  // True when every byte went out.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of the orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Exactly n bytes into *out; false when the connection ended or the bound passed first.
  bool readExactly(size_t n, std::string* out) {
    while (in_.size() < n) {
      if (fill() <= 0) return false;
    }
    *out = in_.substr(0, n);
    in_.erase(0, n);
    return true;
  }
  // Everything up to and including the first delim into *out; false as above.
  bool readThrough(std::string_view delim, std::string* out) {
    size_t at;
    while ((at = in_.find(delim)) == std::string::npos) {
      if (fill() <= 0) return false;
    }
    return readExactly(at + delim.size(), out);
  }
  // Reads until the connection ends; what came before the end goes to *rest.
  Ending readToEnd(std::string* rest = nullptr) {
    for (;;) {
      if (rest) rest->append(in_);
      in_.clear();
      ssize_t n = fill();
      if (n == 0) return Ending::kEof;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Ending::kTimeout : Ending::kReset;
    }
  }

 private:
  ssize_t fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) in_.append(tmp, static_cast<size_t>(n));
    return n;
  }

  int fd_;
  std::string in_;
};

// A connection over loopback: the far end's descriptor (for a RawPeer) and the near end, a socket
// on ctx. kernelBuffer, when not 0, bounds the kernel's buffers in both directions (the far end's
// send and receive, the near end's receive and send), so that a few hundred KiB in flight make a
// sender wait for its receiver. reportInputLeft gives the near end the option the server's
// listener gives the sockets it accepts.
struct LoopbackConnection {
  int far = -1;
  boost::asio::ip::tcp::socket near;
};

inline LoopbackConnection connectLoopback(boost::asio::io_context& ctx, int kernelBuffer = 0,
                                          bool reportInputLeft = false) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (reportInputLeft) base::reportInputLeft(acceptor.native_handle());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (kernelBuffer > 0) {
    // Before the connection opens, so that the window it starts with is already the small one.
    acceptor.set_option(asio::socket_base::receive_buffer_size(kernelBuffer));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kernelBuffer, sizeof kernelBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kernelBuffer, sizeof kernelBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(acceptor.local_endpoint().port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "connect to loopback");
  }
  tcp::socket near = acceptor.accept();
  if (kernelBuffer > 0) near.set_option(asio::socket_base::send_buffer_size(kernelBuffer));
  return LoopbackConnection{fd, std::move(near)};
}

// An io_context run by a thread of its own until stop(), kept running while idle.
class LoopThread {
 public:
  LoopThread() : thread_([this] { ctx_.run(); }) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { stop(); }

  boost::asio::io_context& ctx() { return ctx_; }

  // Lets the loop run out of work and joins its thread; false when work was still left after
  // bound (a pending operation or timer the code under test leaked), which is then abandoned.
  bool stop(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    if (!thread_.joinable()) return true;
    guard_.reset();
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool ranOut = ctx_.stopped();
    ctx_.stop();
    thread_.join();
    return ranOut;
  }

 private:
  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      ctx_.get_executor()};
  std::thread thread_;
};

}  // namespace screenproxy::testing
