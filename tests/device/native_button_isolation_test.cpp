/*
 * Checks how native clicks of the mouse's voice button are kept from the applications when the
 * device reports the same press. The fixture injects native events into a fake tap and hands
 * device presses straight to the machine. What the applications received is then read back from
 * the tap, where a replayed event is told from an original by its marker. Time moves only through
 * the fixture's helpers, so steps must be given in rising order. The last two tests do without the
 * fixture: one races real threads over hand-made operations, the other calls the free functions.
 */
#include "device/native_button_isolation.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/service/testing/fake_event_tap.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace std::chrono_literals;
using platform::TapEvent;
constexpr std::uint32_t kDown = platform::kEventOtherMouseDown;
constexpr std::uint32_t kUp = platform::kEventOtherMouseUp;

// Virtual time: the windows run on the fake clock; native events pass the fake tap's thread.
struct Isolation : ::testing::Test {
  test::TaskEnvironment env;
  platform::FakeEventTap tap;
  test::LogCapture logs;
  // Declared after the tap and the environment because its initializer uses both.
  std::unique_ptr<NativeButtonIsolationStack> stack = NewNativeButtonIsolation(tap, env.Clock());
  base::Duration now{0};

  NativeButtonIsolation& machine() { return *stack->machine; }
  // The time is absolute within a case: At(50) followed by At(120) advances the clock by 70 ms.
  // Draining afterwards lets the tap finish what the advance set off before anything is checked.
  void At(int ms) {
    EXPECT_TRUE(env.FastForwardBy(std::chrono::milliseconds(ms) - now));
    now = std::chrono::milliseconds(ms);
    EXPECT_TRUE(tap.Drain());
  }
  // Button 4 is the one the machine isolates; the sequences below show 3 and 5 passing.
  void Native(int ms, std::uint32_t type, std::int64_t button = 4) {
    At(ms);
    EXPECT_TRUE(tap.Inject(type, button));
  }
  void Device(int ms) {
    At(ms);
    machine().Observe({Button::kVoice, Action::kPress});
  }
  void TearDown() override { stack.reset(); }
};

// The marker is what separates this from {type, 4}, an original event that was let through.
TapEvent Replayed(std::uint32_t type) { return {type, 4, kNativeReplayMarker}; }

TEST_F(Isolation, OffPassesEverything) {
  EXPECT_TRUE(tap.Inject(kDown, 4));  // no tap yet: straight to the applications
  ASSERT_TRUE(tap.Apps().size() == 1);
  // Switching on and off again puts the machine in the off state it reaches after use, not just
  // the one it starts in.
  machine().SetEnabled(true);
  machine().SetEnabled(false);
  Native(0, kDown);
  Device(10);
  Native(20, kUp);
  EXPECT_EQ(tap.Apps(), (std::vector<TapEvent>{{kDown, 4}, {kDown, 4}, {kUp, 4}}));
}

