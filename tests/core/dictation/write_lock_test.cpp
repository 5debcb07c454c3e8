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
  // The lock is held by the test until Release().
  std::future<bool> WaitWhileHeld(base::Duration bound) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    lock_.Lock();
    std::future<bool> taken = std::async(std::launch::async, [this, bound] { return Take(bound); });
    EXPECT_TRUE(clock_.WaitForTimers(1));  // the waiter armed its bound
    return taken;
  }
  void Release() KORVALUNE_NO_THREAD_SAFETY_ANALYSIS { lock_.Unlock(); }
  // Takes the lock within bound and lets it go again; false when the wait ran out.
  bool Take(base::Duration bound) {
    if (!lock_.LockWithin(bound, clock_)) return false;
    lock_.Unlock();
    return true;
  }

  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  DictationWriteLock lock_{base::LockRank::kDictationWrite, "test write lock"};
};

TEST_F(DictationWriteLockTest, FreeLockIsTakenAtOnce) {
  EXPECT_TRUE(Take(3s));
  EXPECT_TRUE(Take(0s));
}

TEST_F(DictationWriteLockTest, ReleaseWakesTheWaitWithoutTheClockMoving) {
  std::future<bool> taken = WaitWhileHeld(3s);
  EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout);
  Release();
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
  Release();
  // The expired wait leaves nothing behind: the next wait takes the free lock.
  EXPECT_TRUE(Take(3s));
}

}  // namespace
}  // namespace korvalune::core
