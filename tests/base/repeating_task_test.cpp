/*
 * Drives a RepeatingTask on a Sequence whose clock the tests advance themselves, so run times can
 * be compared as exact milliseconds. The fixture's callbacks note the time of a run on the
 * sequence's thread, under a lock. A test starts the task, fast-forwards the environment and then
 * compares what was recorded with a literal list. Pending timers are counted too where a task has
 * ended, because a leftover timer would not show in the runs.
 */
#include "base/repeating_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/sequence.h"
#include "support/task_environment.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

// The runs of a test as "ms" since the fixture began. Written on the sequence, read once idle.
class RepeatingFixture {
 public:
  // env is declared before start_ and so is built first; its clock can be read here.
  RepeatingFixture() : start_(env.Clock().Now()) {}

  // The callback copies the name but holds the fixture by pointer, so the fixture must outlive the
  // runs.
  std::function<void()> Record(std::string name = "") {
    return [this, name] { Add(name); };
  }
  void Add(const std::string& name) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(env.Clock().Now() - start_).count();
    MutexLock lock(mu_);
    runs_.push_back(name + std::to_string(ms));
  }
  std::vector<std::string> Runs() {
    MutexLock lock(mu_);
    return runs_;
  }

  test::TaskEnvironment env;
  Sequence sequence{"com.example.repeat", env.Clock()};

 private:
  const SteadyTime start_;
  Mutex mu_;
  std::vector<std::string> runs_ KORVALUNE_GUARDED_BY(mu_);
};

using Runs = std::vector<std::string>;

TEST(RepeatingTask, RunsEachIntervalInOrderWithTheSequencesOtherTasks) {
  RepeatingFixture f;
  RepeatingTask task;
  task.Start(f.sequence, 100ms, f.Record("tick@"));
  f.sequence.PostDelayed(150ms, f.Record("other@"));
  // One millisecond short of the interval: starting the task does not run it at once.
  ASSERT_TRUE(f.env.FastForwardBy(99ms));
  EXPECT_EQ(f.Runs(), Runs{});
  // The clock is now at 99 + 251 = 350 ms, past the third tick and short of the one at 400.
  ASSERT_TRUE(f.env.FastForwardBy(251ms));
  EXPECT_EQ(f.Runs(), (Runs{"tick@100", "other@150", "tick@200", "tick@300"}));
  EXPECT_TRUE(task.Running());
}

TEST(RepeatingTask, StopOrRestartEndsTheRuns) {
  struct Case {
    const char* name;
    // Takes the optional itself, so that a case can destroy the task as well as call it.
    std::function<void(std::optional<RepeatingTask>&, RepeatingFixture&)> end;
    Runs expected;
  };
  const Case cases[] = {
      {"stop", [](auto& t, RepeatingFixture&) { t->Stop(); }, {"a100", "a200"}},
      {"destroyed", [](auto& t, RepeatingFixture&) { t.reset(); }, {"a100", "a200"}},
      {"started again",
       [](auto& t, RepeatingFixture& f) { t->Start(f.sequence, 150ms, f.Record("b")); },
       {"a100", "a200", "b400", "b550"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatingFixture f;
    std::optional<RepeatingTask> task(std::in_place);
    task->Start(f.sequence, 100ms, f.Record("a"));
    ASSERT_TRUE(f.env.FastForwardBy(250ms));
    c.end(task, f);
    ASSERT_TRUE(f.env.FastForwardBy(300ms));
    EXPECT_EQ(f.Runs(), c.expected);
    // Only the restarted task still has a timer. Started at 250 ms, it ran at 400 and 550, and its
    // next run is armed for 700.
    EXPECT_EQ(f.env.Clock().PendingTimers(), c.expected.back()[0] == 'b' ? 1u : 0u);
  }
}

TEST(RepeatingTask, AGoneTokenEndsItAtTheNextRun) {
  RepeatingFixture f;
  auto owner = std::make_shared<int>(0);
  RepeatingTask task;
  task.Start(f.sequence, 100ms, owner, f.Record());
  ASSERT_TRUE(f.env.FastForwardBy(150ms));
  // Dropped at 150 ms, between runs. The run due at 200 is not recorded and arms no successor, so
  // nothing is pending at 650.
  owner.reset();
  ASSERT_TRUE(f.env.FastForwardBy(500ms));
  EXPECT_EQ(f.Runs(), Runs{"100"});
  EXPECT_FALSE(task.Running());
  EXPECT_EQ(f.env.Clock().PendingTimers(), 0u);
}

TEST(RepeatingTask, ARunMayStopItsOwnTask) {
  RepeatingFixture f;
  RepeatingTask task;
  int runs = 0;
  task.Start(f.sequence, 100ms, [&] {
    f.Add("");
    // Stop is called on the sequence's own thread, from inside the run it ends, so it must not
    // wait for that run. One second would have held ten runs.
    if (++runs == 3) task.Stop();
  });
  ASSERT_TRUE(f.env.FastForwardBy(1s));
  EXPECT_EQ(f.Runs(), (Runs{"100", "200", "300"}));
  EXPECT_FALSE(task.Running());
  EXPECT_EQ(f.env.Clock().PendingTimers(), 0u);
}

// A run that throws is reported like any task of the sequence, and the runs go on.
TEST(RepeatingTask, ARunThatThrowsIsReportedAndTheRunsGoOn) {
  RepeatingFixture f;
  test::ThrownTasks thrown;
  RepeatingTask task;
  int runs = 0;
  task.Start(f.sequence, 100ms, [&] {
    f.Add("");
    // Thrown after the time is recorded, so 200 stays in the list; the run at 300 shows that the
    // task was armed again.
    if (++runs == 2) throw std::runtime_error("bad run");
  });
  ASSERT_TRUE(f.env.FastForwardBy(300ms));
  EXPECT_EQ(f.Runs(), (Runs{"100", "200", "300"}));
  EXPECT_EQ(thrown.Where(), std::vector<std::string>{"com.example.repeat"});
  EXPECT_TRUE(task.Running());
  task.Stop();
}

// A run that takes long moves the later ones with it: the next is armed when a run ends.
TEST(RepeatingTask, TheNextRunIsOneIntervalAfterTheLastEnded) {
  RepeatingFixture f;
  RepeatingTask task;
  int runs = 0;
  task.Start(f.sequence, 100ms, [&] {
    f.Add("");
    if (++runs == 1) f.env.Clock().Advance(40ms);  // the run takes 40 ms
  });
  ASSERT_TRUE(f.env.FastForwardBy(300ms));
  // The first run starts at 100 and ends at 140, so the second comes at 240, not 200. The third
  // follows at 340.
  EXPECT_EQ(f.Runs(), (Runs{"100", "240", "340"}));  // the clock ends at 340
  task.Stop();
}

TEST(RepeatingTask, TheSequenceMayGoFirst) {
  test::TaskEnvironment env;
  RepeatingTask task;
  int runs = 0;
  {
    // The inner scope destroys the sequence while the task still counts as started. The run due at
    // 200 must not happen, and the later Stop must cope with the sequence being gone.
    Sequence sequence("com.example.short", env.Clock());
    task.Start(sequence, 100ms, [&] { ++runs; });
    ASSERT_TRUE(env.FastForwardBy(100ms));
  }
  ASSERT_TRUE(env.FastForwardBy(1s));
  EXPECT_EQ(runs, 1);
  task.Stop();
}

}  // namespace
}  // namespace korvalune::base
