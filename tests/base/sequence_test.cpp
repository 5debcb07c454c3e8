#include "base/sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// What the tasks of a test did, in order. Written by the tasks, read by the test once idle.
struct Log {
  Mutex mu;
  std::vector<std::string> entries KORVALUNE_GUARDED_BY(mu);
  std::function<void()> Add(std::string entry) {
    return [this, entry = std::move(entry)] {
      MutexLock lock(mu);
      entries.push_back(entry);
    };
  }
  std::vector<std::string> Take() {
    MutexLock lock(mu);
    return std::exchange(entries, {});
  }
};

using Entries = std::vector<std::string>;

TEST(Sequence, ImmediateAndDelayedTasksRunInOrderOnOneThreadOfTheirOwn) {
  test::TaskEnvironment env;
  Sequence seq("com.example.order", env.Clock());
  Log log;
  std::atomic<int> off_thread{0}, current{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  auto check = [&] {
    if (std::this_thread::get_id() != test_thread) off_thread.fetch_add(1);
    if (seq.IsCurrent()) current.fetch_add(1);
  };
  seq.PostDelayed(30ms, log.Add("d30"));
  seq.PostDelayed(10ms, log.Add("d10"));
  seq.PostDelayed(20ms, log.Add("d20"));
  for (int i = 0; i < 3; ++i) {
    seq.Post(log.Add("p" + std::to_string(i)));
    seq.Post(check);
  }
  EXPECT_FALSE(seq.IsCurrent());
  ASSERT_TRUE(env.RunUntilIdle());
  EXPECT_EQ(log.Take(), (Entries{"p0", "p1", "p2"})) << "nothing delayed runs before its time";
  EXPECT_EQ(off_thread.load(), 3);
  EXPECT_EQ(current.load(), 3);

  ASSERT_TRUE(env.FastForwardBy(15ms));
  EXPECT_EQ(log.Take(), (Entries{"d10"}));
  seq.Post(log.Add("p3"));  // posted before d20 falls due: runs before it
  ASSERT_TRUE(env.FastForwardBy(15ms));
  EXPECT_EQ(log.Take(), (Entries{"p3", "d20", "d30"}));
}

TEST(Sequence, TasksPostedFromTasksRunAfterTheirPosterAndSyncInsideRunsInline) {
  test::TaskEnvironment env;
  Sequence seq("nested", env.Clock());
  Log log;
  seq.Post([&] {
    seq.Post(log.Add("posted"));
    seq.PostDelayed(5ms, [&] {
      log.Add("delayed")();
      seq.PostDelayed(5ms, log.Add("delayed again"));  // due within the same fast-forward
    });
    seq.Sync(log.Add("sync inline"));  // waiting for itself would never end
    log.Add("poster")();
  });
  ASSERT_TRUE(env.FastForwardBy(10ms));
  EXPECT_EQ(log.Take(), (Entries{"sync inline", "poster", "posted", "delayed", "delayed again"}));

  // From another thread, Sync waits behind what was posted before it.
  seq.Post(log.Add("before"));
  seq.Sync(log.Add("sync"));
  EXPECT_EQ(log.Take(), (Entries{"before", "sync"}));
}

TEST(Sequence, ATaskWhoseTokenIsGoneIsSkipped) {
  struct Case {
    const char* name;
    bool delayed;
    bool drop_before_due;  // the token goes before the task would start
  };
  const Case cases[] = {
      {"immediate, token kept", false, false},
      {"immediate, token dropped while queued", false, true},
      {"delayed, token kept", true, false},
      {"delayed, token dropped before due", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    Sequence seq("token", env.Clock());
    auto owner = std::make_shared<std::string>("owner");
    OneShotEvent release;
    std::atomic<bool> ran{false};
    // Holds the sequence, so an immediate task stays queued while the test drops the token.
    seq.Post([&] { test::WaitFor(release, "the release"); });
    if (c.delayed) {
      seq.PostDelayed(10ms, owner, [&] { ran = true; });
    } else {
      seq.Post(owner, [&] { ran = true; });
    }
    if (c.drop_before_due) owner.reset();
    release.Set();
    ASSERT_TRUE(env.FastForwardBy(10ms));
    EXPECT_EQ(ran.load(), !c.drop_before_due);
  }
}

TEST(Sequence, StopPreventsADelayedTaskNotYetDue) {
  test::TaskEnvironment env;
  Sequence seq("stop", env.Clock());
  Log log;
  auto stopped = seq.PostDelayed(100ms, log.Add("stopped"));
  auto kept = seq.PostDelayed(10ms, log.Add("kept"));
  EXPECT_TRUE(stopped->Stop());
  ASSERT_TRUE(env.FastForwardBy(10ms));
  EXPECT_FALSE(kept->Stop()) << "already queued and run";
  EXPECT_EQ(log.Take(), (Entries{"kept"}));

  // A stopped task leaves nothing behind in a sequence that lives on (a key machine stops
  // most of the timers it arms): what it captured goes with its handle.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto handle = seq.PostDelayed(1h, [held = std::move(held)] {});
  EXPECT_TRUE(handle->Stop());
  handle.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Sequence, ATaskThatThrowsGoesToTheHookAndTheNextTaskRuns) {
  test::ThrownTasks thrown;
  test::TaskEnvironment env;
  Sequence seq("throws", env.Clock());
  Log log;
  seq.Post([] { throw std::runtime_error("boom"); });
  seq.Post(log.Add("after"));
  seq.Sync([] { throw 42; });  // the caller is released all the same
  ASSERT_TRUE(env.RunUntilIdle());
  EXPECT_EQ(log.Take(), (Entries{"after"}));
  EXPECT_EQ(thrown.Where(), (std::vector<std::string>{"throws", "throws"}));
}

TEST(Sequence, DestructionRunsWhatIsQueuedDropsWhatIsNotDueAndJoins) {
  test::TaskEnvironment env;
  OneShotEvent release;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);  // captured by a delayed task that never falls due
  std::weak_ptr<int> watch = held;
  {
    Sequence seq("drain", env.Clock());
    seq.Post([&] { test::WaitFor(release, "the release"); });
    for (int i = 0; i < 3; ++i) seq.Post([&] { ran.fetch_add(1); });
    seq.PostDelayed(1h, [&ran, held = std::move(held)] { ran.fetch_add(100); });
    release.Set();
  }
  EXPECT_EQ(ran.load(), 3) << "the destructor returned before the queued tasks ran";
  EXPECT_TRUE(watch.expired()) << "a dropped delayed task still holds what it captured";
  EXPECT_EQ(env.Clock().PendingTimers(), 0u);
  env.Clock().Advance(1h);
  EXPECT_EQ(ran.load(), 3);
}

// On the real clock the sequence's own thread waits for its delayed tasks: they run on it, in due
// order, after what was posted before they fell due; a stopped one never runs and lets go of
// what it captured, and one not yet due is dropped with the sequence.
TEST(Sequence, DelayedTasksOnTheRealClockRunOnTheSequencesOwnThreadInDueOrder) {
  Log log;
  std::atomic<int> off_sequence{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> stopped_watch = held;
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> dropped_watch = dropped;
  OneShotEvent last, again;  // set by tasks: they outlive the sequence's thread
  {
    Sequence seq("com.example.real");
    auto add = [&](std::string what) {
      return [&, what, entry = log.Add(what)] {
        if (!seq.IsCurrent()) off_sequence.fetch_add(1);
        entry();
      };
    };
    seq.Post(add("p"));
    seq.PostDelayed(300ms, [&, entry = add("d300")] {
      entry();
      last.Set();
    });
    seq.PostDelayed(50ms, add("d50"));
    auto stopped = seq.PostDelayed(100ms, [entry = add("stopped"), held = std::move(held)] {
      entry();
    });
    seq.PostDelayed(0ms, add("d0"));
    seq.PostDelayed(1h, [dropped = std::move(dropped)] {});
    EXPECT_TRUE(stopped->Stop());
    EXPECT_FALSE(stopped->Stop()) << "stopped twice";
    stopped.reset();
    EXPECT_TRUE(stopped_watch.expired()) << "a stopped task still holds what it captured";
    ASSERT_TRUE(test::WaitFor(last, "the last delayed task"));
    // A delay armed from a task of the sequence, the way a repeating task arms its next run.
    seq.Post([&] { seq.PostDelayed(5ms, [&] { again.Set(); }); });
    ASSERT_TRUE(test::WaitFor(again, "a delay armed on the sequence"));
    EXPECT_FALSE(dropped_watch.expired());
  }
  EXPECT_TRUE(dropped_watch.expired()) << "a dropped delayed task still holds what it captured";
  EXPECT_EQ(log.Take(), (Entries{"p", "d0", "d50", "d300"}));
  EXPECT_EQ(off_sequence.load(), 0);
}

// A sequence dropped by its own task cannot join itself: the thread ends after that task.
TEST(Sequence, DestroyedFromItsOwnTask) {
  test::TaskEnvironment env;
  auto seq = std::make_shared<Sequence>("self", env.Clock());
  auto holder = std::make_shared<std::shared_ptr<Sequence>>(seq);
  OneShotEvent done;
  seq->Post([holder, &done] {
    holder->reset();  // the last owner: the destructor runs on the sequence's own thread
    done.Set();
  });
  seq.reset();
  EXPECT_TRUE(test::WaitFor(done, "the task that dropped its sequence"));
  EXPECT_TRUE(env.RunUntilIdle());
}

}  // namespace
}  // namespace korvalune::base
