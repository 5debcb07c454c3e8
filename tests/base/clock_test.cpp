#include "base/clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealTimersFireInOrderAndStop) {
  Mutex mu;
  std::vector<int> order;
  OneShotEvent done;
  auto record = [&](int n) {
    MutexLock lock(mu);
    order.push_back(n);
  };
  // The timer thread is held while the timers are armed, so none fires before the test has
  // stopped the one it stops, however long the arming takes.
  auto held = std::make_shared<OneShotEvent>();
  auto release = std::make_shared<OneShotEvent>();
  RealClock().AfterFunc(Duration::zero(), [held, release] {
    held->Set();
    test::WaitFor(*release, "the test's release");
  });
  ASSERT_TRUE(test::WaitFor(*held, "the timer thread"));
  // Armed first and due last; due an hour on, so no pause of this thread between the two
  // arms can make the early one due after it.
  auto late = RealClock().AfterFunc(1h, [&] { record(3); });
  auto stopped = RealClock().AfterFunc(Duration::zero(), [&] { record(99); });
  auto early = RealClock().AfterFunc(1ms, [&] {
    record(1);
    done.Set();
  });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  release->Set();  // the stopped timer, due first, would run now
  ASSERT_TRUE(test::WaitFor(done, "the early timer"));
  EXPECT_FALSE(early->Stop()) << "a fired timer cannot be stopped";
  EXPECT_TRUE(late->Stop()) << "the timer armed first but due later is still waiting";
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST(Clock, FakeClockRunsTimersInVirtualTime) {
  test::FakeClock clock;
  std::vector<int> fired;
  const auto start = clock.Now();
  auto t2 = clock.AfterFunc(200ms, [&] { fired.push_back(2); });
  auto t1 = clock.AfterFunc(100ms, [&] {
    fired.push_back(1);
    // A timer armed by a timer runs in the same Advance when it falls due.
    clock.AfterFunc(50ms, [&] { fired.push_back(15); });
  });
  auto t3 = clock.AfterFunc(300ms, [&] { fired.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  clock.Advance(99ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(200ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 15, 2}));
  EXPECT_EQ(clock.Now() - start, 299ms);

  std::thread sleeper([&] { EXPECT_TRUE(clock.Sleep(1s, Context::Background())); });
  clock.WaitForTimers(1);
  clock.Advance(1s);
  sleeper.join();

  // A sleep ended by its context withdraws its timer.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread cut([&, c = ctx] { EXPECT_FALSE(clock.Sleep(1s, c)); });
  clock.WaitForTimers(1);
  cancel();
  cut.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A task that takes time moves the clock itself while an Advance is firing timers (a sequence's
// task does it on its own thread): the Advance ends where the later of the two left the clock.
TEST(Clock, FakeClockNeverGoesBackWhenATimerMovesItToo) {
  test::FakeClock clock;
  const auto start = clock.Now();
  auto t = clock.AfterFunc(100ms, [&] { clock.Advance(40ms); });
  clock.Advance(100ms);
  EXPECT_EQ(clock.Now() - start, 140ms);
}

}  // namespace
}  // namespace korvalune::base
