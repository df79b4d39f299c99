#include "forwarding/transport/reach/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace screenproxy::forwarding::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Outcome {
  bool open = false;
  bool noDelay = false;
  std::string error;
};

// Runs one dial to 127.0.0.1:port on ctx until it ends, and reports what it gave.
Outcome dialOnce(asio::io_context& ctx, TcpDialer& dialer, std::string port) {
  Outcome out;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        PoolKey key{"http", "127.0.0.1", port, ""};
        auto r = co_await dialer.dial(key, ctx.get_executor());
        if (!r.ok()) {
          out.error = r.error().message;
          co_return;
        }
        out.open = r->stream.isOpen();
        tcp::no_delay nd;
        boost::system::error_code ec;
        r->stream.tcp().socket().get_option(nd, ec);
        out.noDelay = !ec && nd.value();
      },
      [&](std::exception_ptr) { done = true; });
  ctx.restart();
  while (!done) ctx.run_one();
  return out;
}

TEST(TcpDialerTest, ConnectsWithNoDelayAndReportsRefusalInTheForwardersWords) {
  asio::io_context ctx;
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(listener.local_endpoint().port());
  TcpDialer dialer;

  Outcome ok = dialOnce(ctx, dialer, port);
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(ok.open);
  EXPECT_TRUE(ok.noDelay);

  listener.close();
  Outcome refused = dialOnce(ctx, dialer, port);
  EXPECT_EQ(refused.error, "dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  Outcome badPort = dialOnce(ctx, dialer, "80x");
  EXPECT_EQ(badPort.error, "dial tcp 127.0.0.1:80x: invalid port");
}

// With no descriptor left the dial says so, not that it was canceled (a connect over a range of
// addresses reports a socket it could not open as an aborted operation).
TEST(TcpDialerTest, NoDescriptorLeftIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own while it reports";
#endif
  asio::io_context ctx;
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(listener.local_endpoint().port());
  TcpDialer dialer;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  Outcome out = dialOnce(ctx, dialer, port);
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(out.error, "dial tcp 127.0.0.1:" + port + ": socket: too many open files");
}

// A listener whose accept queue is full drops further handshakes, so a connect to it hangs: the
// dial ends at its limit with the forwarder's timeout text, and leaves nothing behind that runs
// later (the limit's handler only ever reaches state that outlives the dial).
TEST(TcpDialerTest, AHangingConnectEndsAtTheLimitAsATimeout) {
  asio::io_context ctx;
  tcp::acceptor listener(ctx);
  listener.open(tcp::v4());
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(0);
  std::string port = std::to_string(listener.local_endpoint().port());
  tcp::endpoint target = listener.local_endpoint();
  // Fill the accept queue; never accept.
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(ctx);
    fillers.back().async_connect(target, [](boost::system::error_code) {});
  }
  ctx.run_for(std::chrono::milliseconds(50));

  TcpDialer dialer(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  Outcome out = dialOnce(ctx, dialer, port);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.error, "dial tcp 127.0.0.1:" + port + ": i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5));
  for (auto& s : fillers) s.close();
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(200));  // whatever the dial left queued runs now
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
