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

}  // namespace
}  // namespace screenproxy::http
