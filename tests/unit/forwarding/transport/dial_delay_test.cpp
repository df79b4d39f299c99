#include "forwarding/transport/dial_delay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace screenproxy::forwarding::transport {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Waiter = PoolWaiterFor<
    std::function<void(boost::system::error_code, std::shared_ptr<PooledConnection>)>>;

// Records which backends were dialled, in order; every dial fails at once.
class RecordingDialer final : public Dialer {
 public:
  explicit RecordingDialer(std::vector<std::string>& dialled) : dialled_(dialled) {}
  asio::awaitable<base::Result<DialedConnection>> dial(const PoolKey& key,
                                                       asio::any_io_executor) override {
    dialled_.push_back(key.host);
    co_return base::Error("refused");
  }

 private:
  std::vector<std::string>& dialled_;
};

class NullConn final : public PooledConnection {
 public:
  using PooledConnection::PooledConnection;
  void closeIdle() override {}
};

TEST(DialDelayTest, EachWaiterDialsWhenItsOwnDelayIsOver) {
  asio::io_context ctx;
  Transport::Settings settings;
  settings.maxDialDelay = std::chrono::seconds(2);
  auto impl = std::make_shared<Transport::Impl>(settings);
  std::vector<std::string> dialled;
  impl->dialer = std::make_unique<RecordingDialer>(dialled);

  // A request of each backend waits behind a busy connection: the slow backend's with a long
  // delay, then the quick backend's with a short one. The short one must not wait for the long.
  std::vector<std::string> failed;
  std::vector<std::shared_ptr<PoolWaiter>> waiters;
  auto queue = [&](const std::string& host, Clock::duration delay) {
    PoolKey key{"http", host, "80", ""};
    // One request holds the backend's only connection.
    impl->pool.acquire(key, std::make_shared<Waiter>(ctx.get_executor(), key, [](auto, auto) {}),
                       Clock::now());
    impl->pool.dialFinished(key, std::shared_ptr<PooledConnection>(std::make_shared<NullConn>(key)),
                            Clock::now());
    auto w = std::make_shared<Waiter>(
        ctx.get_executor(), key,
        [&failed, host](boost::system::error_code ec, std::shared_ptr<PooledConnection>) {
          if (ec) failed.push_back(host);
        });
    ASSERT_TRUE(impl->pool.acquire(key, w, Clock::now()).afterDelay);
    DialDelay::of(ctx.get_executor()).add(impl, w, delay);
    waiters.push_back(w);
  };
  queue("slow", milliseconds(1500));
  queue("quick", milliseconds(1));

  // Run until the quick one's dial has failed back to it (bounded: the long delay is far off).
  asio::steady_timer limit(ctx, std::chrono::seconds(5));
  limit.async_wait([&](boost::system::error_code) { ctx.stop(); });
  while (failed.empty() && !ctx.stopped()) ctx.run_one();
  EXPECT_EQ(dialled, std::vector<std::string>{"quick"});
  EXPECT_EQ(failed, std::vector<std::string>{"quick"});
  EXPECT_FALSE(waiters[0]->settled());

  // The long delay runs out in its turn.
  while (failed.size() < 2 && !ctx.stopped()) ctx.run_one();
  EXPECT_EQ(dialled, (std::vector<std::string>{"quick", "slow"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"quick", "slow"}));
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
