#include "base/clock.h"

#include <gtest/gtest.h>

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
  auto late = RealClock().AfterFunc(30ms, [&] {
    record(3);
    done.Set();
  });
  auto stopped = RealClock().AfterFunc(10ms, [&] { record(99); });
  auto early = RealClock().AfterFunc(1ms, [&] { record(1); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  ASSERT_TRUE(test::WaitFor(done, "the last timer"));
  EXPECT_FALSE(late->Stop()) << "a fired timer cannot be stopped";
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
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

}  // namespace
}  // namespace korvalune::base
