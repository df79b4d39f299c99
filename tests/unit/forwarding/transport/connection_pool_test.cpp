#include "forwarding/transport/connection_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace screenproxy::forwarding::transport {
namespace {

using std::chrono::seconds;

// Records the order in which the pool closes connections.
struct Journal {
  std::vector<std::string> closed;
};

class FakeConn final : public PooledConnection {
 public:
  FakeConn(PoolKey key, std::string name, Journal& j)
      : PooledConnection(std::move(key)), name(std::move(name)), journal(j) {}
  void closeIdle() override { journal.closed.push_back(name); }
  std::string name;
  Journal& journal;
};

class FakeWaiter final : public ConnectionWaiter {
 public:
  void deliver(std::shared_ptr<PooledConnection> c) override {
    got = std::static_pointer_cast<FakeConn>(c)->name;
  }
  void fail(base::Error e) override { error = e.message; }
  std::string got;
  std::string error;
};

PoolKey key(std::string host) { return {"http", std::move(host), "80", ""}; }

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConn> conn(const std::string& host, const std::string& name) {
    return std::make_shared<FakeConn>(key(host), name, journal);
  }
  std::string takeName(const std::string& host, TimePoint now) {
    auto c = pool.takeIdle(key(host), now);
    return c ? std::static_pointer_cast<FakeConn>(c)->name : "";
  }
  Journal journal;
  ConnectionPool pool;
  TimePoint t0 = TimePoint() + seconds(1000);
};

TEST_F(PoolTest, TwoIdlePerBackendTheReturningOneClosed) {
  pool.release(conn("a", "a1"), t0);
  pool.release(conn("a", "a2"), t0 + seconds(1));
  pool.release(conn("a", "a3"), t0 + seconds(2));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"a3"});
  EXPECT_EQ(pool.idleCount(key("a")), 2u);
  // The newest idle one is reused first.
  EXPECT_EQ(takeName("a", t0 + seconds(3)), "a2");
  EXPECT_EQ(takeName("a", t0 + seconds(3)), "a1");
  EXPECT_EQ(takeName("a", t0 + seconds(3)), "");
}

TEST_F(PoolTest, HundredInAllTheOneIdleLongestClosed) {
  for (int i = 0; i < 100; ++i) {
    pool.release(conn("h" + std::to_string(i), "c" + std::to_string(i)), t0 + seconds(i));
  }
  EXPECT_TRUE(journal.closed.empty());
  EXPECT_EQ(pool.idleCount(), 100u);
  pool.release(conn("h50", "c50b"), t0 + seconds(200));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"c0"});
  pool.release(conn("new", "n"), t0 + seconds(201));
  EXPECT_EQ(journal.closed, (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(pool.idleCount(), 100u);
}

TEST_F(PoolTest, IdleLifetimeOfNinetySeconds) {
  pool.release(conn("a", "old"), t0);
  std::optional<TimePoint> due = pool.release(conn("b", "newer"), t0 + seconds(30)).idleCheck;
  EXPECT_FALSE(due);  // the first release scheduled the check already
  auto next = pool.closeExpired(t0 + seconds(89));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + seconds(90));
  EXPECT_TRUE(journal.closed.empty());
  next = pool.closeExpired(t0 + seconds(90));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"old"});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + seconds(120));
  EXPECT_FALSE(pool.closeExpired(t0 + seconds(120)));
  EXPECT_EQ(journal.closed, (std::vector<std::string>{"old", "newer"}));
  // Empty again: the next release asks for a check.
  due = pool.release(conn("a", "x"), t0 + seconds(500)).idleCheck;
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, t0 + seconds(590));
}

TEST_F(PoolTest, ExpiredConnectionIsNeverHandedOut) {
  pool.release(conn("a", "stale"), t0);
  EXPECT_EQ(takeName("a", t0 + seconds(90)), "");
  EXPECT_EQ(journal.closed, std::vector<std::string>{"stale"});
}

TEST_F(PoolTest, ReturningConnectionGoesToAWaiterBeforeIdle) {
  auto w = std::make_shared<FakeWaiter>();
  auto a = pool.acquire(key("a"), w, t0);
  EXPECT_FALSE(a.conn);
  EXPECT_TRUE(a.startDial);
  pool.release(conn("a", "back"), t0);
  EXPECT_EQ(w->got, "back");
  EXPECT_EQ(pool.idleCount(), 0u);
  // The dial that was started for it ends later and goes idle.
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "dialed")), t0);
  EXPECT_EQ(pool.idleCount(key("a")), 1u);
  EXPECT_EQ(takeName("a", t0), "dialed");
}

