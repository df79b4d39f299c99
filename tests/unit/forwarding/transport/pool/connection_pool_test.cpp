#include "forwarding/transport/pool/connection_pool.h"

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

TEST_F(PoolTest, AtMostEightDialsAtOnceAndEachEndingStartsTheNext) {
  std::vector<std::shared_ptr<FakeWaiter>> ws;
  int started = 0;
  for (int i = 0; i < 20; ++i) {
    ws.push_back(std::make_shared<FakeWaiter>());
    if (pool.acquire(key("a"), ws.back(), t0).startDial) ++started;
  }
  EXPECT_EQ(started, 8);
  // A returning connection serves the first; the eight dials still cover the next eight.
  pool.release(conn("a", "back"), t0);
  EXPECT_EQ(ws[0]->got, "back");
  // Each dial that ends serves the next waiter and, while more wait than dials cover, starts
  // another; a failed one fails a waiter only when the dials do not cover them all.
  auto d = pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "d1")), t0);
  EXPECT_EQ(ws[1]->got, "d1");
  EXPECT_TRUE(d.startDial);
  d = pool.dialFinished(key("a"), base::Error("refused"), t0);
  EXPECT_EQ(ws[2]->error, "refused");
  EXPECT_TRUE(d.startDial);
  EXPECT_EQ(pool.waiterCount(key("a")), 17u);
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 8u);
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

TEST_F(PoolTest, WaiterDialsAtOnceAndTakesWhateverComesFirst) {
  auto w1 = std::make_shared<FakeWaiter>();
  EXPECT_TRUE(pool.acquire(key("a"), w1, t0).startDial);
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "c1")), t0);
  EXPECT_EQ(w1->got, "c1");
  EXPECT_EQ(pool.busyCount(key("a")), 1u);

  // c1 is busy; the next request dials at once all the same, and c1 coming back first serves it.
  auto w2 = std::make_shared<FakeWaiter>();
  EXPECT_TRUE(pool.acquire(key("a"), w2, t0).startDial);
  pool.release(conn("a", "c1"), t0);
  EXPECT_EQ(w2->got, "c1");
  // The dial it overtook brings its connection into the idle list.
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "c2")), t0);
  EXPECT_EQ(pool.idleCount(key("a")), 1u);
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 0u);
}

// The requests lost behind backends that close every connection: a waiter that counted on a busy
// connection coming back was stranded when the backend closed it instead. Whatever happens to the
// busy connections, every waiter keeps a dial under way, and once the dials have ended no waiter
// is left.
TEST_F(PoolTest, EveryWaiterKeepsAWayOut) {
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::shared_ptr<FakeWaiter>> waiting;
  size_t busy = 0, served = 0, failed = 0, dials = 0;
  int made = 0;
  auto settle = [&] {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!(*it)->got.empty()) {
        ++served;
        ++busy;
        it = waiting.erase(it);
      } else if (!(*it)->error.empty()) {
        ++failed;
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (int step = 0; step < 20000; ++step) {
    TimePoint now = t0 + std::chrono::microseconds(step * 10);
    switch (rnd(6)) {
      case 0:
      case 1: {  // a request
        auto w = std::make_shared<FakeWaiter>();
        auto a = pool.acquire(key("a"), w, now);
        if (a.conn) {
          ++busy;
          ++served;
        } else {
          waiting.push_back(w);
          if (a.startDial) ++dials;
        }
        break;
      }
      case 2:  // an exchange ends and its connection comes back
        if (busy > 0) {
          --busy;
          pool.release(conn("a", "c" + std::to_string(made++)), now);
        }
        break;
      case 3:  // the backend closed it instead (Connection: close, a reset)
        if (busy > 0) {
          --busy;
          pool.discarded(key("a"));
        }
        break;
      case 4:  // a dial ends, now and then in failure
        if (dials > 0) {
          --dials;
          ConnectionPool::Due d;
          if (rnd(4) == 0) {
            d = pool.dialFinished(key("a"), base::Error("refused"), now);
          } else {
            d = pool.dialFinished(
                key("a"),
                std::shared_ptr<PooledConnection>(conn("a", "d" + std::to_string(made++))), now);
          }
          if (d.startDial) ++dials;
        }
        break;
      case 5:  // a client goes away
        if (!waiting.empty()) {
          size_t i = rnd(static_cast<uint32_t>(waiting.size()));
          if (pool.withdraw(key("a"), waiting[i].get())) waiting.erase(waiting.begin() + i);
        }
        break;
    }
    settle();
    ASSERT_EQ(pool.waiterCount(key("a")), waiting.size()) << "step " << step;
    // Up to the limit of dials at once (8), every waiter has one under way.
    ASSERT_GE(pool.dialsUnderWay(key("a")), std::min<size_t>(waiting.size(), 8)) << "step " << step;
    ASSERT_EQ(pool.dialsUnderWay(key("a")), dials) << "step " << step;
  }
  // Every busy connection is closed by the backend; the dials still under way end.
  while (busy > 0) {
    --busy;
    pool.discarded(key("a"));
  }
  while (dials > 0) {
    --dials;
    if (pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(conn("a", "late")), t0)
            .startDial) {
      ++dials;
    }
    settle();
  }
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(pool.waiterCount(key("a")), 0u);
  EXPECT_GT(served, 1000u);
  EXPECT_GT(failed, 10u);
}

