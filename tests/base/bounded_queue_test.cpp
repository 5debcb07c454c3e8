/*
 * Checks a fixed-capacity queue: first in, first out, refusal when full, and a close that ends
 * waits without losing queued items.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "support/wait.h"

namespace korvalune::base {
namespace {

TEST(BoundedQueue, AFullQueueRefusesAndKeepsWhatItHolds) {
  // Move-only items. With room for two, 3 is refused; popping 1 lets 4 in behind 2.
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(2)));
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(3)));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(*q.Pop().value(), 1);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(4))) << "a taken item frees its place";
  EXPECT_EQ(*q.Pop().value(), 2);
  EXPECT_EQ(*q.TryPop().value(), 4);
  // On an open, empty queue TryPop answers at once, where Pop would wait.
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, CloseWakesAWaitingConsumerAndLetsQueuedItemsDrain) {
  BoundedQueue<int> q(4);
  auto waiting = std::async(std::launch::async, [&] { return q.Pop(); });
  // May run before or after the consumer reaches Pop; either way Pop must return empty.
  q.Close();
  ASSERT_TRUE(test::WaitFor(waiting, "the consumer to wake"));
  EXPECT_EQ(waiting.get(), std::nullopt);

  BoundedQueue<int> r(4);
  ASSERT_TRUE(r.TryPush(1));
  ASSERT_TRUE(r.TryPush(2));
  r.Close();
  EXPECT_FALSE(r.TryPush(3)) << "a closed queue takes nothing new";
  EXPECT_EQ(r.Pop(), 1);
  EXPECT_EQ(r.Pop(), 2);
  EXPECT_EQ(r.Pop(), std::nullopt) << "closed and drained: no wait";
}

}  // namespace
}  // namespace korvalune::base
