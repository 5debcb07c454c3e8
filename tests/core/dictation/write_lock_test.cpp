#include "core/dictation/write_lock.h"

#include <gtest/gtest.h>

#include <future>

#include "core/shared/lock_order.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

class DictationWriteLockTest : public ::testing::Test {
 protected:
  // Holds the lock on another thread, as a pacer write in flight does.
  std::future<bool> WaitWhileHeld(base::Duration bound) {
    lock_.Lock();
    std::future<bool> taken = std::async(std::launch::async, [this, bound] {
      const bool ok = lock_.LockWithin(bound, clock_);
      if (ok) lock_.Unlock();
      return ok;
    });
    EXPECT_TRUE(clock_.WaitForTimers(1));  // the waiter armed its bound
    return taken;
  }

  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  DictationWriteLock lock_{base::LockRank::kDictationWrite, "test write lock"};
};

TEST_F(DictationWriteLockTest, FreeLockIsTakenAtOnce) {
  ASSERT_TRUE(lock_.LockWithin(3s, clock_));
  lock_.Unlock();
  ASSERT_TRUE(lock_.LockWithin(0s, clock_));
  lock_.Unlock();
}

TEST_F(DictationWriteLockTest, ReleaseWakesTheWaitWithoutTheClockMoving) {
  std::future<bool> taken = WaitWhileHeld(3s);
  EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout);
  lock_.Unlock();
  ASSERT_TRUE(test::WaitFor(taken));
  EXPECT_TRUE(taken.get());
}

TEST_F(DictationWriteLockTest, WaitEndsWhenTheInjectedClockPassesTheBound) {
  std::future<bool> taken = WaitWhileHeld(3s);
  env_.AdvanceClock(3s - 1ms);
  EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout);
  env_.AdvanceClock(1ms);
  ASSERT_TRUE(test::WaitFor(taken));
  EXPECT_FALSE(taken.get());
  lock_.Unlock();
  // The expired wait leaves nothing behind: the next wait takes the free lock.
  ASSERT_TRUE(lock_.LockWithin(3s, clock_));
  lock_.Unlock();
}

}  // namespace
}  // namespace korvalune::core
