#include "base/blocking_repeating_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

// A task under test: its sequence on the environment's clock, its pool, and the runs it saw
// as "ms" since the fixture began.
class BlockingFixture {
 public:
  BlockingFixture() : start_(env.Clock().Now()) {}

  void Add(std::string what) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(env.Clock().Now() - start_).count();
    MutexLock lock(mu_);
    runs_.push_back(what + std::to_string(ms));
  }
  std::vector<std::string> Runs() {
    MutexLock lock(mu_);
    return runs_;
  }
  // Waits until the task armed its next run (its answer went back to the sequence).
  bool Armed() { return env.RunUntilIdle() && env.Clock().WaitForTimers(1); }

  test::TaskEnvironment env;
  Sequence sequence{"com.example.blocking", env.Clock()};
  BlockingPool pool{"blocking-test"};

 private:
  const SteadyTime start_;
  Mutex mu_;
  std::vector<std::string> runs_ KORVALUNE_GUARDED_BY(mu_);
};

using Runs = std::vector<std::string>;

// Each run happens on the pool, one first delay after Start, then after the delay the previous
// run answered; an empty answer ends the task.
TEST(BlockingRepeatingTask, RunsOnThePoolAfterTheDelayEachRunAnswers) {
  struct Case {
    const char* name;
    Duration first;
    std::vector<Duration> answers;  // then none
    Runs expected;
  };
  const Case cases[] = {
      {"at once, then the answers", 0ms, {100ms, 50ms}, {"run@0", "run@100", "run@150"}},
      {"after a first delay", 30ms, {100ms, 20ms}, {"run@30", "run@130", "run@150"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingFixture f;
    std::atomic<int> on_sequence{0};
    std::size_t next = 0;
    BlockingRepeatingTask task;
    task.Start(f.sequence, f.pool, c.first, [&]() -> std::optional<Duration> {
      if (f.sequence.IsCurrent()) ++on_sequence;
      f.Add("run@");
      if (next == c.answers.size()) return std::nullopt;
      return c.answers[next++];
    });
    if (c.first > 0ms) {
      ASSERT_TRUE(f.env.FastForwardBy(c.first - 1ms));
      EXPECT_EQ(f.Runs(), Runs{});
      ASSERT_TRUE(f.env.FastForwardBy(1ms));
    }
    for (Duration d : c.answers) {
      ASSERT_TRUE(f.Armed());
      ASSERT_TRUE(f.env.FastForwardBy(d));
    }
    ASSERT_TRUE(test::WaitUntil([&] { return !task.Running(); }, "the last run's empty answer"));
    EXPECT_EQ(f.Runs(), c.expected);
    EXPECT_EQ(on_sequence.load(), 0) << "a run blocked the sequence";
    EXPECT_EQ(f.env.Clock().PendingTimers(), 0u);
  }
}

// Stop waits for a run that has started (RequestStop does not); after either, no run starts.
TEST(BlockingRepeatingTask, StopWaitsForTheRunningRunAndNoRunFollows) {
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "Stop" : "RequestStop");
    BlockingFixture f;
    OneShotEvent entered, gate;
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    BlockingRepeatingTask task;
    task.Start(f.sequence, f.pool, 10ms, [&]() -> std::optional<Duration> {
      if (++runs == 1) {
        entered.Set();
        gate.Wait();
        finished = true;
      }
      return 10ms;
    });
    ASSERT_TRUE(f.env.FastForwardBy(10ms));
    ASSERT_TRUE(test::WaitFor(entered, "the first run"));
    auto stop = std::async(std::launch::async, [&] {
      if (wait) {
        task.Stop();
      } else {
        task.RequestStop();
      }
      return finished.load();
    });
    // A second caller of Stop at the same time waits for the run as well.
    auto second = std::async(std::launch::async, [&] {
      if (wait) task.Stop();
      return finished.load();
    });
    if (!wait) {
      ASSERT_TRUE(test::WaitFor(stop, "RequestStop"));
      EXPECT_FALSE(stop.get()) << "RequestStop waited for the run";
    }
    std::this_thread::sleep_for(20ms);  // room for a Stop that does not wait to return
    gate.Set();
    if (wait) {
      ASSERT_TRUE(test::WaitFor(stop, "Stop"));
      EXPECT_TRUE(stop.get()) << "Stop returned while the run was running";
      ASSERT_TRUE(test::WaitFor(second, "the second Stop"));
      EXPECT_TRUE(second.get()) << "the second Stop returned while the run was running";
    }
    f.pool.Join();
    ASSERT_TRUE(f.env.FastForwardBy(100ms));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(task.Running());
  }
}

