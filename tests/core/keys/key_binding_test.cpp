// Key-gesture binding: press/release scripts in virtual time on the real key machines, against
// a recording session that numbers its recordings and records every call.
#include "core/keys/key_binding.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using device::Button;

// Checks which recording, toggle and action calls a key gesture leads to, and in what order. A rig
// plays the parts the binding needs and owns the fake clock, the real key machines and the
// session. A test binds the keys, sends press and release events to the machines and moves the
// clock so that their timers fire. The binding then calls back into the rig, which writes strings
// such as "stop 1@250", with times in milliseconds since the rig was made. Tests mostly compare
// the whole list of strings. The values here are the machines' click and long-press times.
constexpr int kClick = 300, kLong = 500;

// One recording at a time, as the recording session keeps it; every call is written to calls.
struct FakeSession {
  // Guards the numbers and the list because one test runs a press on a second thread while its own
  // thread sends the release.
  base::Mutex mu;
  // The last number given out. The first recording gets 1, which leaves 0 in `running` free to
  // mean that none runs.
  std::uint64_t next KORVALUNE_GUARDED_BY(mu) = 0;
  std::uint64_t running KORVALUNE_GUARDED_BY(mu) = 0;
  std::vector<std::string> calls KORVALUNE_GUARDED_BY(mu);
  std::function<void()> on_start;  // runs inside start, before it succeeds

  // Takes the lock itself, so methods that already hold `mu` push to `calls` directly and do not
  // come through here.
  void Call(std::string c) {
    base::MutexLock lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    base::MutexLock lock(mu);
    return calls;
  }
};