TEST_F(Isolation, Sequences) {
  struct Step {
    int at;
    char what;  // 'd' native down, 'u' native up, 'v' device press, '3'/'5' other buttons
  };
  struct Case {
    const char* name;
    // In the first case the press at 0 is held, the device confirms it at 50 and it is dropped,
    // and the release at 120 is swallowed. The press at 200 starts afresh and is replayed by 350.
    std::vector<Step> steps;
    // The moment the case is judged. A hold lasts 150 ms, so a press held at 200 is still unseen
    // at 349 and replayed at 350.
    int until;
    // Only what the applications received during this case, in order.
    std::vector<TapEvent> apps;
  } cases[] = {
      {"native press confirmed by the device: both native events swallowed",
       {{0, 'd'}, {50, 'v'}, {120, 'u'}, {200, 'd'}},
       350,
       {Replayed(kDown)}},  // the next press is held again, not swallowed
      {"press and release held, then the device: dropped, suppression over",
       {{0, 'd'}, {30, 'u'}, {60, 'v'}, {70, 'd'}},
       220,
       {Replayed(kDown)}},
      {"unconfirmed press replayed with the marker", {{0, 'd'}}, 150, {Replayed(kDown)}},
      {"a device press just after a replay is ignored",
       {{0, 'd'}, {200, 'v'}, {210, 'd'}},
       360,
       {Replayed(kDown), Replayed(kDown)}},
      {"device first, native within the window", {{0, 'v'}, {100, 'd'}, {200, 'u'}}, 400, {}},
      {"device first, native too late: held", {{0, 'v'}, {200, 'd'}}, 349, {}},
      {"device first, native too late: then replayed",
       {{0, 'v'}, {200, 'd'}},
       350,
       {Replayed(kDown)}},
      {"a second press while one is held passes", {{0, 'd'}, {10, 'd'}}, 20, {{kDown, 4}}},
      {"other buttons pass", {{0, '3'}, {10, '5'}}, 20, {{kDown, 3}, {kDown, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old stack goes before the next is built, so two never share the tap.
    stack.reset();
    // The fake clock is not turned back; only the offset restarts, which makes each case's times
    // count from its own beginning.
    now = {};
    stack = NewNativeButtonIsolation(tap, env.Clock());
    machine().SetEnabled(true);
    // The tap's list keeps growing over the cases, so this index marks where the current one
    // begins.
    const auto before = tap.Apps().size();
    for (const Step& s : c.steps) {
      switch (s.what) {
        case 'd':
          Native(s.at, kDown);
          break;
        case 'u':
          Native(s.at, kUp);
          break;
        case 'v':
          Device(s.at);
          break;
        // The digit character gives the button number: '3' - '0' is 3.
        default:
          Native(s.at, kDown, s.what - '0');
          break;
      }
    }
    At(c.until);
    auto apps = tap.Apps();
    EXPECT_EQ(std::vector<TapEvent>(apps.begin() + static_cast<std::ptrdiff_t>(before), apps.end()),
              c.apps);
    EXPECT_TRUE(env.FastForwardBy(10s));  // let every window close before the next case
    EXPECT_TRUE(tap.Drain());
  }
}

TEST_F(Isolation, ReplayedEventsAreNeverHeldAgain) {
  machine().SetEnabled(true);
  // No time passes before the check, so the marked event must have gone straight through. Holding
  // it would lead to replaying a replay.
  EXPECT_TRUE(tap.Inject(kDown, 4, kNativeReplayMarker));
  EXPECT_EQ(tap.Apps(), (std::vector<TapEvent>{Replayed(kDown)}));
}

TEST_F(Isolation, DisablingReplaysHeldAndEndsSuppression) {
  machine().SetEnabled(true);
  Native(0, kDown);
  // The clock has not moved since the press, so the replay comes from disabling and not from the
  // hold running out.
  machine().SetEnabled(false);
  EXPECT_EQ(tap.Apps(), (std::vector<TapEvent>{Replayed(kDown)}));
  EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离已停用"));

  machine().SetEnabled(true);
  Native(10, kDown);
  Device(20);  // suppressing now
  machine().SetEnabled(false);
  machine().SetEnabled(true);
  Native(30, kDown);  // held again, not swallowed by a stale native suppression
  At(180);
  auto apps = tap.Apps();
  EXPECT_EQ(apps.back(), Replayed(kDown));
}

TEST_F(Isolation, EnablingNeedsAccessAndMakesOneTap) {
  // With one of the two rights missing, enabling must give up before it tries to create a tap.
  tap.SetAccess(true, false);
  machine().SetEnabled(true);
  EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离未启用: 缺少事件监听或回放权限"));
  EXPECT_FALSE(machine().Enabled());
  EXPECT_EQ(tap.Creates(), 0);

  tap.SetAccess(true, true);
  // The rights are there now but creation fails. The attempt still counts, which is why two
  // creates are expected below.
  tap.FailCreate(true);
  machine().SetEnabled(true);
  EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离未启用: 系统事件入口不可用"));
  EXPECT_FALSE(machine().Enabled());

  tap.FailCreate(false);
  machine().SetEnabled(true);
  // Enabling twice must add neither a tap nor a second log line.
  machine().SetEnabled(true);
  EXPECT_TRUE(machine().Enabled());
  EXPECT_EQ(tap.Creates(), 2) << "one failed attempt, then one tap";
  int enabled_lines = 0;
  for (const auto& l : logs.Lines()) {
    enabled_lines += l.find("macOS 绑定按键原生点击隔离已启用: button=voice mapping=verified") !=
                     std::string::npos;
  }
  EXPECT_EQ(enabled_lines, 1);
}

TEST_F(Isolation, DisabledTapComesBackAfterTwoSeconds) {
  machine().SetEnabled(true);
  Native(0, kDown);
  // The held press must come back by 1 ms, long before its 150 ms are over, because of this
  // notice.
  EXPECT_TRUE(tap.Inject(platform::kEventTapDisabledByTimeout, 0));
  At(1);  // the disabled-tap handling runs on its own worker
  EXPECT_FALSE(machine().Enabled());
  EXPECT_EQ(tap.Apps(), (std::vector<TapEvent>{Replayed(kDown)})) << "held events replayed";
  At(2001);
  EXPECT_TRUE(machine().Enabled());

  // Twice within the two seconds: the pending retry sees a newer generation and does nothing.
  EXPECT_TRUE(tap.Inject(platform::kEventTapDisabledByTimeout, 0));
  At(2002);
  EXPECT_TRUE(tap.Inject(platform::kEventTapDisabledByUserInput, 0));
  At(2003);
  // Well past two seconds after either notice (2001 and 2002), so a retry that took effect would
  // show here.
  At(6000);
  EXPECT_FALSE(machine().Enabled());
  machine().SetEnabled(true);  // the runtime enables it again
  EXPECT_TRUE(machine().Enabled());
}

// The device's confirmation and a native release race: the native side must end up with the
// machine's last word, never left suppressing while the machine is idle.
TEST(IsolationRace, NativeSuppressionFollowsTheMachine) {
  std::mutex mu;
  std::vector<bool> native;  // the native suppression switches, in the order applied
  // The first latch tells the test that the machine is inside the switch-on; the second keeps it
  // there until the test lets go.
  std::latch entered(1), release(1);
  NativeButtonIsolation::Ops ops;
  // Timers are dropped, so the held press stays pending until the device confirms it.
  ops.schedule = [](base::Duration, std::function<void()>) {};
  ops.start_native_tap = [] { return true; };
  ops.set_native = [](bool) {};
  ops.event_access = [] { return true; };
  ops.resolve_pending = [](bool) { return 1; };
  ops.set_suppressed = [&](bool on) {
    if (on) {
      entered.count_down();
      test::WaitUntil([&] { return release.try_wait(); }, "the test to release the switch");
    }
    // Taken only after the wait, so a switch-off that overtakes would be listed before the
    // switch-on and leave true as the last entry.
    std::lock_guard lock(mu);
    native.push_back(on);
  };
  NativeButtonIsolation m(ops);
  m.SetEnabled(true);
  ASSERT_EQ(m.Decision(4, true), NativeDecision::kHold);
  m.EventHeld(4, true);  // pending
  std::thread observe([&] { m.Observe({Button::kVoice, Action::kPress}); });
  // The machine is switching the native suppression on.
  ASSERT_TRUE(test::WaitUntil([&] { return entered.try_wait(); }, "the switch"));
  // The release arrives while the confirmation is still switching suppression on. It must be
  // swallowed, and its switch-off must land last.
  std::thread release_up([&] { EXPECT_EQ(m.Decision(4, false), NativeDecision::kSwallow); });
  // The sleep only makes an overtaking more likely; correct ordering passes whatever the timing.
  std::this_thread::sleep_for(20ms);  // give the release a chance to overtake
  release.count_down();
  observe.join();
  release_up.join();
  EXPECT_EQ(m.Decision(4, true), NativeDecision::kHold);
  std::lock_guard lock(mu);
  ASSERT_FALSE(native.empty());
  EXPECT_FALSE(native.back()) << "native suppression left on while the machine is idle";
}

TEST(IsolationHooks, TheProductFormHasNoEventAccess) {
  test::LogCapture logs;
  SetNativeButtonIsolationEnabled(Button::kAI, true);  // not the voice key: nothing
  EXPECT_FALSE(logs.Contains("macOS"));
  SetNativeButtonIsolationEnabled(Button::kVoice, true);
  EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离未启用: 缺少事件监听或回放权限"));
  // These calls follow a refused enable and must be harmless in that state.
  ObserveNativeButtonEvent({Button::kVoice, Action::kPress});
  SetNativeButtonIsolationEnabled(Button::kVoice, false);
}

}  // namespace
}  // namespace korvalune::device
