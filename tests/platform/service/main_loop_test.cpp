#include "platform/service/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::platform {
namespace {

using namespace std::chrono_literals;

class MainLoopTest : public ::testing::Test {
 protected:
  void Start() {
    thread_ = std::thread([this] { loop_.Run(); });
    ASSERT_TRUE(loop_.PostAndWait([] {}, 30s));
  }
  void TearDown() override {
    loop_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  // Runs everything queued so far.
  void Drain() {
    ASSERT_TRUE(loop_.PostAndWait([] {}, 30s));
  }

  test::TaskEnvironment env_;
  MainLoop loop_{env_.Clock()};
  std::thread thread_;
};

TEST_F(MainLoopTest, TasksRunInOrderOnTheLoopThread) {
  Start();
  std::vector<int> order;
  std::atomic<bool> on_loop{true};
  for (int i = 0; i < 5; ++i) {
    loop_.Post([&, i] {
      order.push_back(i);
      if (!loop_.IsLoopThread()) on_loop = false;
    });
  }
  Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(loop_.IsLoopThread());
}

TEST_F(MainLoopTest, PostAndWaitRunsInlineOnTheLoopAndGivesUpWhenNobodyRuns) {
  bool ran = false;
  EXPECT_FALSE(loop_.PostAndWait([&] { ran = true; }, 20ms)) << "the loop is not running";
  Start();
  Drain();
  EXPECT_FALSE(ran) << "a hand-off given up never runs later";
  std::promise<bool> inline_ran;
  loop_.Post([&] {
    bool done = false;
    loop_.PostAndWait([&] { done = true; }, 0s);
    inline_ran.set_value(done);
  });
  auto inline_done = inline_ran.get_future();
  ASSERT_TRUE(test::WaitFor(inline_done, "the task with the inline hand-off"));
  EXPECT_TRUE(inline_done.get());
}

TEST_F(MainLoopTest, TimersRunOnTheLoopClockAndStopWhenInvalidated) {
  Start();
  std::atomic<int> once{0}, repeat{0};
  auto t1 = loop_.AddTimer(3s, false, [&] { ++once; });
  auto t2 = loop_.AddTimer(1s, true, [&] { ++repeat; });
  ASSERT_TRUE(env_.FastForwardBy(2999ms));
  Drain();
  EXPECT_EQ(once, 0);
  EXPECT_EQ(repeat, 2);
  ASSERT_TRUE(env_.FastForwardBy(1ms));
  Drain();
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeat, 3);
  // Invalidated on the loop thread after a firing was already queued: it does not run.
  loop_.Post([&] { t2->Invalidate(); });
  ASSERT_TRUE(env_.FastForwardBy(5s));
  Drain();
  EXPECT_EQ(once, 1);
  EXPECT_LE(repeat, 4);
  const int seen = repeat;
  ASSERT_TRUE(env_.FastForwardBy(5s));
  Drain();
  EXPECT_EQ(repeat, seen);
}

// A timer kept past its loop (a card's timer held by its window) fires no more once the loop
// is gone, repeating or not, and touches nothing of it.
TEST(MainLoopEndTest, TimersThatOutliveTheirLoopFireNoMore) {
  test::TaskEnvironment env;
  auto loop = std::make_unique<MainLoop>(env.Clock());
  std::atomic<int> fired{0};
  auto once = loop->AddTimer(1s, false, [&] { ++fired; });
  auto repeating = loop->AddTimer(1s, true, [&] { ++fired; });
  loop.reset();
  ASSERT_TRUE(env.FastForwardBy(5s));  // the firings run here, on this thread
  EXPECT_EQ(fired, 0);
  repeating->Invalidate();
}

TEST_F(MainLoopTest, NestedPumpRunsOtherWork) {
  Start();
  std::promise<bool> result;
  std::atomic<bool> flag{false};
  loop_.Post([&] {
    // Waits on the loop thread for work queued after this task.
    while (!flag) loop_.PumpOnce();
    result.set_value(true);
  });
  loop_.Post([&] { flag = true; });
  auto pumped = result.get_future();
  ASSERT_TRUE(test::WaitFor(pumped, "the nested pump to run the later task"));
  EXPECT_TRUE(pumped.get());
}

}  // namespace
}  // namespace korvalune::platform