TEST_F(PoolTest, OneDialPerUncoveredWaiter) {
  std::vector<std::shared_ptr<FakeWaiter>> ws;
  std::vector<bool> dials;
  for (int i = 0; i < 3; ++i) {
    ws.push_back(std::make_shared<FakeWaiter>());
    dials.push_back(pool.acquire(key("a"), ws.back(), t0).startDial);
  }
  EXPECT_EQ(dials, (std::vector<bool>{true, true, true}));
  // A returned connection serves the first waiter; the two dials then cover the other two, so a
  // fourth waiter needs a dial of its own only once it outnumbers them.
  pool.release(conn("a", "r"), t0);
  EXPECT_EQ(ws[0]->got, "r");
  auto w4 = std::make_shared<FakeWaiter>();
  EXPECT_FALSE(pool.acquire(key("a"), w4, t0).startDial);
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 3u);
  EXPECT_EQ(pool.waiterCount(key("a")), 3u);
}

TEST_F(PoolTest, DialFailureGoesToAnUncoveredWaiterOnly) {
  auto w1 = std::make_shared<FakeWaiter>();
  auto w2 = std::make_shared<FakeWaiter>();
  pool.acquire(key("a"), w1, t0);
  pool.acquire(key("a"), w2, t0);
  pool.release(conn("a", "r"), t0);  // serves w1; two dials now cover w2
  pool.dialFinished(key("a"), base::Error("connect refused"), t0);
  EXPECT_EQ(w2->error, "");  // the other dial still covers it
  pool.dialFinished(key("a"), base::Error("connect refused again"), t0);
  EXPECT_EQ(w2->error, "connect refused again");
  EXPECT_EQ(pool.waiterCount(key("a")), 0u);
}

TEST_F(PoolTest, DialWaitsForBusyConnectionsToComeBack) {
  auto w1 = std::make_shared<FakeWaiter>();
  auto a = pool.acquire(key("a"), w1, t0);
  EXPECT_TRUE(a.startDial);
  EXPECT_FALSE(a.afterDelay);  // nothing busy: nothing can come back, dial at once
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "c1")), t0);
  EXPECT_EQ(w1->got, "c1");
  EXPECT_EQ(pool.busyCount(key("a")), 1u);

  // c1 is busy: the next request's dial waits, and c1 coming back serves it instead.
  auto w2 = std::make_shared<FakeWaiter>();
  a = pool.acquire(key("a"), w2, t0);
  EXPECT_TRUE(a.startDial);
  EXPECT_TRUE(a.afterDelay);
  pool.release(conn("a", "c1"), t0);
  EXPECT_EQ(w2->got, "c1");
  EXPECT_FALSE(pool.confirmDial(key("a"), w2.get(), t0));
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 0u);
  EXPECT_EQ(pool.busyCount(key("a")), 1u);

  // Nothing came back in time: the dial goes ahead.
  auto w3 = std::make_shared<FakeWaiter>();
  a = pool.acquire(key("a"), w3, t0);
  EXPECT_TRUE(a.afterDelay);
  EXPECT_TRUE(pool.confirmDial(key("a"), w3.get(), t0));

  // A busy connection that is closed is no longer waited for.
  pool.discarded(key("a"));
  EXPECT_EQ(pool.busyCount(key("a")), 0u);
  auto w4 = std::make_shared<FakeWaiter>();
  a = pool.acquire(key("a"), w4, t0);
  EXPECT_TRUE(a.startDial);
  EXPECT_FALSE(a.afterDelay);
}

TEST_F(PoolTest, DialDelayFollowsHowLongConnectionsStayBusy) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // The delay a waiting request of "a" would get after connections stayed busy for `busy` each,
  // `times` times in a row (one connection handed out and coming back).
  auto c = conn("a", "c");
  TimePoint now = t0;
  auto exchanges = [&](Clock::duration busy, int times) {
    for (int i = 0; i < times; ++i) {
      if (!pool.takeIdle(key("a"), now)) {  // the first time: dialled
        pool.acquire(key("a"), std::make_shared<FakeWaiter>(), now);
        pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(c), now);
      }
      now += busy;
      pool.release(c, now);
      now += milliseconds(1);
    }
  };
  auto delayMs = [&] {
    return std::chrono::duration<double, std::milli>(pool.dialDelay(key("a"))).count();
  };

  EXPECT_EQ(pool.dialDelay(key("a")), milliseconds(1));  // nothing known yet: the shortest
  exchanges(microseconds(200), 40);
  EXPECT_EQ(pool.dialDelay(key("a")), milliseconds(1));  // short exchanges: still the shortest
  exchanges(milliseconds(2), 60);
  EXPECT_NEAR(delayMs(), 6.0, 0.1);  // three times as long as they stay busy
  exchanges(milliseconds(50), 60);
  EXPECT_EQ(pool.dialDelay(key("a")), milliseconds(10));  // never longer than the longest

  // One long exchange (a download, an event stream) among short ones moves it little, and briefly.
  exchanges(microseconds(200), 60);
  exchanges(std::chrono::seconds(60), 1);
  EXPECT_LT(delayMs(), 5.0);
  exchanges(microseconds(200), 20);
  EXPECT_LT(delayMs(), 1.5);

  // The delay an acquire reports is that one; another backend keeps its own.
  ASSERT_EQ(takeName("a", now), "c");  // busy again
  auto a = pool.acquire(key("a"), std::make_shared<FakeWaiter>(), now);
  EXPECT_TRUE(a.afterDelay);
  EXPECT_EQ(a.delay, pool.dialDelay(key("a")));
  EXPECT_EQ(pool.dialDelay(key("b")), milliseconds(1));
}

