// The cancellation's subscribers and the server's watch for the first of them.
#include "http/cancellation.h"

#include <gtest/gtest.h>

namespace screenproxy::http {
namespace {

// A plain function with a context pointer, the form setOnFirstSubscribe takes; n must point to an
// int.
void count(void* n) { ++*static_cast<int*>(n); }

TEST(Cancellation, WatchRunsOnceForTheFirstSubscriberBeforeFiring) {
  int watched = 0;
  int ran = 0;
  Cancellation c;
  c.setOnFirstSubscribe(count, &watched);
  Cancellation::Id a = c.subscribe([&] { ++ran; });
  // Adds 10 so that the final count tells the cases apart: 11 would mean the unsubscribe failed, 2
  // that the second fire ran the first subscriber again.
  Cancellation::Id b = c.subscribe([&] { ran += 10; });
  EXPECT_EQ(watched, 1);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  c.unsubscribe(b);
  c.fire();
  c.fire();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(c.fired());
}

TEST(Cancellation, NoWatchAfterFiringOrWithdrawal) {
  int watched = 0;
  Cancellation fired;
  fired.setOnFirstSubscribe(count, &watched);
  fired.fire();
  int ran = 0;
  EXPECT_EQ(fired.subscribe([&] { ++ran; }), 0u);  // runs at once
  EXPECT_EQ(ran, 1);

  Cancellation withdrawn;
  withdrawn.setOnFirstSubscribe(count, &watched);
  withdrawn.setOnFirstSubscribe(nullptr, nullptr);
  withdrawn.subscribe([] {});
  // Both objects share this counter, so zero covers the fired one as well as the withdrawn one.
  EXPECT_EQ(watched, 0);
}

TEST(Cancellation, SubscriptionEndedByItsHolder) {
  int ran = 0;
  auto bump = [&ran] { ++ran; };
  {  // ended before the cancellation fires: it never runs; ending again does nothing
    Cancellation c;
    CancellationSubscription s;
    s.start(&c, bump);
    s.end();
    s.end();
    c.fire();
    EXPECT_EQ(ran, 0);
  }
  {  // not ended: it runs once when the cancellation fires, and ending it afterwards is harmless
    Cancellation c;
    CancellationSubscription s;
    s.start(&c, bump);
    c.fire();
    c.fire();
    EXPECT_EQ(ran, 1);
    s.end();
  }
  {  // started after the cancellation fired: it runs at once
    Cancellation c;
    c.fire();
    CancellationSubscription s;
    s.start(&c, bump);
    EXPECT_EQ(ran, 2);
    s.end();
  }
  CancellationSubscription none;  // a request without a cancellation
  none.start(nullptr, bump);
  none.end();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace screenproxy::http
