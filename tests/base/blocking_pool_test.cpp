#include "base/blocking_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; Wait blocks until n have arrived.
struct Arrivals {
  Mutex mu;
  CondVar cv;
  int n KORVALUNE_GUARDED_BY(mu) = 0;
  void Arrive() {
    MutexLock lock(mu);
    ++n;
    cv.NotifyAll();
  }
  bool Wait(int want) {
    MutexLock lock(mu);
    return test::WaitFor(
        cv, mu, [&]() KORVALUNE_REQUIRES(mu) { return n >= want; }, "tasks to arrive");
  }
};

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Tasks that wait on each other all need a thread at once: with idle threads about (a long
// idle time) and without (none kept), the pool grows instead of leaving one waiting for ever.
TEST(BlockingPool, GrowsWhenItsTasksWaitOnEachOther) {
  for (Duration idle : {Duration::zero(), Duration(std::chrono::hours(1))}) {
    SCOPED_TRACE(idle.count());
    BlockingPool pool("grow", idle);
    constexpr int kTasks = 6;
    Arrivals all;
    std::atomic<int> passed{0};
    // Each task waits until every task has started: none can end before the last one starts.
    for (int i = 0; i < kTasks; ++i) {
      pool.Post([&] {
        all.Arrive();
        if (all.Wait(kTasks)) passed.fetch_add(1);
      });
    }
    // A task that posts another and waits for it, on a pool whose threads are all busy.
    OneShotEvent inner_ran;
    pool.Post([&] {
      pool.Post([&] { inner_ran.Set(); });
      test::WaitFor(inner_ran, "the inner task");
    });
    pool.Join();
    EXPECT_EQ(passed.load(), kTasks);
    EXPECT_TRUE(inner_ran.IsSet());
    EXPECT_EQ(pool.Threads(), 0u) << "Join leaves no thread behind, idle ones included";
  }
}

TEST(BlockingPool, AnIdleThreadTakesTheNextTaskAndCarriesItsName) {
  BlockingPool pool("pool-name", std::chrono::hours(1));
  std::thread::id first, second;
  std::string first_name, second_name;
  OneShotEvent done1, done2;
  pool.Post([&] {
    first = std::this_thread::get_id();
    first_name = ThreadName();
    done1.Set();
  });
  ASSERT_TRUE(test::WaitFor(done1));
  ASSERT_TRUE(test::WaitUntil([&] { return pool.IdleThreads() == 1; }, "the thread to idle"));
  pool.Post(
      [&] {
        second = std::this_thread::get_id();
        second_name = ThreadName();
        done2.Set();
      },
      "task-name");
  ASSERT_TRUE(test::WaitFor(done2));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(first_name, "pool-name");
  EXPECT_EQ(second_name, "task-name");
  pool.Join();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(BlockingPool, WithoutIdleTimeEveryThreadEndsWithItsTask) {
  BlockingPool pool("once");
  OneShotEvent done;
  pool.Post([&] { done.Set(); });
  ASSERT_TRUE(test::WaitFor(done));
  EXPECT_TRUE(test::WaitUntil([&] { return pool.Threads() == 0; }, "the thread to retire"));
  EXPECT_EQ(pool.IdleThreads(), 0u);
}

TEST(BlockingPool, ATaskThatThrowsGoesToTheHookAndItsThreadCarriesOn) {
  test::ThrownTasks thrown;
  BlockingPool pool("throws", std::chrono::hours(1));
  pool.Post([] { throw std::runtime_error("boom"); }, "thrower");
  ASSERT_TRUE(test::WaitUntil([&] { return pool.IdleThreads() == 1; }, "the thread to idle"));
  OneShotEvent ran;
  pool.Post([&] { ran.Set(); });
  EXPECT_TRUE(test::WaitFor(ran));
  EXPECT_EQ(pool.Threads(), 1u);
  pool.Join();
  EXPECT_EQ(thrown.Where(), std::vector<std::string>{"thrower"});
}

// The owner dropped by a task of its own pool: that thread cannot be joined, and what it does
// after the task must not touch the freed pool.
TEST(BlockingPool, DestroyedFromItsOwnTask) {
  for (Duration idle : {Duration::zero(), Duration(std::chrono::hours(1))}) {
    SCOPED_TRACE(idle.count());
    auto pool = std::make_shared<BlockingPool>("self", idle);
    BlockingPool* raw = pool.get();
    OneShotEvent done, other_ran;
    raw->Post([&] { other_ran.Set(); });
    raw->Post([&, owner = std::move(pool)]() mutable {
      owner.reset();  // ~BlockingPool runs here, on this task's thread
      done.Set();
    });
    EXPECT_TRUE(test::WaitFor(done));
    EXPECT_TRUE(other_ran.IsSet()) << "the destructor joined the other task";
  }
}

}  // namespace
}  // namespace korvalune::base
