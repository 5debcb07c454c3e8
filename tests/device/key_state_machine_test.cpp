#include "device/key_state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::TaskEnvironment;

constexpr int kClick = 300;
constexpr int kLong = 500;

// One key's machine in virtual time, recording every gesture as "name@ms". The timed gestures
// run on the machine's sequence, the others on the test's thread; the trace is read once idle.
class GestureFixture {
 public:
  explicit GestureFixture(bool double_click = true)
      : start_(clock().Now()), machine_(kClick, kLong, clock()) {
    machine_.OnPress(Recorder("press"));
    machine_.OnClick(Recorder("click"));
    if (double_click) machine_.OnDoubleClick(Recorder("double"));
    machine_.OnLongPressStart(Recorder("lpStart"));
    machine_.OnLongPress(Recorder("lp"));
    machine_.OnLongPressEnd(Recorder("lpEnd"));
  }

  // Runs a script of "P", "R", "off", "on", "reset" steps at the given times, then lets every
  // timer fall due.
  std::vector<std::string> Run(const std::vector<std::pair<int, std::string>>& script) {
    for (const auto& [at, step] : script) {
      AdvanceTo(at);
      if (step == "P") machine_.HandlePress();
      if (step == "R") machine_.HandleRelease();
      if (step == "off") machine_.SetLongPressEnabled(false);
      if (step == "on") machine_.SetLongPressEnabled(true);
      if (step == "reset") machine_.Reset();
    }
    EXPECT_TRUE(env_.FastForwardBy(10s));
    return trace();
  }

  KeyStateMachine& machine() { return machine_; }
  TaskEnvironment& env() { return env_; }
  FakeClock& clock() { return env_.Clock(); }
  std::vector<std::string> trace() {
    base::MutexLock lock(mu_);
    return trace_;
  }

 private:
  void AdvanceTo(int ms) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - start_);
    if (ms > now.count()) {
      EXPECT_TRUE(env_.FastForwardBy(std::chrono::milliseconds(ms - now.count())));
    }
  }
  KeyStateMachine::Callback Recorder(std::string name) {
    return [this, name] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - start_).count();
      base::MutexLock lock(mu_);
      trace_.push_back(name + "@" + std::to_string(ms));
    };
  }

  TaskEnvironment env_;
  base::SteadyTime start_;
  KeyStateMachine machine_;
  base::Mutex mu_;
  std::vector<std::string> trace_ KORVALUNE_GUARDED_BY(mu_);
};

struct GestureCase {
  const char* name;
  std::vector<std::pair<int, std::string>> script;
  std::vector<std::string> expected;
  bool double_click = true;
};

class GestureTest : public ::testing::TestWithParam<GestureCase> {};