TEST_F(PoolTest, GraceFollowsHowLongConnectionsStayBusy) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // One connection handed out and coming back after `busy`, `times` times in a row.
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
  auto graceMs = [&] {
    return std::chrono::duration<double, std::milli>(pool.grace(key("a"))).count();
  };

  EXPECT_EQ(pool.grace(key("a")), Clock::duration::zero());  // nothing known yet
  exchanges(microseconds(200), 1);
  EXPECT_NEAR(graceMs(), 0.2, 0.001);
  exchanges(milliseconds(2), 1);
  EXPECT_NEAR(graceMs(), 2.0, 0.001);  // a longer one counts at once
  exchanges(microseconds(200), 30);
  EXPECT_NEAR(graceMs(), 2.0, 0.001);  // the longest of the last 50 to 100 ms
  exchanges(microseconds(200), 90);
  EXPECT_NEAR(graceMs(), 0.2, 0.001);  // forgotten once they have passed
  exchanges(std::chrono::seconds(60), 1);
  EXPECT_EQ(pool.grace(key("a")), milliseconds(10));  // never longer than the longest
  now += milliseconds(500);                           // a quiet moment
  exchanges(microseconds(300), 1);
  EXPECT_NEAR(graceMs(), 0.3, 0.001);
  EXPECT_EQ(pool.grace(key("b")), Clock::duration::zero());  // each backend its own
}

TEST_F(PoolTest, BeyondTheIdleLimitAConnectionStaysForItsGraceOnly) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Four connections busy for 2 ms each: the grace is 2 ms.
  std::vector<std::shared_ptr<FakeConn>> cs;
  for (int i = 0; i < 4; ++i) {
    cs.push_back(conn("a", "c" + std::to_string(i)));
    pool.acquire(key("a"), std::make_shared<FakeWaiter>(), t0);
    pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(cs.back()), t0);
  }
  TimePoint back = t0 + milliseconds(2);
  auto due = pool.release(cs[0], back).idleCheck;  // within the limit: the idle timeout's check
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, back + seconds(90));
  pool.release(cs[1], back);
  due = pool.release(cs[2], back).idleCheck;  // beyond it: a check at the end of its grace
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, back + milliseconds(2));
  EXPECT_FALSE(pool.release(cs[3], back + microseconds(100)).idleCheck);  // covered by that one
  EXPECT_EQ(pool.idleCount(key("a")), 4u);
  EXPECT_TRUE(journal.closed.empty());

  // A request within the grace takes the newest; a check closes the one whose grace is over.
  EXPECT_EQ(takeName("a", back + milliseconds(1)), "c3");
  auto next = pool.closeExpired(back + milliseconds(2));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"c2"});
  EXPECT_EQ(pool.idleCount(key("a")), 2u);
  EXPECT_EQ(next, std::optional<TimePoint>(back + seconds(90)));  // the two within the limit stay

  // c3 comes back beyond the limit again (after 2 ms; the longest of the window is 2.1 ms).
  // Unused, it is closed at the first check after its grace, and checks come no sooner than
  // half a millisecond after the last.
  due = pool.release(cs[3], back + milliseconds(3)).idleCheck;
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, back + microseconds(5100));
  EXPECT_EQ(pool.closeExpired(back + microseconds(4900)),
            std::optional<TimePoint>(back + microseconds(5400)));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"c2"});
  pool.closeExpired(back + microseconds(5400));
  EXPECT_EQ(journal.closed, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(pool.idleCount(key("a")), 2u);

  // Those in a grace period do not count against the total of 100: 150 back at once stay, and
  // only their grace ends them.
  journal.closed.clear();
  std::vector<std::shared_ptr<FakeConn>> many;
  TimePoint t1 = back + seconds(1);
  for (int i = 0; i < 150; ++i) {
    many.push_back(conn("m", "m" + std::to_string(i)));
    ASSERT_TRUE(pool.acquire(key("m"), std::make_shared<FakeWaiter>(), t1).startDial);
    pool.dialFinished(key("m"), std::shared_ptr<PooledConnection>(many.back()), t1);
  }
  for (auto& m : many) pool.release(m, t1 + milliseconds(1));
  EXPECT_TRUE(journal.closed.empty());
  EXPECT_EQ(pool.idleCount(key("m")), 150u);
  pool.closeExpired(t1 + seconds(1));
  EXPECT_EQ(journal.closed.size(), 148u);
  EXPECT_EQ(pool.idleCount(key("m")), 2u);
}