// A run may stop its own task without waiting for itself; a run that throws ends the task and
// is reported under the run's name.
TEST(BlockingRepeatingTask, ARunThatStopsItsTaskOrThrowsEndsIt) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "stops itself");
    test::ThrownTasks thrown;
    BlockingFixture f;
    std::atomic<int> runs{0};
    BlockingRepeatingTask task;
    task.Start(
        f.sequence, f.pool, 10ms,
        [&]() -> std::optional<Duration> {
          ++runs;
          if (throws) throw std::runtime_error("bad run");
          task.Stop();
          return 10ms;
        },
        "the-run");
    ASSERT_TRUE(f.env.FastForwardBy(10ms));
    f.pool.Join();
    ASSERT_TRUE(f.env.FastForwardBy(100ms));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(task.Running());
    EXPECT_EQ(thrown.Where(),
              throws ? std::vector<std::string>{"the-run"} : std::vector<std::string>{});
  }
}

// An owner let go inside a run (its last reference held by the run) stops the task from the
// run and destroys its sequence there; the run's answer must then not reach that sequence.
TEST(BlockingRepeatingTask, ARunWhoseOwnerWentTouchesNoSequenceAfterIt) {
  test::TaskEnvironment env;
  BlockingPool pool{"blocking-test"};
  auto sequence = std::make_unique<Sequence>("com.example.blocking", env.Clock());
  auto task = std::make_unique<BlockingRepeatingTask>();
  std::atomic<int> runs{0};
  task->Start(*sequence, pool, Duration::zero(), [&]() -> std::optional<Duration> {
    ++runs;
    task->Stop();
    sequence.reset();
    return 10ms;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return runs.load() == 1; }, "the run"));
  pool.Join();
  EXPECT_FALSE(task->Running());
  ASSERT_TRUE(env.FastForwardBy(100ms));
  EXPECT_EQ(runs.load(), 1);
}

// Without a pool, each run is a task of the sequence itself, at the same times; a run may stop
// its own task, and one that throws ends it and is reported under the sequence's label.
TEST(BlockingRepeatingTask, WithoutAPoolItRunsOnTheSequence) {
  enum class End { kAnswer, kStopItself, kThrow };
  struct Case {
    const char* name;
    End end;
    Runs expected;
    std::vector<std::string> thrown;
  };
  const Case cases[] = {
      {"answers, then none", End::kAnswer, {"run@30", "run@130", "run@150"}, {}},
      {"stops itself", End::kStopItself, {"run@30", "run@130", "run@150"}, {}},
      {"throws", End::kThrow, {"run@30", "run@130", "run@150"}, {"com.example.blocking"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ThrownTasks thrown;
    BlockingFixture f;
    std::atomic<int> off_sequence{0};
    const std::vector<Duration> answers = {100ms, 20ms};
    std::size_t next = 0;
    BlockingRepeatingTask task;
    task.Start(f.sequence, 30ms, [&]() -> std::optional<Duration> {
      if (!f.sequence.IsCurrent()) ++off_sequence;
      f.Add("run@");
      if (next == answers.size()) {
        if (c.end == End::kStopItself) task.Stop();
        if (c.end == End::kThrow) throw std::runtime_error("bad run");
        if (c.end != End::kAnswer) return 10ms;
        return std::nullopt;
      }
      return answers[next++];
    });
    ASSERT_TRUE(f.env.FastForwardBy(29ms));
    EXPECT_EQ(f.Runs(), Runs{});
    ASSERT_TRUE(f.env.FastForwardBy(1ms));
    for (Duration d : answers) {
      ASSERT_TRUE(f.Armed());
      ASSERT_TRUE(f.env.FastForwardBy(d));
    }
    ASSERT_TRUE(f.env.FastForwardBy(100ms));
    EXPECT_FALSE(task.Running());
    EXPECT_EQ(f.Runs(), c.expected);
    EXPECT_EQ(off_sequence.load(), 0) << "a run left the sequence";
    EXPECT_EQ(f.env.Clock().PendingTimers(), 0u);
    EXPECT_EQ(thrown.Where(), c.thrown);
  }
}

// Stop from another thread waits for a run on the sequence; no run follows.
TEST(BlockingRepeatingTask, WithoutAPoolStopWaitsForTheRunOnTheSequence) {
  BlockingFixture f;
  OneShotEvent entered, gate;
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  BlockingRepeatingTask task;
  task.Start(f.sequence, 10ms, [&]() -> std::optional<Duration> {
    if (++runs == 1) {
      entered.Set();
      gate.Wait();
      finished = true;
    }
    return 10ms;
  });
  f.env.AdvanceClock(10ms);  // the run holds the sequence: nothing to wait for until the gate
  ASSERT_TRUE(test::WaitFor(entered, "the first run"));
  auto stop = std::async(std::launch::async, [&] {
    task.Stop();
    return finished.load();
  });
  std::this_thread::sleep_for(20ms);  // room for a Stop that does not wait to return
  gate.Set();
  ASSERT_TRUE(test::WaitFor(stop, "Stop"));
  EXPECT_TRUE(stop.get()) << "Stop returned while the run was running";
  ASSERT_TRUE(f.env.FastForwardBy(100ms));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(task.Running());
}

}  // namespace
}  // namespace korvalune::base