TEST_P(GestureTest, Trace) {
  GestureFixture f(GetParam().double_click);
  EXPECT_EQ(f.Run(GetParam().script), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    KeyStateMachine, GestureTest,
    ::testing::Values(
        GestureCase{
            "click_waits_for_a_second_press", {{0, "P"}, {100, "R"}}, {"press@0", "click@400"}},
        GestureCase{"double_click_at_second_release",
                    {{0, "P"}, {100, "R"}, {200, "P"}, {300, "R"}},
                    {"press@0", "press@200", "double@300"}},
        GestureCase{"second_press_held_is_a_long_press",
                    {{0, "P"}, {100, "R"}, {200, "P"}, {800, "R"}},
                    {"press@0", "press@200", "lpStart@700", "lp@700", "lpEnd@800"}},
        GestureCase{"held_past_the_threshold",
                    {{0, "P"}, {900, "R"}},
                    {"press@0", "lpStart@500", "lp@500", "lpEnd@900"}},
        GestureCase{
            "release_just_before_the_threshold", {{0, "P"}, {499, "R"}}, {"press@0", "click@799"}},
        GestureCase{"without_double_click_callback",
                    {{0, "P"}, {100, "R"}},
                    {"press@0", "click@100"},
                    false},
        GestureCase{
            "long_press_disabled", {{0, "off"}, {0, "P"}, {2000, "R"}}, {"press@0", "click@2300"}},
        GestureCase{
            "disabled_while_held", {{0, "P"}, {200, "off"}, {900, "R"}}, {"press@0", "click@1200"}},
        GestureCase{"reset_drops_the_pending_click",
                    {{0, "P"}, {100, "R"}, {150, "reset"}, {1000, "P"}, {1100, "R"}},
                    {"press@0", "press@1000", "click@1400"}},
        GestureCase{"reset_while_held", {{0, "P"}, {100, "reset"}, {1000, "R"}}, {"press@0"}},
        GestureCase{"repeated_press_and_lone_release",
                    {{0, "R"}, {10, "P"}, {20, "P"}, {60, "R"}, {70, "R"}},
                    {"press@10", "click@360"}},
        GestureCase{"third_press_after_double_starts_fresh",
                    {{0, "P"}, {50, "R"}, {100, "P"}, {150, "R"}, {200, "P"}, {250, "R"}},
                    {"press@0", "press@100", "double@150", "press@200", "click@550"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyStateMachineTest, ReleaseAtTheThresholdIsALongPressEvenBeforeTheTimer) {
  GestureFixture f;
  // Armed before the press, so at the shared due time the release runs before the machine's
  // long-press timer.
  auto release =
      f.clock().AfterFunc(std::chrono::milliseconds(kLong), [&] { f.machine().HandleRelease(); });
  f.machine().HandlePress();
  ASSERT_TRUE(f.env().FastForwardBy(10s));
  EXPECT_EQ(f.trace(), (std::vector<std::string>{"press@0", "lpEnd@500"}));
}

// Steps that fall due at the same moment as one of the machine's timers, posted on its sequence
// before that timer was armed: the step runs first, and its stop of the timer comes too late
// (the firing is already queued behind it). The late firing must report nothing.
TEST(KeyStateMachineTest, TimersStoppedTooLateReportNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> script;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // The first click's timer fires right after the second press: no single click.
      {"click timer",
       {{0, "P"}, {100, "R"}, {400, "P"}, {450, "R"}},
       {"press@0", "press@400", "double@450"}},
      // The first press's long-press timer fires during the second press.
      {"long-press timer",
       {{0, "P"}, {500, "R"}, {500, "P"}, {650, "R"}},
       {"press@0", "lpEnd@500", "press@500", "click@950"}},
      {"reset",
       {{0, "P"}, {100, "R"}, {400, "reset"}, {400, "P"}},
       {"press@0", "press@400", "lpStart@900", "lp@900"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnvironment env;
    const auto start = env.Clock().Now();
    KeyStateMachine machine(kClick, kLong, env.Clock());
    base::Mutex mu;
    std::vector<std::string> trace;
    auto rec = [&](std::string name) {
      return [&, name] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(env.Clock().Now() - start);
        base::MutexLock lock(mu);
        trace.push_back(name + "@" + std::to_string(ms.count()));
      };
    };
    machine.OnPress(rec("press"));
    machine.OnClick(rec("click"));
    machine.OnDoubleClick(rec("double"));
    machine.OnLongPressStart(rec("lpStart"));
    machine.OnLongPress(rec("lp"));
    machine.OnLongPressEnd(rec("lpEnd"));
    // Every step is posted before the machine arms any timer. At each step's time a gate, due
    // first, holds the sequence until the clock has queued all that falls due then, so the
    // machine's firing is surely queued when the step stops it.
    std::map<int, std::unique_ptr<base::OneShotEvent>> gates;
    for (const auto& [at, step] : c.script) {
      auto& gate = gates[at];
      if (!gate) {
        gate = std::make_unique<base::OneShotEvent>();
        machine.TimerSequence().PostDelayed(std::chrono::milliseconds(at), [g = gate.get()] {
          test::WaitFor(*g, "the clock to queue what falls due");
        });
      }
    }
    for (const auto& [at, step] : c.script) {
      machine.TimerSequence().PostDelayed(std::chrono::milliseconds(at), [&machine, step] {
        if (step == "P") machine.HandlePress();
        if (step == "R") machine.HandleRelease();
        if (step == "reset") machine.Reset();
      });
    }
    int now = 0;
    for (const auto& [at, gate] : gates) {
      if (at > now) {
        ASSERT_TRUE(env.FastForwardBy(std::chrono::milliseconds(at - now - 1)));
      }
      env.AdvanceClock(std::chrono::milliseconds(at > now ? 1 : 0));
      gate->Set();
      ASSERT_TRUE(env.RunUntilIdle());
      now = at;
    }
    ASSERT_TRUE(env.FastForwardBy(2s));
    base::MutexLock lock(mu);
    EXPECT_EQ(trace, c.expected);
  }
}

TEST(ButtonStateMachineTest, RoutesEventsByKey) {
  TaskEnvironment env;
  ButtonStateMachine machines(kClick, kLong, env.Clock());
  std::vector<std::string> trace;
  machines.ai_key.OnPress([&] { trace.push_back("ai"); });
  machines.b_key.OnPress([&] { trace.push_back("voice"); });
  machines.m_key.OnPress([&] { trace.push_back("m"); });
  EXPECT_EQ(machines.Key(static_cast<Button>(2)), nullptr);
  machines.HandleEvent({static_cast<Button>(2), Action::kPress});
  machines.HandleEvent({Button::kAI, static_cast<Action>(2)});
  machines.HandleEvent({Button::kM, Action::kPress});
  machines.HandleEvent({Button::kVoice, Action::kPress});
  machines.HandleEvent({Button::kAI, Action::kPress});
  EXPECT_EQ(trace, (std::vector<std::string>{"m", "voice", "ai"}));
  machines.Reset();
  machines.HandleEvent({Button::kAI, Action::kPress});
  EXPECT_EQ(trace.back(), "ai");
  EXPECT_EQ(trace.size(), 4u);
}

// Real timers on workers of their own: callbacks re-enter the machine (a lock held across a
// callback, or a timer stop that waits for its firing, would hang here).
TEST(KeyStateMachineTest, CallbacksMayCallBackIntoTheMachine) {
  KeyStateMachine machine(20, 40);
  base::OneShotEvent long_pressed, clicked;
  std::atomic<int> presses{0};
  machine.OnPress([&] { ++presses; });
  machine.OnLongPressStart([&] {
    machine.SetLongPressEnabled(true);
    machine.HandleRelease();
  });
  machine.OnLongPress([&] { long_pressed.Set(); });
  machine.OnLongPressEnd([&] { machine.Reset(); });
  machine.OnDoubleClick([&] {});
  machine.OnClick([&] {
    machine.HandlePress();
    machine.Reset();
    clicked.Set();
  });
  machine.HandlePress();
  ASSERT_TRUE(test::WaitFor(long_pressed, "long pressed"));
  // A click however long the test thread is held up between press and release.
  machine.SetLongPressEnabled(false);
  machine.HandlePress();
  machine.HandleRelease();
  ASSERT_TRUE(test::WaitFor(clicked, "clicked"));
  EXPECT_EQ(presses.load(), 3);
}

}  // namespace
}  // namespace korvalune::device