// The idle limit counts every loop's connections: one in its grace on loop B, whose grace ends
// while loop A's two kept ones are taken, is kept in their place rather than closed.
TEST_F(PoolTest, AGraceEndingBelowTheLimitKeepsTheConnection) {
  using std::chrono::milliseconds;
  int loopA = 0, loopB = 0;
  std::vector<std::shared_ptr<FakeConn>> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(conn("a", "c" + std::to_string(i)));
    cs.back()->home = i < 2 ? static_cast<const void*>(&loopA) : &loopB;
    auto w = std::make_shared<FakeWaiter>();
    w->home = cs.back()->home;
    pool.acquire(key("a"), w, t0);
    pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(cs.back()), t0);
  }
  for (auto& c : cs) pool.release(c, t0 + milliseconds(1));  // c2, on B, beyond the limit
  ASSERT_TRUE(pool.takeIdle(key("a"), t0 + milliseconds(1), &loopA));
  ASSERT_TRUE(pool.takeIdle(key("a"), t0 + milliseconds(1), &loopA));
  pool.closeExpired(t0 + milliseconds(5));
  EXPECT_TRUE(journal.closed.empty());
  EXPECT_EQ(pool.idleCount(key("a")), 1u);
  // Kept now: the two of loop A coming back are one too many, and the later one has a grace.
  pool.release(cs[0], t0 + milliseconds(6));
  pool.release(cs[1], t0 + milliseconds(6));
  pool.closeExpired(t0 + milliseconds(20));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"c1"});
  EXPECT_EQ(pool.idleCount(key("a")), 2u);
}

TEST_F(PoolTest, WithoutAGraceTheReturningOneBeyondTheLimitIsClosed) {
  ConnectionPool strict(ConnectionPool::Limits{2, 100, seconds(90), Clock::duration::zero()});
  for (int i = 0; i < 3; ++i) {
    strict.acquire(key("a"), std::make_shared<FakeWaiter>(), t0);
    strict.dialFinished(key("a"),
                        std::shared_ptr<PooledConnection>(conn("a", "s" + std::to_string(i))), t0);
  }
  for (int i = 0; i < 3; ++i) strict.release(conn("a", "s" + std::to_string(i)), t0 + seconds(1));
  EXPECT_EQ(journal.closed, std::vector<std::string>{"s2"});
  EXPECT_EQ(strict.idleCount(key("a")), 2u);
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
  // A request of loop A that would otherwise dial takes loop B's idle one.
  auto w1 = waiter(loopA);
  auto a = pool.acquire(key("a"), w1, t0);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(std::static_pointer_cast<FakeConn>(a.conn)->name, "onB");
  EXPECT_FALSE(a.startDial);

  // A returning connection goes to a waiter of its own loop ahead of older ones of others; another
  // loop's waiter has a dial of its own under way, on its own loop, which serves it.
  auto wB = waiter(loopB);
  auto wA = waiter(loopA);
  EXPECT_TRUE(pool.acquire(key("a"), wB, t0).startDial);
  EXPECT_TRUE(pool.acquire(key("a"), wA, t0).startDial);
  pool.release(onA, t0);
  EXPECT_EQ(wA->got, "onA");
  EXPECT_EQ(wB->got, "");
  pool.release(onA, t0);  // idle on loop A
  EXPECT_EQ(wB->got, "");
  auto dialledOnB = conn("a", "dialledOnB");
  dialledOnB->home = &loopB;
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(dialledOnB), t0);
  EXPECT_EQ(wB->got, "dialledOnB");
  // Loop A's dial, overtaken by onA, brings its connection into A's idle list.
  auto dialledOnA = conn("a", "dialledOnA");
  dialledOnA->home = &loopA;
  pool.dialFinished(key("a"), std::shared_ptr<PooledConnection>(dialledOnA), t0);
  EXPECT_EQ(pool.dialsUnderWay(key("a")), 0u);
  EXPECT_EQ(pool.idleCount(key("a")), 2u);
  EXPECT_TRUE(journal.closed.empty());
  // A failed dial fails a waiter of the loop it was dialled for.
  auto wB2 = waiter(loopB);
  EXPECT_TRUE(pool.acquire(key("b"), wB2, t0).startDial);
  pool.dialFinished(key("b"), base::Error("refused"), t0, &loopA);
  EXPECT_EQ(wB2->error, "");
  pool.dialFinished(key("b"), base::Error("refused"), t0, &loopB);
  EXPECT_EQ(wB2->error, "refused");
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
