// The tunnel of an upgraded exchange on its own: two loopback connections, the test holding the
// outer end of each (the client's and the backend's) and the tunnel their inner ends as raw
// streams (the backend's kind, over TCP, on both sides: the tunnel sees only the interface).
#include "forwarding/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "forwarding/transport/upgraded_connection.h"

namespace screenproxy::forwarding {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Every wait of a test ends after this: a hang fails instead of blocking the suite.
constexpr std::chrono::milliseconds kBound = 5s;
// The kernel's buffers on each connection, small so that a few MiB make the tunnel wait for the
// receiving side.
constexpr int kKernelBuffer = 64 * 1024;

enum class Ending { kEof, kReset, kTimeout };

// The outer end of one connection: a blocking socket whose reads and writes give up after the
// bound.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    timeval tv{static_cast<time_t>(kBound.count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  Peer(const Peer&) = delete;
  ~Peer() { close(); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Exactly n bytes, or what came before the connection ended or the bound passed.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }
  // Reads until the connection ends; bytes before the end go to *rest.
  Ending readToEnd(std::string* rest = nullptr) {
    char buf[16384];
    for (;;) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k == 0) return Ending::kEof;
      if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Ending::kTimeout : Ending::kReset;
      if (rest) rest->append(buf, static_cast<size_t>(k));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// n bytes that show a byte lost, doubled or out of place.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) % 256);
  return s;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = std::thread([this] { ctx_.run(); });
  }

  void TearDown() override {
    client_.reset();
    backend_.reset();
    // The tunnel's end leaves nothing waiting on the loop.
    guard_.reset();
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ctx_.stopped()) << "work left on the io_context";
    ctx_.stop();
    io_.join();
  }

  // Opens a tunnel between a client and a backend connection; early: what the backend sent
  // behind its 101 that was read with it.
  void open(std::string early = "") {
    auto [clientOuter, clientInner] = connection();
    auto [backendOuter, backendInner] = connection();
    auto client = std::make_shared<transport::UpgradedConnection>(
        transport::ByteStream(std::move(clientInner)), "");
    auto backend = std::make_shared<transport::UpgradedConnection>(
        transport::ByteStream(std::move(backendInner)), std::move(early));
    clientStream_ = client;
    backendStream_ = backend;
    client_.emplace(clientOuter);
    backend_.emplace(backendOuter);
    // Returns at once: from here on the tunnel owns both streams.
    asio::co_spawn(ctx_, startTunnel(std::move(client), std::move(backend)), asio::use_future)
        .get();
  }

  // The tunnel has ended and let go of both streams.
  bool released() {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (clientStream_.expired() && backendStream_.expired()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  asio::io_context ctx_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      ctx_.get_executor()};
  std::thread io_;
  std::optional<Peer> client_;
  std::optional<Peer> backend_;
  std::weak_ptr<http::RawStream> clientStream_;
  std::weak_ptr<http::RawStream> backendStream_;

 private:
  // A loopback connection: the outer end's descriptor and the inner end on the loop.
  std::pair<int, tcp::socket> connection() {
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.set_option(asio::socket_base::receive_buffer_size(kKernelBuffer));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kKernelBuffer, sizeof kKernelBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kKernelBuffer, sizeof kKernelBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acceptor.local_endpoint().port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    tcp::socket inner = acceptor.accept();
    inner.set_option(asio::socket_base::send_buffer_size(kKernelBuffer));
    return {fd, std::move(inner)};
  }
};

// Both directions at once, each many times what the kernel buffers between the two ends, so that
// the tunnel waits for a side to take more; the backend's early bytes reach the client first. The
// tunnel then stays open for more traffic.
TEST_F(TunnelTest, BytesBothWaysInOrder) {
  constexpr size_t kSize = 4 << 20;
  const std::string up = pattern(kSize, 1);
  const std::string down = pattern(kSize, 2);
  open("early bytes");
  bool upSent = false;
  bool downSent = false;
  std::string clientGot;
  {
    std::jthread clientSends([&] { upSent = client_->send(up); });
    std::jthread backendSends([&] { downSent = backend_->send(down); });
    std::jthread clientReads([&] { clientGot = client_->read(11 + kSize); });
    std::string backendGot = backend_->read(kSize);
    EXPECT_TRUE(backendGot == up) << "client to backend: " << backendGot.size() << " bytes";
  }
  EXPECT_TRUE(upSent);
  EXPECT_TRUE(downSent);
  EXPECT_EQ(clientGot.substr(0, 11), "early bytes");
  EXPECT_TRUE(clientGot.substr(11) == down) << "backend to client: " << clientGot.size() << " bytes";

  ASSERT_TRUE(client_->send("ping"));
  EXPECT_EQ(backend_->read(4), "ping");
  ASSERT_TRUE(backend_->send("pong"));
  EXPECT_EQ(client_->read(4), "pong");
  EXPECT_FALSE(clientStream_.expired());
  client_->close();
  EXPECT_EQ(backend_->readToEnd(), Ending::kEof);
  EXPECT_TRUE(released());
}

// The first side to end ends the tunnel: the bytes that side sent before its end are delivered,
// then both connections are closed. A half-close counts as an end: the side that half-closed is
// closed too and hears nothing more from the other.
TEST_F(TunnelTest, AnEndOnEitherSideClosesBoth) {
  struct Case {
    const char* name;
    bool clientEnds;  // else the backend
    bool reset;       // else a half-close after its last bytes
  } cases[] = {
      {"client half-closes", true, false},
      {"backend half-closes", false, false},
      {"client resets", true, true},
      {"backend resets", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    Peer& ending = k.clientEnds ? *client_ : *backend_;
    Peer& other = k.clientEnds ? *backend_ : *client_;
    std::string rest;
    if (k.reset) {
      ending.reset();
      EXPECT_EQ(other.readToEnd(&rest), Ending::kEof);
      EXPECT_EQ(rest, "");
    } else {
      ASSERT_TRUE(ending.send("last words"));
      ending.shutdownWrite();
      EXPECT_EQ(other.readToEnd(&rest), Ending::kEof);
      EXPECT_EQ(rest, "last words");
      std::string late;
      EXPECT_EQ(ending.readToEnd(&late), Ending::kEof);
      EXPECT_EQ(late, "");
    }
    EXPECT_TRUE(released());
    client_.reset();
    backend_.reset();
  }
}

}  // namespace
}  // namespace screenproxy::forwarding
