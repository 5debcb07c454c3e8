// A BlockingPool as the owner of threads that end with their task: its joins and its end.
#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

// Generous bound on waits that must end: a failure reports instead of hanging the suite.

// A gate the test opens; bodies wait on it so the test controls when they end.
struct Gate {
  Mutex mu;
  CondVar cv;
  bool open KORVALUNE_GUARDED_BY(mu) = false;
  int arrived KORVALUNE_GUARDED_BY(mu) = 0;

  void Arrive() {
    MutexLock lock(mu);
    ++arrived;
    cv.NotifyAll();
  }
  bool WaitArrived(int n) {
    MutexLock lock(mu);
    return test::WaitFor(
        cv, mu, [&]() KORVALUNE_REQUIRES(mu) { return arrived >= n; }, "bodies to arrive");
  }
  void Pass() {
    MutexLock lock(mu);
    test::WaitFor(
        cv, mu, [&]() KORVALUNE_REQUIRES(mu) { return open; }, "the gate to open");
  }
  void Open() {
    MutexLock lock(mu);
    open = true;
    cv.NotifyAll();
  }
};

TEST(BlockingPoolJoin, DestructionWaitsForEveryBodyIncludingOnesStartedByBodies) {
  std::atomic<int> ended{0};
  Gate gate;
  std::thread opener;
  {
    BlockingPool group;
    for (int i = 0; i < 3; ++i) {
      group.Post([&] {
        gate.Arrive();
        gate.Pass();
        // A body that starts another while the group is being joined: Join waits for it too.
        group.Post([&] { ended.fetch_add(1); });
        ended.fetch_add(1);
      });
    }
    ASSERT_TRUE(gate.WaitArrived(3));
    opener = std::thread([&] {
      std::this_thread::sleep_for(20ms);  // let the destructor start joining first
      gate.Open();
    });
  }
  opener.join();
  EXPECT_EQ(ended.load(), 6);
}

TEST(BlockingPoolJoin, FinishedThreadsAreReapedByLaterStarts) {
  BlockingPool group;
  for (int i = 0; i < 200; ++i) {
    Gate done;
    group.Post([&] { done.Arrive(); });
    ASSERT_TRUE(done.WaitArrived(1));
    group.Join();  // also legal while idle; repeated use must not leak or crash
  }
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) group.Post([&] { ran.fetch_add(1); });
  group.Join();
  EXPECT_EQ(ran.load(), 200);
}

// The owner dropped by the last body its own worker runs: the group cannot join that thread,
// and the thread's own bookkeeping after the body must not touch the freed group.
TEST(BlockingPoolJoin, DestroyedOnItsOwnWorker) {
  auto group = std::make_shared<BlockingPool>();
  Gate gate;
  std::atomic<bool> destroyed{false};
  auto* raw = group.get();
  raw->Post([&, owner = std::move(group)]() mutable {
    gate.Pass();
    owner.reset();  // the last reference: ~BlockingPool runs here, on this worker
    destroyed = true;
    gate.Arrive();
  });
  gate.Open();
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_TRUE(destroyed.load());
}

TEST(JoinOrDetach, JoinsAnotherThreadDetachesItselfAndIgnoresEmpty) {
  std::thread empty;
  JoinOrDetach(empty);  // no thread: nothing to do
  EXPECT_FALSE(empty.joinable());

  std::atomic<bool> ran{false};
  std::thread other([&] {
    std::this_thread::sleep_for(10ms);
    ran = true;
  });
  JoinOrDetach(other);
  EXPECT_TRUE(ran.load()) << "joined: the thread's work is done when it returns";
  EXPECT_FALSE(other.joinable());

  // A worker that owns its own handle ends itself: it is detached, not joined (a self-join
  // would throw and end the process).
  Gate gate;
  auto self = std::make_shared<std::thread>();
  bool joinable_after = true;
  Mutex mu;
  {
    MutexLock lock(mu);  // the worker reads *self only after it is assigned
    *self = std::thread([&, self] {
      MutexLock lock(mu);
      JoinOrDetach(*self);
      joinable_after = self->joinable();
      gate.Arrive();
    });
  }
  ASSERT_TRUE(gate.WaitArrived(1));
  MutexLock lock(mu);
  EXPECT_FALSE(joinable_after);
}

}  // namespace
}  // namespace korvalune::base