// One object plays all the parts, so calls arriving through different interfaces land in a single
// ordered list. It is no test fixture itself, which lets a table test make a new rig for each case
// while the one inherited by KeyBindingTest stays idle.
struct KeyRig : KeyDevice,
                KeySettings,
                KeyRecording,
                GestureActionDispatch,
                ContinuousDictationToggle,
                InputMonitoringPermission {
  KeyRig() : start_(clock_.Now()), machines_(kClick, kLong, clock_) {}

  // The parts refer to this rig and its clock, so the rig must outlive the binding. Tests
  // therefore declare the rig before the binding.
  KeyBindingParts Parts() {
    return {.device = *this,
            .settings = *this,
            .recording = *this,
            .actions = *this,
            .continuous = *this,
            .input_monitoring = *this,
            .clock = &clock_};
  }

  // Granted by default: the isolation needs nothing reported.
  bool InputMonitoringGranted() override { return input_monitoring_granted_; }
  // Counts the report and gives the answer the test chose. The rig does not itself remember
  // whether the issue was reported before.
  bool ReportInputMonitoringIssue() override {
    ++input_monitoring_reports_;
    return input_monitoring_report_is_new_;
  }

  std::string CurrentProfile() override { return profile_; }
  bool DeviceConnected() override { return true; }
  // Recorded and not applied, one entry a call, so a test can check how often isolation was set as
  // well as its value.
  void SetNativeIsolation(Button b, bool on) override { isolation_.push_back({b, on}); }
  void ReadConfig(const std::function<void(const config::Config&)>& fn) override { fn(cfg_); }
  product::CopySet Copy() override { return product::Copy("en"); }
  // In the calls only where a test asks (trace_presses_).
  void NotePress() override {
    // Off by default, since the exact lists expected by the other tests have no press lines.
    if (trace_presses_) session_.Call("press noted@" + std::to_string(Ms(clock_.Now())));
  }
  void PressOver() override {
    if (trace_presses_) session_.Call("press over@" + std::to_string(Ms(clock_.Now())));
  }
  bool StartRecording(VoiceRecordingMode mode, const RecordingTiming& t) override {
    // Runs before the lock is taken, so while a test blocks the start here, another thread can
    // still ask for the session, stop or cancel.
    if (session_.on_start) session_.on_start();
    base::MutexLock lock(session_.mu);
    // A start while one runs logs only "refused" and uses up no number, so the next recording to
    // succeed still gets the next one.
    if (session_.running) {
      session_.calls.push_back("refused");
      return false;
    }
    session_.running = ++session_.next;
    // The first figure is the mode: 0 for ai_assistant, 1 for voice_input and 2 for
    // voice_translate in the cases below. An unset long-press time is written as -1, so "long@-1"
    // marks a recording begun by the press and "long@500" one begun by the long press.
    session_.calls.push_back("start " + std::to_string(static_cast<int>(mode)) + " pressed@" +
                             std::to_string(Ms(t.button_pressed_at)) + " long@" +
                             std::to_string(t.long_press_triggered_at == base::SteadyTime{}
                                                ? -1
                                                : Ms(t.long_press_triggered_at)));
    return true;
  }
  std::uint64_t CurrentSession() override {
    base::MutexLock lock(session_.mu);
    return session_.running;
  }
  void StopRecordingAt(std::uint64_t id, base::SteadyTime at) override {
    base::MutexLock lock(session_.mu);
    // Logs the time the binding passed, not the clock's present time, so a stop applied late still
    // shows the moment of the release.
    session_.calls.push_back("stop " + std::to_string(id) + "@" + std::to_string(Ms(at)));
    // A stop for any other number is logged but leaves the running recording alone, so a stale
    // number cannot end a newer one.
    if (session_.running == id) session_.running = 0;
  }
  void CancelRecording(std::uint64_t id) override {
    base::MutexLock lock(session_.mu);
    // No time is logged, so the lists fix a cancel's place in the order but not its moment.
    session_.calls.push_back("cancel " + std::to_string(id));
    if (session_.running == id) session_.running = 0;
  }
  void ShowPreparingCard(VoiceRecordingMode m, std::string_view) override {
    session_.Call("preparing " + std::to_string(static_cast<int>(m)));
  }
  // Not logged, so the expected lists say nothing about when the card goes away.
  void DismissPreparingCard(VoiceRecordingMode) override {}
  // The middle argument is left out of the log. The last one names the gesture, as in "action
  // enter_send 单击".
  void Execute(std::string_view action, std::string_view, std::string_view g) override {
    session_.Call("action " + std::string(action) + " " + std::string(g));
  }
  void ToggleContinuousVoiceInput(std::string_view) override { session_.Call("toggle"); }

  // Adds an entry and replaces none, so a test that rebinds a key clears the list first.
  void SetSideButton(std::string id, std::string click, std::string dbl, std::string lng) {
    cfg_.button.side_buttons.push_back(
        {std::move(id), std::move(click), std::move(dbl), std::move(lng)});
  }

  int Ms(base::SteadyTime t) const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count());
  }
  void AdvanceTo(int ms) {
    const int now = Ms(clock_.Now());
    // The clock only goes forward, and a time already reached changes nothing. Script times
    // therefore count from the rig's start, not from the previous step.
    if (ms > now) env_.FastForwardBy(std::chrono::milliseconds(ms - now));
  }
  // "P"/"R" of a key at a time in ms, then every timer falls due.
  std::vector<std::string> Play(Button key, const std::vector<std::pair<int, char>>& script) {
    for (auto [at, step] : script) {
      // Timers due before the step fire first: with a release at 1200, the long press at 500 has
      // already happened.
      AdvanceTo(at);
      machines_.HandleEvent({key, step == 'P' ? device::Action::kPress : device::Action::kRelease});
    }
    // Long enough for a click still waiting on the 300 ms double-click time to be settled. It also
    // moves the start of any later script: one that ends at 1000 leaves the clock at 6000. The
    // list returned covers the rig's whole life, not just this script.
    env_.FastForwardBy(5s);
    return session_.Calls();
  }

  // Declared first because clock_ refers into it, and start_ and machines_ are then built from
  // that clock. Being first also makes it the last destroyed, after the machines that use it.
  test::TaskEnvironment env_;  // the key machines' timers run on its clock
  test::FakeClock& clock_ = env_.Clock();
  const base::SteadyTime start_;
  device::ButtonStateMachine machines_;
  config::Config cfg_;
  std::string profile_;
  FakeSession session_;
  std::vector<std::pair<Button, bool>> isolation_;
  bool trace_presses_ = false;
  bool input_monitoring_granted_ = true;
  bool input_monitoring_report_is_new_ = false;
  int input_monitoring_reports_ = 0;
};

