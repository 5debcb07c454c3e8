#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesEveryDescendant) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Err());

  cancel_parent();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancel_child();  // a second cancel changes nothing
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(Context, DeadlineEndsTheContextAndItsWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Wait());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");

  // A child never outlives its parent's deadline.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.Wait());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));

  auto [past, cancel_past] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded()));
}

TEST(Context, WaitForTimesOutWithoutEnding) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.Done());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_TRUE(ctx.Wait());
  canceller.join();
}

TEST(Context, OnDoneRunsOnceAndRegistrationDropStopsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  auto kept = ctx.OnDone([&] { ran++; });
  {
    auto dropped = ctx.OnDone([&] { ran += 100; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);

  // Registering on an ended context runs the callback at once.
  auto late = ctx.OnDone([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);

  // Background never ends; registering there keeps nothing.
  auto never = Context::Background().OnDone([&] { ran += 1000; });
  EXPECT_FALSE(Context::Background().Done());
}

// Dropping a registration while its callback runs on another thread waits for the callback, so
// the callback can safely use what the registering scope owns.
TEST(Context, RegistrationDropWaitsForARunningCallback) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto owned = std::make_unique<std::atomic<int>>(0);
    OneShotEvent entered;
    std::thread canceller;
    {
      auto reg = ctx.OnDone([&, p = owned.get()] {
        entered.Set();
        std::this_thread::sleep_for(100us);
        p->store(1);
      });
      canceller = std::thread([c = cancel] { c(); });
      if (round % 2 == 0) entered.Wait();
    }
    const int seen = owned->load();
    owned.reset();
    canceller.join();
    EXPECT_TRUE(seen == 0 || seen == 1);
    if (round % 2 == 0) {
      EXPECT_EQ(seen, 1);
    }
  }
}

// Holds the process-wide timer thread inside a callback, so a deadline that passes meanwhile
// stays un-ended until the hold is released.
class TimerThreadHold {
 public:
  TimerThreadHold() : release_(std::make_shared<OneShotEvent>()) {
    auto entered = std::make_shared<OneShotEvent>();
    RealClock().AfterFunc(Duration::zero(), [entered, release = release_] {
      entered->Set();
      release->Wait();
    });
    entered->Wait();
  }
  ~TimerThreadHold() { Release(); }
  void Release() { release_->Set(); }

 private:
  std::shared_ptr<OneShotEvent> release_;
};

// Asking an expired context anything, or waiting on it, neither ends it nor runs its callbacks
// on the asking thread: a callback that takes a lock the asker holds would deadlock there.
// The timer ends it.
TEST(Context, QueriesAndWaitsOfAnExpiredContextRunNoCallbacks) {
  TimerThreadHold hold;
  // Long enough that the deadline is still ahead when the callback is added on a busy machine
  // (a context made past its deadline ends at once, and a callback added then runs here).
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto [child, cancel_child] = WithCancel(ctx);
  std::mutex mu;
  std::optional<std::thread::id> ran_on;
  OneShotEvent ran;
  auto reg = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ran_on = std::this_thread::get_id();
    ran.Set();
  });
  ASSERT_FALSE(ran.IsSet()) << "the machine took over 200 ms to add the callback";
  std::this_thread::sleep_until(*ctx.Deadline() + 1ms);

  {
    std::lock_guard lock(mu);  // a callback run here would deadlock
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(ctx.WaitFor(Duration::zero()));
    EXPECT_TRUE(ctx.WaitFor(1h));
    EXPECT_TRUE(child.Wait());
    auto late = ctx.OnDone([] {});
    ASSERT_FALSE(ran_on.has_value());
  }
  OneShotEvent never;
  EXPECT_FALSE(never.Wait(ctx));
  WakeSignal quiet;
  EXPECT_FALSE(quiet.Wait(child));
  EXPECT_FALSE(ran.IsSet());

  hold.Release();
  ASSERT_TRUE(test::WaitFor(ran, "the job to run"));
  std::lock_guard lock(mu);
  EXPECT_NE(*ran_on, std::this_thread::get_id());
  // Cancelling after the deadline passed keeps the first reason.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

// Every way a wait for "a condition or a context" ends. The timer thread is held throughout,
// so a deadline is met by the wait itself, not by the timer that ends the context.
TEST(ContextWait, EndsOnTheConditionTheCancelOrTheDeadline) {
  enum class End { kCondition, kCancel, kDeadline, kAlreadyCanceled, kConditionAndCancel };
  struct Case {
    const char* name;
    End end;
    bool want;
  } cases[] = {
      {"condition set by another thread", End::kCondition, true},
      {"cancelled by another thread", End::kCancel, false},
      {"deadline passes while waiting", End::kDeadline, false},
      {"cancelled before the wait", End::kAlreadyCanceled, false},
      {"condition holds on a cancelled context", End::kConditionAndCancel, true},
  };
  TimerThreadHold hold;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.end == End::kDeadline ? WithTimeout(Context::Background(), 5ms)
                                                 : WithCancel(Context::Background());
    Mutex mu;
    CondVar cv;
    bool ready = false;  // guarded by mu
    if (c.end == End::kAlreadyCanceled || c.end == End::kConditionAndCancel) cancel();
    if (c.end == End::kConditionAndCancel) {
      MutexLock lock(mu);
      ready = true;
    }
    std::thread other([&, cancel = cancel] {
      if (c.end == End::kCondition) {
        MutexLock lock(mu);
        ready = true;
        cv.NotifyAll();
      } else if (c.end == End::kCancel) {
        cancel();
      }
    });
    {
      ContextWait wait(ctx, mu, cv);
      MutexLock lock(mu);
      EXPECT_EQ(wait.Until(mu, [&] { return ready; }), c.want);
      if (!c.want) {
        EXPECT_TRUE(wait.Ended());
      }
    }
    other.join();
    cancel();
  }
}

// Waits whose deadline passes around the moment they start, many times over, from two threads
// at once: a wait that ended its own context under its lock deadlocked here.
TEST(ContextWait, EventsWithTinyDeadlinesNeverHang) {
  OneShotEvent never;
  WakeSignal quiet;
  auto waiter = [&](int seed) {
    for (int round = 0; round < 500; ++round) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), (round * 7 + seed) % 21 * 1us);
      EXPECT_FALSE(round % 2 ? never.Wait(ctx) : quiet.Wait(ctx));
      cancel();
    }
  };
  std::thread a(waiter, 0), b(waiter, 5);
  a.join();
  b.join();
}

TEST(Context, ManyThreadsCancelAndWait) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, r = root] {
      auto [ctx, cancel] = WithTimeout(r, 1h);
      WakeSignal signal;
      if (!signal.Wait(ctx)) woke++;
      cancel();
    });
  }
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace korvalune::base