TEST_F(PoolTest, MovingQueueDialsOnlyForTheRequestLeftWaiting) {
  // One connection busy, three requests queued behind it; two are served in time.
  auto busy = pool.acquire(key("a"), std::make_shared<FakeWaiter>(), t0);
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "c")), t0);
  std::vector<std::shared_ptr<FakeWaiter>> ws;
  for (int i = 0; i < 3; ++i) {
    ws.push_back(std::make_shared<FakeWaiter>());
    auto a = pool.acquire(key("a"), ws.back(), t0);
    EXPECT_TRUE(a.afterDelay);
  }
  pool.release(conn("a", "c"), t0);
  pool.release(conn("a", "c"), t0);
  // A newcomer keeps the queue as long as it was, yet only the request that waited the whole
  // delay gets a dial.
  auto late = std::make_shared<FakeWaiter>();
  pool.acquire(key("a"), late, t0);
  EXPECT_FALSE(pool.confirmDial(key("a"), ws[0].get(), t0));
  EXPECT_FALSE(pool.confirmDial(key("a"), ws[1].get(), t0));
  EXPECT_TRUE(pool.confirmDial(key("a"), ws[2].get(), t0));
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 1u);
  // The dial under way covers the first of the two still waiting, so the newcomer needs another.
  EXPECT_TRUE(pool.confirmDial(key("a"), late.get(), t0));
  EXPECT_FALSE(pool.confirmDial(key("a"), late.get(), t0));
}

TEST_F(PoolTest, ConnectionsStayOnTheirEventLoopWhenTheyCan) {
  int loopA = 0, loopB = 0;
  auto onA = conn("a", "onA");
  onA->home = &loopA;
  auto onB = conn("a", "onB");
  onB->home = &loopB;
  auto waiter = [&](int& loop) {
    auto w = std::make_shared<FakeWaiter>();
    w->home = &loop;
    return w;
  };
  pool.release(onA, t0);
  pool.release(onB, t0);
  // The newest is onB, but a request of loop A takes its own loop's connection, and with none of
  // its own left, nothing.
  EXPECT_EQ(std::static_pointer_cast<FakeConn>(pool.takeIdle(key("a"), t0, &loopA))->name, "onA");
  EXPECT_FALSE(pool.takeIdle(key("a"), t0, &loopA));
  // Waiting: onA is busy and may come back, so loop B's idle one is left alone for now...
  auto w1 = waiter(loopA);
  auto a = pool.acquire(key("a"), w1, t0);
  EXPECT_FALSE(a.conn);
  EXPECT_TRUE(a.afterDelay);
  // ... and taken when the delay is over, instead of a dial.
  EXPECT_FALSE(pool.confirmDial(key("a"), w1.get(), t0));
  EXPECT_EQ(w1->got, "onB");
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 0u);

  // A returning connection goes to a waiter of its own loop ahead of older ones of others, and
  // to another loop's waiter only when the idle limit would close it.
  auto wB = waiter(loopB);
  auto wA = waiter(loopA);
  pool.acquire(key("a"), wB, t0);
  pool.acquire(key("a"), wA, t0);
  pool.release(onA, t0);
  EXPECT_EQ(wA->got, "onA");
  EXPECT_EQ(wB->got, "");
  pool.release(onA, t0);  // idle: there is room
  EXPECT_EQ(wB->got, "");
  pool.release(conn("a", "second"), t0);  // idle too: the limit is two
  EXPECT_EQ(wB->got, "");
  auto third = conn("a", "third");
  third->home = &loopA;
  pool.release(third, t0);
  EXPECT_EQ(wB->got, "third");
  EXPECT_TRUE(journal.closed.empty());
}

TEST_F(PoolTest, WithdrawnWaiterIsSkipped) {
  auto w1 = std::make_shared<FakeWaiter>();
  auto w2 = std::make_shared<FakeWaiter>();
  pool.acquire(key("a"), w1, t0);
  pool.acquire(key("a"), w2, t0);
  EXPECT_TRUE(pool.withdraw(key("a"), w1.get()));
  EXPECT_FALSE(pool.withdraw(key("a"), w1.get()));
  pool.release(conn("a", "r"), t0);
  EXPECT_EQ(w1->got, "");
  EXPECT_EQ(w2->got, "r");
}

TEST_F(PoolTest, BackendsDoNotShareConnections) {
  pool.release(conn("a", "a1"), t0);
  EXPECT_EQ(takeName("b", t0), "");
  PoolKey viaProxy = key("a");
  viaProxy.proxy = "http://proxy:3128";
  EXPECT_FALSE(pool.takeIdle(viaProxy, t0));
  EXPECT_EQ(takeName("a", t0), "a1");
}

}  // namespace
}  // namespace screenproxy::forwarding::transport
