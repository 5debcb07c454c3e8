/*
 * Checks where and in what order a scheduler runs the firings of a FakeClock's timers. A worker
 * scheduler passes them to a thread of its own, one after another, while an inline one runs them
 * inside Advance. Advance can therefore return before a worker's firing has run, and the tests
 * wait on a OneShotEvent before they judge the result. Destruction is tested both from the test's
 * thread and from the worker itself.
 */
#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// What the firings of a test did, in order, and on which threads.
struct Record {
  Mutex mu;
  std::vector<int> order KORVALUNE_GUARDED_BY(mu);
  std::vector<std::thread::id> threads KORVALUNE_GUARDED_BY(mu);
  OneShotEvent done;

  // last is the number of firings to wait for, not an index: done is set when the order reaches
  // that length. The callback points to this record, which must outlive it.
  std::function<void()> Mark(int n, std::size_t last) {
    return [this, n, last] {
      MutexLock lock(mu);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
      if (order.size() == last) done.Set();
    };
  }
};

TEST(WorkerScheduler, FiringsRunInDueOrderOnOneWorkerOffTheClockThread) {
  FakeClock clock;
  auto scheduler = NewWorkerScheduler(clock);
  Record record;
  // Armed as 30, 10, 20 and made due by a single Advance, so the expected 1, 2, 3 can only come
  // from the due times.
  scheduler->After(30ms, record.Mark(3, 3));
  scheduler->After(10ms, record.Mark(1, 3));
  scheduler->After(20ms, record.Mark(2, 3));
  clock.Advance(30ms);
  ASSERT_TRUE(test::WaitFor(record.done, "the firing"));

  MutexLock lock(record.mu);
  EXPECT_EQ(record.order, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(record.threads[0], std::this_thread::get_id());
  EXPECT_EQ(record.threads[0], record.threads[1]);
  EXPECT_EQ(record.threads[1], record.threads[2]);
}

TEST(WorkerScheduler, ABlockingFiringHoldsOnlyItsOwnOwner) {
  FakeClock clock;
  auto blocked_owner = NewWorkerScheduler(clock);
  auto other_owner = NewWorkerScheduler(clock);
  OneShotEvent release, blocked_started, later_ran, other_ran;
  blocked_owner->After(10ms, [&] {
    blocked_started.Set();
    test::WaitFor(release, "the test's release");
  });
  blocked_owner->After(20ms, [&] { later_ran.Set(); });
  other_owner->After(20ms, [&] { other_ran.Set(); });

  clock.Advance(20ms);  // returns: the clock's thread never runs a firing itself
  ASSERT_TRUE(test::WaitFor(blocked_started, "blocked started"));
  ASSERT_TRUE(test::WaitFor(other_ran, "other ran"));
  // other_ran was due at the same 20 ms and has already run, so this one had its chance and is
  // held up only by its owner's worker.
  EXPECT_FALSE(later_ran.IsSet());  // queued behind the blocking firing of its owner
  release.Set();
  EXPECT_TRUE(test::WaitFor(later_ran, "later ran"));
}

TEST(WorkerScheduler, StopPreventsAFiringNotYetDue) {
  FakeClock clock;
  auto scheduler = NewWorkerScheduler(clock);
  Record record;
  auto stopped = scheduler->After(10ms, record.Mark(1, 1));
  // With last at 1, whichever firing comes first sets done. Had the stopped one run, the order
  // would begin with 1.
  scheduler->After(20ms, record.Mark(2, 1));
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(20ms);
  ASSERT_TRUE(test::WaitFor(record.done, "the firing"));
  MutexLock lock(record.mu);
  EXPECT_EQ(record.order, std::vector<int>{2});
}

TEST(WorkerScheduler, DestructionWaitsForTheRunningFiringAndDropsTheRest) {
  FakeClock clock;
  auto scheduler = NewWorkerScheduler(clock);
  OneShotEvent started, release;
  std::atomic<bool> finished{false}, dropped_ran{false};
  scheduler->After(10ms, [&] {
    started.Set();
    test::WaitFor(release, "the test's release");
    finished = true;
  });
  // Due at the same time but armed second, so it is queued behind the firing that blocks.
  scheduler->After(10ms, [&] { dropped_ran = true; });
  clock.Advance(10ms);
  // Without this wait the destructor could find the first firing still queued and drop it, and
  // finished would stay false.
  ASSERT_TRUE(test::WaitFor(started, "started"));

  // The release needs a thread of its own, because reset blocks the test's thread until the
  // running firing ends.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);  // lets the destructor reach its wait
    release.Set();
  });
  scheduler.reset();
  EXPECT_TRUE(finished);  // the destructor returned only after the running firing
  releaser.join();
  EXPECT_FALSE(dropped_ran);

  // A firing that falls due after the scheduler is gone runs nowhere.
  clock.Advance(10ms);
}

TEST(WorkerScheduler, AFiringMayDropTheLastReferenceToItsScheduler) {
  FakeClock clock;
  auto scheduler = NewWorkerScheduler(clock);
  OneShotEvent done;
  Scheduler* raw = scheduler.get();
  raw->After(10ms, [&scheduler, &done] {
    scheduler.reset();  // destroyed on its own worker: must neither deadlock nor crash
    done.Set();
  });
  // From here until done is set the test leaves scheduler alone, since the worker may be resetting
  // it.
  clock.Advance(10ms);
  EXPECT_TRUE(test::WaitFor(done, "done"));
}

TEST(InlineScheduler, FiringsRunInsideAdvance) {
  FakeClock clock;
  auto scheduler = NewInlineScheduler(clock);
  std::thread::id ran_on;
  scheduler->After(5ms, [&] { ran_on = std::this_thread::get_id(); });
  // The firing has run on this thread by the time Advance returns, so ran_on needs neither a lock
  // nor a wait.
  clock.Advance(5ms);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace korvalune::base
