// A backend for loopback tests: a listening socket on 127.0.0.1 with one blocking thread per
// accepted connection running a script. Records every request it reads, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace screenproxy::testing {

class ScriptedBackend;

// One accepted connection, as its script sees it.
class BackendConn {
 public:
  BackendConn(ScriptedBackend& owner, int fd, int index) : owner_(owner), fd_(fd), index_(index) {}

  // Which connection this is, counting from 0 in the order of acceptance.
  int index() const { return index_; }

  // Reads one whole request (head, then a Content-Length or chunked body) and records it.
  // False when the peer closed first.
  bool readRequest(std::string* out = nullptr);

  // Reads the head only (for scripts that answer before the body).
  bool readHead(std::string* out);

  // Reads exactly n bytes.
  bool readExactly(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Waits until the peer closes the connection (or sends more); true when it closed.
  bool peerClosed() {
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  ScriptedBackend& owner_;
  int fd_;
  int index_;
  std::string buf_;
};

class ScriptedBackend {
 public:
  using Script = std::function<void(BackendConn&)>;

  explicit ScriptedBackend(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::listen(listenFd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedBackend() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
  }

  uint16_t port() const { return port_; }
  int connections() const { return accepted_; }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void record(std::string r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

  // A port on which nothing listens.
  static uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int index = accepted_++;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, index] {
        BackendConn c(*this, fd, index);
        script_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Script script_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

inline bool BackendConn::readHead(std::string* out) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  if (out) *out = head;
  return true;
}

inline bool BackendConn::readRequest(std::string* out) {
  std::string req;
  if (!readHead(&req)) return false;
  std::string lower;
  for (char c : req) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = lower.find("\r\ncontent-length: ");
  if (cl != std::string::npos) {
    size_t n = std::stoul(req.substr(cl + 18));
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    req += buf_.substr(0, n);
    buf_.erase(0, n);
  } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    size_t end;
    while ((end = buf_.find("0\r\n\r\n")) == std::string::npos ||
           (end != 0 && buf_.compare(end - 2, 2, "\r\n") != 0)) {
      if (!fill()) return false;
    }
    req += buf_.substr(0, end + 5);
    buf_.erase(0, end + 5);
  }
  owner_.record(req);
  if (out) *out = req;
  return true;
}

}  // namespace screenproxy::testing
