// The tunnel of an upgraded exchange on its own: two loopback connections, the test holding the
// outer end of each (the client's and the backend's) and the tunnel their inner ends as raw
// streams (the backend's kind, over TCP, on both sides: the tunnel sees only the interface).
#include "forwarding/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "forwarding/transport/h1/upgraded_connection.h"
#include "support/raw_peer.h"

namespace screenproxy::forwarding {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait of a test ends after this: a hang fails instead of blocking the suite.
constexpr std::chrono::milliseconds kBound = 5s;
// The kernel's buffers on each connection, small so that a few MiB make the tunnel wait for the
// receiving side.
constexpr int kKernelBuffer = 64 * 1024;

using testing::Ending;

// n bytes from the peer; nothing when they did not come.
std::string take(testing::RawPeer& p, size_t n) {
  std::string out;
  if (!p.readExactly(n, &out)) return "";
  return out;
}

// n bytes that show a byte lost, doubled or out of place.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) % 256);
  return s;
}

class TunnelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    client_.reset();
    backend_.reset();
    // The tunnel's end leaves nothing waiting on the loop.
    EXPECT_TRUE(loop_.stop()) << "work left on the io_context";
  }

  // Opens a tunnel between a client and a backend connection; early: what the backend sent
  // behind its 101 that was read with it.
  void open(std::string early = "") {
    testing::LoopbackConnection c = testing::connectLoopback(ctx_, kKernelBuffer);
    testing::LoopbackConnection b = testing::connectLoopback(ctx_, kKernelBuffer);
    auto client = std::make_shared<transport::UpgradedConnection>(
        transport::ByteStream(std::move(c.near)), "");
    auto backend = std::make_shared<transport::UpgradedConnection>(
        transport::ByteStream(std::move(b.near)), std::move(early));
    clientStream_ = client;
    backendStream_ = backend;
    client_.emplace(c.far, kBound);
    backend_.emplace(b.far, kBound);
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

  testing::LoopThread loop_;
  asio::io_context& ctx_ = loop_.ctx();
  std::optional<testing::RawPeer> client_;
  std::optional<testing::RawPeer> backend_;
  std::weak_ptr<http::RawStream> clientStream_;
  std::weak_ptr<http::RawStream> backendStream_;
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
    std::jthread clientReads([&] { clientGot = take(*client_, 11 + kSize); });
    std::string backendGot = take(*backend_, kSize);
    EXPECT_TRUE(backendGot == up) << "client to backend: not all, or not in order";
  }
  EXPECT_TRUE(upSent);
  EXPECT_TRUE(downSent);
  EXPECT_EQ(clientGot.substr(0, 11), "early bytes");
  EXPECT_TRUE(clientGot.size() == 11 + kSize && clientGot.substr(11) == down)
      << "backend to client: not all, or not in order";

  ASSERT_TRUE(client_->send("ping"));
  EXPECT_EQ(take(*backend_, 4), "ping");
  ASSERT_TRUE(backend_->send("pong"));
  EXPECT_EQ(take(*client_, 4), "pong");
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
    testing::RawPeer& ending = k.clientEnds ? *client_ : *backend_;
    testing::RawPeer& other = k.clientEnds ? *backend_ : *client_;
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