class KeyBindingTest : public ::testing::Test, public KeyRig {};

// The numbers show which recording a release ends. With dictation on the click and the agent on
// the long press, the press starts recording 1, the hold cancels it at 500 and the agent's becomes
// 2, so the release at 900 stops 2. The agent's recording still carries the press time 0.
TEST_F(KeyBindingTest, GestureScriptsAgainstTheRecordingSession) {
  struct Case {
    std::string name, click, dbl, lng;
    // In the script of plain actions, the clicks at 0 and 100 make a double click, the hold from
    // 1000 to 1600 a long press, and the click at 2000 a single one. The single click is reported
    // after its wait, during the final 5 s.
    std::vector<std::pair<int, char>> script;
    // The whole list in order, so an extra call fails a case as a missing one does. The
    // double-click recording case expects nothing at all: the first click's enter_send must not
    // appear either.
    std::vector<std::string> want;
  };
  // The order of card and start tells which gesture began the recording. With voice_input on both
  // gestures, the press starts it and the card follows once the hold is long. With a toggle on the
  // click, the card comes first and the start waits for the long press.
  const std::vector<Case> cases = {
      {"toggle with long press off: a 2 s hold still toggles",
       "voice_input_toggle",
       "disabled",
       "disabled",
       {{0, 'P'}, {2000, 'R'}},
       {"toggle"}},
      {"toggle with a dictation long press: short click toggles",
       "voice_input_toggle",
       "disabled",
       "voice_input",
       {{0, 'P'}, {100, 'R'}},
       {"toggle"}},
      {"toggle with a dictation long press: hold dictates",
       "voice_input_toggle",
       "disabled",
       "voice_input",
       {{0, 'P'}, {1200, 'R'}},
       {"preparing 1", "start 1 pressed@0 long@500", "stop 1@1200"}},
      {"same mode on click and long press: one recording press to release",
       "voice_input",
       "disabled",
       "voice_input",
       {{0, 'P'}, {1500, 'R'}},
       {"start 1 pressed@0 long@-1", "preparing 1", "stop 1@1500"}},
      {"dictation click, agent long press: the dictation is dropped",
       "voice_input",
       "disabled",
       "ai_assistant",
       {{0, 'P'}, {900, 'R'}},
       {"start 1 pressed@0 long@-1", "cancel 1", "preparing 0", "start 0 pressed@0 long@500",
        "stop 2@900"}},
      {"dictation click, long press disabled: the hold cancels, the release does nothing",
       "voice_input",
       "disabled",
       "disabled",
       {{0, 'P'}, {800, 'R'}},
       {"start 1 pressed@0 long@-1", "cancel 1", "action disabled 长按"}},
      {"short click records from press to release",
       "voice_translate",
       "disabled",
       "disabled",
       {{0, 'P'}, {200, 'R'}},
       {"start 2 pressed@0 long@-1", "stop 1@200"}},
      {"plain actions on each gesture",
       "enter_send",
       "lock_screen",
       "show_desktop",
       {{0, 'P'},
        {50, 'R'},
        {100, 'P'},
        {150, 'R'},
        {1000, 'P'},
        {1600, 'R'},
        {2000, 'P'},
        {2050, 'R'}},
       {"action lock_screen 双击", "action show_desktop 长按", "action enter_send 单击"}},
      {"double-click recording only stops, never starts",
       "enter_send",
       "voice_input",
       "disabled",
       {{0, 'P'}, {50, 'R'}, {100, 'P'}, {150, 'R'}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig fresh;  // a fresh clock, machines and session per case
    KeyBinding binding(fresh.machines_, fresh.Parts());
    // Binds the actions directly, so neither the configuration nor the device profile plays a part
    // here.
    binding.BindButtonActions(Button::kVoice, {c.click, c.dbl, c.lng});
    EXPECT_EQ(fresh.Play(Button::kVoice, c.script), c.want);
  }
}

// The window in front is noted as the key goes down, before any recording the gesture starts
// (a long press's comes 500 ms later), and let go once the gesture has ended, whatever it did.
TEST_F(KeyBindingTest, ThePressIsNotedBeforeItsRecordingAndLetGoAtItsEnd) {
  struct Case {
    std::string name, click, dbl, lng;
    std::vector<std::pair<int, char>> script;
    std::vector<std::string> want;
  };
  // The release ends the gesture here. In the toggle case "toggle" stands before "press over@100",
  // so with the double click disabled the click is not held back for the 300 ms.
  const std::vector<Case> cases = {
      {"a hold dictates",
       "voice_input_toggle",
       "disabled",
       "voice_input",
       {{0, 'P'}, {1200, 'R'}},
       {"press noted@0", "preparing 1", "start 1 pressed@0 long@500", "stop 1@1200",
        "press over@1200"}},
      {"a click toggles",
       "voice_input_toggle",
       "disabled",
       "voice_input",
       {{0, 'P'}, {100, 'R'}},
       {"press noted@0", "toggle", "press over@100"}},
      {"a click records from press to release",
       "voice_translate",
       "disabled",
       "disabled",
       {{0, 'P'}, {200, 'R'}},
       {"press noted@0", "start 2 pressed@0 long@-1", "stop 1@200", "press over@200"}},
      {"a plain action",
       "enter_send",
       "disabled",
       "show_desktop",
       {{0, 'P'}, {700, 'R'}},
       {"press noted@0", "action show_desktop 长按", "press over@700"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig fresh;
    fresh.trace_presses_ = true;
    KeyBinding binding(fresh.machines_, fresh.Parts());
    binding.BindButtonActions(Button::kVoice, {c.click, c.dbl, c.lng});
    EXPECT_EQ(fresh.Play(Button::kVoice, c.script), c.want);
  }
}

// Both holds stay below the 500 ms long press, so no card or second start enters the list. The AI
// key starts recording 1 at 0, and only its own release at 250 may stop it.
TEST_F(KeyBindingTest, AReleaseNeverStopsARecordingAnotherKeyStarted) {
  KeyBinding binding(machines_, Parts());
  binding.BindButtonActions(Button::kAI, {"ai_assistant", "disabled", "ai_assistant"});
  binding.BindButtonActions(Button::kVoice, {"voice_input", "disabled", "voice_input"});
  AdvanceTo(0);
  machines_.HandleEvent({Button::kAI, device::Action::kPress});
  AdvanceTo(100);
  machines_.HandleEvent({Button::kVoice, device::Action::kPress});  // refused: one runs
  AdvanceTo(200);
  // This key's start was refused, so its release has nothing to end and must add no line.
  machines_.HandleEvent({Button::kVoice, device::Action::kRelease});
  AdvanceTo(250);
  machines_.HandleEvent({Button::kAI, device::Action::kRelease});
  EXPECT_EQ(session_.Calls(),
            (std::vector<std::string>{"start 0 pressed@0 long@-1", "refused", "stop 1@250"}));
}

// A release or a long-press cancel that arrives while the start is still running.
TEST_F(KeyBindingTest, GesturesDuringAStartApplyWhenItCompletes) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    KeyRig fresh;
    // With the long press disabled, the hold cancels the recording. With voice_input on both
    // gestures, it would carry on until the release.
    const config::MouseGestureActions actions{"voice_input", "disabled",
                                              cancel ? "disabled" : "voice_input"};
    std::promise<void> entered, go;
    std::shared_future<void> go_f = go.get_future().share();
    // Holds the start before the session gives out a number, so CurrentSession still answers 0
    // when the gesture arrives. The binding has to keep the gesture until the start is done.
    fresh.session_.on_start = [&] {
      entered.set_value();
      test::WaitFor(go_f, "the test to let the recording start finish");
    };
    KeyBinding binding(fresh.machines_, fresh.Parts());
    binding.BindButtonActions(Button::kVoice, actions);
    // On a thread of its own, because the blocked start would otherwise hold up the test thread,
    // which has to send the gesture and then let the start go.
    std::thread press([&] {
      fresh.machines_.HandleEvent({Button::kVoice, device::Action::kPress});
    });
    // On a timeout the start is let go before the join. A press thread still waiting in on_start
    // would make the join hang, and destroying a thread that was not joined ends the program.
    if (!test::WaitFor(entered.get_future(), "the recording start")) {
      go.set_value();
      press.join();
      continue;
    }
    fresh.session_.on_start = nullptr;
    if (cancel) {
      fresh.env_.FastForwardBy(600ms);  // the long-press start cancels
    } else {
      // Below the long press, so the release ends a short click. The expected "stop 1@100" is this
      // release time, though the stop can only follow the start.
      fresh.env_.FastForwardBy(100ms);
      fresh.machines_.HandleEvent({Button::kVoice, device::Action::kRelease});
    }
    // Let go only once the gesture has been delivered. The join then makes sure that the press,
    // with whatever it applies at its end, is over before the calls are read.
    go.set_value();
    press.join();
    // A cancel drops the recording; a release stops it at the release time and processes it.
    EXPECT_EQ(fresh.session_.Calls(),
              (std::vector<std::string>{"start 1 pressed@0 long@-1",
                                        cancel ? "cancel 1" : "stop 1@100"}));
  }
}

// The keys rebound (a settings change) while the AI key is held with the task recording it
// started: the release still ends that recording, whatever the key's new actions, and the next
// press follows the new binding.
TEST_F(KeyBindingTest, AKeyHeldAcrossARebindingStillEndsItsRecording) {
  struct Case {
    std::string click, lng;
    std::vector<std::string> next;  // the calls of the next 700 ms hold
  };
  const Case cases[] = {
      {"open_mavlin",
       "voice_input",
       {"preparing 1", "start 1 pressed@6000 long@6500", "stop 2@6700"}},
      {"open_mavlin", "enter_send", {"action enter_send 长按"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lng);
    KeyRig fresh;
    fresh.SetSideButton("side_button_1", "open_mavlin", "disabled", "ai_assistant");
    KeyBinding binding(fresh.machines_, fresh.Parts());
    binding.SetupButtonHandlers();
    fresh.machines_.HandleEvent({Button::kAI, device::Action::kPress});
    // Past the 500 ms long press, so recording 1 is already running when the key is rebound.
    fresh.AdvanceTo(600);
    fresh.cfg_.button.side_buttons.clear();
    fresh.SetSideButton("side_button_1", c.click, "disabled", c.lng);
    binding.SetupButtonHandlers();
    std::vector<std::string> want = {"preparing 0", "start 0 pressed@0 long@500", "stop 1@1000"};
    EXPECT_EQ(fresh.Play(Button::kAI, {{1000, 'R'}}), want);
    // The rig's calls add up, so the second expectation is the first list with the new lines
    // behind it. The first script left the clock at 1000 + 5000 = 6000, where the next press
    // falls, so its long press comes at 6500 and its recording is number 2.
    want.insert(want.end(), c.next.begin(), c.next.end());
    EXPECT_EQ(fresh.Play(Button::kAI, {{6000, 'P'}, {6700, 'R'}}), want);
  }
}

TEST_F(KeyBindingTest, BindingTableByDeviceKind) {
  struct Case {
    std::string profile;
    bool ai, voice, m;  // bound
    bool isolation;
  };
  const Case cases[] = {
      {"", true, true, false, false},
      {"dongle_24g_v1", true, true, true, false},
      {"command_ble_0601_v1", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    KeyRig fresh;
    fresh.profile_ = c.profile;
    // Made before the setup, so that it catches the lines logged while the keys are bound.
    test::LogCapture logs;
    KeyBinding binding(fresh.machines_, fresh.Parts());
    binding.SetupButtonHandlers();
    EXPECT_EQ(binding.GestureActionsForButton(Button::kAI).has_value(), c.ai);
    EXPECT_EQ(binding.GestureActionsForButton(Button::kM).has_value(), c.m);
    EXPECT_EQ(logs.Contains("M 键 已禁用"), !c.m);
    // Isolation is set exactly once in each setup, also when it is off, so turning it off is
    // passed on and not just left out.
    ASSERT_EQ(fresh.isolation_.size(), 1u);
    EXPECT_EQ(fresh.isolation_[0], std::make_pair(Button::kVoice, c.isolation));
  }
}

TEST_F(KeyBindingTest, IsolationWithoutInputMonitoringReportsTheIssue) {
  struct Case {
    std::string name;
    std::string profile;
    bool granted, new_issue;
    int reports;  // asked of the permission side
    bool logged;
  };
  // Asking and logging are separate: an issue already reported is passed on once more but not
  // logged again. The last case lacks the permission too, but its profile wants no isolation, so
  // nothing is reported.
  const Case cases[] = {
      {"granted", "command_ble_0601_v1", true, true, 0, false},
      {"missing, a new issue", "command_ble_0601_v1", false, true, 1, true},
      {"missing, already reported", "command_ble_0601_v1", false, false, 1, false},
      {"no isolation wanted", "dongle_24g_v1", false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig fresh;
    fresh.profile_ = c.profile;
    fresh.input_monitoring_granted_ = c.granted;
    fresh.input_monitoring_report_is_new_ = c.new_issue;
    test::LogCapture logs;
    KeyBinding binding(fresh.machines_, fresh.Parts());
    binding.SetupButtonHandlers();
    EXPECT_EQ(fresh.input_monitoring_reports_, c.reports);
    EXPECT_EQ(logs.Contains("语音键原生点击隔离缺输入监视权限，已上报权限引导"), c.logged);
  }
}

TEST_F(KeyBindingTest, AKeyWithEveryGestureDisabledIsLeftUnbound) {
  SetSideButton("side_button_1", "disabled", "disabled", "disabled");
  SetSideButton("side_button_2", "disabled", "disabled", "disabled");
  test::LogCapture logs;
  KeyBinding binding(machines_, Parts());
  binding.SetupButtonHandlers();
  EXPECT_TRUE(logs.Contains("mouse button 2 已禁用"));
  EXPECT_TRUE(logs.Contains("mouse button 1 已禁用"));
  // Empty means not even an "action disabled" line, which a bound key can leave, as the disabled
  // long press in the gesture table does.
  EXPECT_TRUE(Play(Button::kVoice, {{0, 'P'}, {100, 'R'}}).empty());
}

TEST(ButtonNameTest, ParseOptionalButtonName) {
  // Each row holds the name, the fallback, the button wanted and whether it is enabled. Where a
  // name should be recognised, the fallback is a different button, so falling back cannot pass for
  // a match. "m" gives the fallback and stays enabled, while "Off" and "none" give the fallback
  // with false.
  const std::tuple<std::string, Button, Button, bool> cases[] = {
      {"", Button::kVoice, Button::kVoice, true},     {" AI ", Button::kVoice, Button::kAI, true},
      {"aikey", Button::kVoice, Button::kAI, true},   {"B_Key", Button::kAI, Button::kVoice, true},
      {"Off", Button::kVoice, Button::kVoice, false}, {"none", Button::kAI, Button::kAI, false},
      {"m", Button::kAI, Button::kAI, true},
  };
  for (const auto& [name, fallback, want, enabled] : cases) {
    EXPECT_EQ(ParseOptionalButtonName(name, fallback), std::make_pair(want, enabled)) << name;
  }
  config::ButtonConfig b;
  b.voice_button = "b";
  EXPECT_EQ(VoiceButton(b), Button::kVoice);
  EXPECT_EQ(DictationButton(b), Button::kAI);
  // Switching both off still yields a button for each role, voice on kAI and dictation on kVoice,
  // the reverse of the pair above. These two functions return no enabled flag, so a caller cannot
  // tell from the result that the name was "off".
  b.voice_button = "off";
  b.dictation_button = "disabled";
  EXPECT_EQ(VoiceButton(b), Button::kAI);
  EXPECT_EQ(DictationButton(b), Button::kVoice);
}

}  // namespace
}  // namespace korvalune::core
