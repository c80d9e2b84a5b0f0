// The bounded queue: order and capacity, blocking on both ends, and contexts ending the waits.
#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace kestle {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndCapacityAndNotifiesEveryPut) {
  BoundedQueue<std::string> q(2);
  int notified = 0;
  q.SetNotify([&] { ++notified; });
  EXPECT_TRUE(q.TryPut("a"));
  EXPECT_FALSE(q.TryTake() == std::nullopt);
  EXPECT_TRUE(q.TryPut("b"));
  EXPECT_EQ(q.Put(Context::Background(), "c"), Error());
  EXPECT_FALSE(q.TryPut("d")) << "full at two";
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(notified, 3) << "only successful puts notify";
  EXPECT_EQ(*q.Take(Context::Background()), "b");
  EXPECT_EQ(*q.TryTake(), "c");
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

// A producer far ahead of the consumer blocks instead of losing or reordering items, and a consumer
// that starts first blocks until items come.
TEST(BoundedQueue, BothEndsBlockAcrossThreads) {
  BoundedQueue<int> q(3);
  constexpr int kItems = 500;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(q.Put(Context::Background(), i), Error());
  });
  for (int i = 0; i < kItems; ++i) {
    auto v = q.Take(Context::Background());
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_EQ(*v, i);
    ASSERT_LE(q.Len(), 3u);
  }
  producer.join();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(BoundedQueue, AContextEndsTheWaitAndWinsOverRoom) {
  BoundedQueue<int> q(1);
  {  // deadline on a full queue's Put
    ASSERT_TRUE(q.TryPut(1));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_TRUE(q.Put(ctx, 2).Is(ErrDeadlineExceeded));
    EXPECT_EQ(*q.TryTake(), 1) << "the refused item was not queued";
    cancel();
  }
  {  // cancel from another thread ends a Take on an empty queue
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> taking = false;
    std::thread t([&, c = ctx] {
      taking = true;
      auto r = q.Take(c);
      EXPECT_TRUE(!r && r.error().Is(ErrCanceled));
    });
    while (!taking) std::this_thread::yield();
    cancel();
    t.join();
  }
  {  // an ended context wins even though there is room or an item
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(q.Put(ctx, 3).Is(ErrCanceled));
    ASSERT_TRUE(q.TryPut(4));
    auto r = q.Take(ctx);
    EXPECT_TRUE(!r && r.error().Is(ErrCanceled));
    EXPECT_EQ(q.Len(), 1u);
  }
}

}  // namespace
}  // namespace kestle
