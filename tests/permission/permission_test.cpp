/*
 * Exercises the permission calls against replaceable surroundings: a privacy database, fake
 * settings programs on PATH, and a private bus with a fake BlueZ. Most tests fill a PrivacyStates,
 * hand it to a fixture that puts the database behind platform::PrivacyHook, call the permission
 * functions, and then read results, prompt counts and log lines. The states must be complete
 * before the fixture is built, because it takes them by value. Work that finishes later is waited
 * for first: by a task on the main loop, by dropping the database, or by polling a program's
 * calls.
 */
#include "permission/permission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/dbus/bluez_authorization.h"
#include "platform/dbus/testing/fake_bluez.h"
#include "platform/dbus/testing/private_bus.h"
#include "platform/privacy.h"
#include "platform/process_loop.h"
#include "platform/system_desktop.h"
#include "support/fake_program.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::permission {
namespace {

using platform::Privacy;
using platform::PrivacyService;
using platform::PrivacyStates;
using test::FakeProgram;
using test::LogCapture;

// Installs a privacy database for one test.
class PrivacyFixture {
 public:
  // The hook's lambda holds this, so the fixture must stay at one address while it is installed.
  // It looks up privacy_ at each call; after Drop the hook is still in place with no database
  // behind it, so no permission call may follow.
  explicit PrivacyFixture(PrivacyStates states)
      : privacy_(std::make_unique<Privacy>(states)),
        override_(platform::PrivacyHook.Replace([this]() -> Privacy& { return *privacy_; })) {}
  Privacy& operator*() { return *privacy_; }
  Privacy* operator->() { return privacy_.get(); }
  // Drops the database, waiting for the answers of its pending prompts.
  void Drop() { privacy_.reset(); }

 private:
  std::unique_ptr<Privacy> privacy_;
  // Declared after privacy_ and so destroyed before it: the hook stops leading here before the
  // database goes away.
  base::Hook<Privacy&()>::Override override_;
};

// Each pane opens in the first of the desktop's settings programs on the search path, started
// on its own; without one, or for a service no setting guards here, the error says so.
TEST(PermissionOpenerTest, EachPaneInTheDesktopsSettingsProgram) {
  struct Case {
    const char* name;
    base::Error (*open)();
    std::vector<const char*> installed;  // stand-ins on the search path, in its order
    const char* started;                 // the one that runs, or none
    std::vector<std::string> args;
  };
  // The first row installs two programs that could serve and expects the one earlier on the path.
  // The rows that start nothing do install programs, so their error comes from having no pane for
  // that service and not from an empty search path.
  const Case cases[] = {
      {"bluetooth, GNOME",
       OpenBluetoothSettings,
       {"gnome-control-center", "blueman-manager"},
       "gnome-control-center",
       {"bluetooth"}},
      {"bluetooth, KDE",
       OpenBluetoothSettings,
       {"systemsettings"},
       "systemsettings",
       {"kcm_bluetooth"}},
      {"bluetooth, Blueman", OpenBluetoothSettings, {"blueman-manager"}, "blueman-manager", {}},
      {"microphone, GNOME",
       OpenMicrophoneSettings,
       {"gnome-control-center"},
       "gnome-control-center",
       {"sound"}},
      {"microphone, KDE",
       OpenMicrophoneSettings,
       {"systemsettings"},
       "systemsettings",
       {"kcm_pulseaudio"}},
      {"accessibility, GNOME",
       OpenAccessibilitySettings,
       {"gnome-control-center"},
       "gnome-control-center",
       {"universal-access"}},
      {"accessibility, KDE",
       OpenAccessibilitySettings,
       {"systemsettings"},
       "systemsettings",
       {"kcm_access"}},
      {"accessibility, none", OpenAccessibilitySettings, {"blueman-manager"}, nullptr, {}},
      {"input monitoring",
       OpenInputMonitoringSettings,
       {"gnome-control-center", "systemsettings"},
       nullptr,
       {}},
      {"screen recording",
       OpenScreenRecordingSettings,
       {"gnome-control-center", "systemsettings"},
       nullptr,
       {}},
  };
  const char* const saved = std::getenv("PATH");
  // Copied before the first setenv, which may invalidate the pointer from getenv.
  const std::string saved_path = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    std::vector<std::unique_ptr<FakeProgram>> programs;
    // Each stand-in goes first on the path, so the last made is found first: make them in
    // reverse to keep the case's order.
    for (auto it = c.installed.rbegin(); it != c.installed.rend(); ++it) {
      programs.push_back(std::make_unique<FakeProgram>(*it));
      programs.back()->Answer(3, "");  // a settings program's own status is no concern
    }
    base::Error err = c.open();
    if (!c.started) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "此桌面没有对应的设置面板");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const char* name = c.installed[c.installed.size() - 1 - i];
      // The null test has to come first, because a std::string cannot be compared with a null
      // pointer.
      if (c.started && std::string(name) == c.started) {
        ASSERT_TRUE(test::WaitUntil([&] { return !programs[i]->Calls().empty(); },
                                    "the settings program's start"));
        EXPECT_EQ(programs[i]->Calls()[0].args, c.args);
      } else {
        EXPECT_TRUE(programs[i]->Calls().empty()) << name;
      }
    }
    programs.clear();
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(PermissionTest, ChecksReadTheDatabaseWithoutPrompting) {
  PrivacyStates states;
  states.input_monitoring = false;
  states.accessibility = true;
  states.screen_recording = false;
  // Status 2 is a denial, as the log lines of the microphone pre-request test show, so both
  // microphone checks answer false.
  states.microphone = 2;
  states.bluetooth = 1;
  PrivacyFixture privacy(states);
  EXPECT_FALSE(PreflightInputMonitoringPermission());
  EXPECT_TRUE(PreflightAccessibilityPermission());
  EXPECT_FALSE(PreflightScreenRecordingPermission());
  EXPECT_FALSE(PreflightMicrophonePermission());
  EXPECT_FALSE(HasMicrophone());
  // Bluetooth is reported as the status number itself, not as a yes or no.
  EXPECT_EQ(BluetoothAuthorization(), 1);
  // Reading a state must not bring up a dialog, so the prompt counts stay at zero whether the
  // state was granted or not.
  for (PrivacyService s : {PrivacyService::kAccessibility, PrivacyService::kScreenRecording,
                           PrivacyService::kMicrophone, PrivacyService::kBluetooth}) {
    EXPECT_EQ(privacy->Prompts(s), 0);
  }
}

// OK tells that the request was carried out, Granted what holds after it: an untrusted process
// that stays untrusted gets OK true and Granted false. The message depends on whether a prompt was
// shown, not on its outcome, so it is the same in both untrusted rows.
TEST(PermissionTest, AccessibilityRequestPromptsOnlyAnUntrustedProcess) {
  struct Case {
    const char* name;
    bool trusted;
    bool grant_on_prompt;
    AccessibilityRequestResult want;
    int prompts;
    // The message key is left out when the message is empty, as in the trusted row.
    const char* json;
  };
  const Case cases[] = {
      {"trusted", true, false, {true, true, ""}, 0, R"({"ok":true,"granted":true})"},
      {"untrusted, still untrusted after the prompt",
       false,
       false,
       {true, false, "accessibility permission requested"},
       1,
       R"({"ok":true,"granted":false,"message":"accessibility permission requested"})"},
      {"untrusted, allowed at the prompt",
       false,
       true,
       {true, true, "accessibility permission requested"},
       1,
       R"({"ok":true,"granted":true,"message":"accessibility permission requested"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivacyStates states;
    states.accessibility = c.trusted;
    // The array has one entry per service, indexed by the value of its enumerator.
    states.grant_on_prompt[static_cast<int>(PrivacyService::kAccessibility)] = c.grant_on_prompt;
    // A new database for each row, so that its prompt count starts at zero.
    PrivacyFixture privacy(states);
    AccessibilityRequestResult got = RequestAccessibilityPermission();
    EXPECT_EQ(got.OK, c.want.OK);
    EXPECT_EQ(got.Granted, c.want.Granted);
    EXPECT_EQ(got.Message, c.want.Message);
    EXPECT_EQ(ToJson(got).dump(), c.json);
    EXPECT_EQ(privacy->Prompts(PrivacyService::kAccessibility), c.prompts);
  }
}

TEST(PermissionTest, BluetoothRequestCreatesOneCentralOnTheMainLoop) {
  PrivacyStates states;
  states.bluetooth = 0;
  PrivacyFixture privacy(states);
  platform::MainLoop loop;
  // Declared after the loop it refers to, so the hook is restored before the loop is destroyed.
  auto use_loop =
      platform::ProcessMainLoopHook.Replace([&]() -> platform::MainLoop& { return loop; });

  // Both requests come before the loop runs. They take effect once it does, and together they
  // create one central, not two.
  EXPECT_FALSE(RequestBluetoothAuthorization());
  EXPECT_FALSE(RequestBluetoothAuthorization());
  EXPECT_EQ(privacy->CentralsCreated(), 0) << "nothing happens while no main loop runs";

  std::thread main_thread([&] { loop.Run(); });
  // The empty task serves as a barrier: it was posted after the requests, so once it has run on
  // the loop their work is expected to be done. The same is used after the third request.
  ASSERT_TRUE(loop.PostAndWait([] {}, std::chrono::seconds(10)));
  EXPECT_EQ(privacy->CentralsCreated(), 1);
  // The status began at 0 and no grant was configured for the prompt, so its answer moves the
  // status to 2.
  EXPECT_EQ(BluetoothAuthorization(), 2) << "the prompt was answered with a denial";
  EXPECT_FALSE(RequestBluetoothAuthorization());
  ASSERT_TRUE(loop.PostAndWait([] {}, std::chrono::seconds(10)));
  EXPECT_EQ(privacy->CentralsCreated(), 1) << "a later request does nothing, even after a denial";
  // Run returns after Stop, so the join has to come second or it would wait without end.
  loop.Stop();
  main_thread.join();
}

// Status 0 logs a line and asks; 1, 2 and 3 log their line without asking; 7, a number outside
// these, does neither. The two rows for status 0 differ in the answer to the prompt, which shows
// up in the text on stderr and not in the log.
TEST(PermissionTest, MicrophonePreRequestLogsEachStatusAndAsksOnlyWhenUndetermined) {
  struct Case {
    int status;
    const char* line;  // empty: nothing logged
    bool grant;
    // What is written to stderr when the prompt is answered; empty where nothing is asked.
    const char* answer;
  };
  const Case cases[] = {
      {0, "权限: 麦克风未申请过，触发系统对话框", true,
       "[permission] mic requestAccess 返回: granted=1\n"},
      {0, "权限: 麦克风未申请过，触发系统对话框", false,
       "[permission] mic requestAccess 返回: granted=0\n"},
      {1, "权限: 麦克风被系统策略限制", false, ""},
      {2, "权限: 麦克风已拒绝（需用户去系统设置手动开启）", false, ""},
      {3, "权限: 麦克风已授权", false, ""},
      {7, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    PrivacyStates states;
    states.microphone = c.status;
    states.grant_on_prompt[static_cast<int>(PrivacyService::kMicrophone)] = c.grant;
    PrivacyFixture privacy(states);
    LogCapture log;
    ::testing::internal::CaptureStderr();
    PreRequestMicrophone();
    // Read before Drop, since there is no database left to ask after it.
    const int prompts = privacy->Prompts(PrivacyService::kMicrophone);
    // The answer may arrive after PreRequestMicrophone has returned. Drop waits for it, so the
    // text is on stderr before the capture is read; reading first could miss it.
    privacy.Drop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.answer);
    EXPECT_EQ(prompts, c.status == 0 ? 1 : 0);
    if (*c.line) {
      ASSERT_EQ(log.Lines().size(), 1u);
      // Compares the end of the line, which leaves room for whatever the log puts in front of the
      // message.
      EXPECT_TRUE(log.Lines()[0].ends_with(std::string(c.line) + "\n")) << log.Lines()[0];
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// Whether a guide prompts depends on the state before it, whether it opens the pane on the state
// after the prompt. A permission allowed at the prompt therefore gives one prompt and no pane, and
// one that is still missing gives both.
TEST(PermissionTest, GuidesPromptThenOpenThePaneOnlyWhileStillMissing) {
  struct Case {
    const char* name;
    bool accessibility;  // for both services
    bool grant_on_prompt;
    int prompts;
    bool opens;
  };
  const Case cases[] = {
      {"granted: only the log line", true, false, 0, false},
      {"allowed at the prompt", false, true, 1, false},
      {"still missing", false, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivacyStates states;
    states.accessibility = states.screen_recording = c.accessibility;
    // Both services get the same setting, so a single row describes the two guides.
    states.grant_on_prompt[static_cast<int>(PrivacyService::kAccessibility)] = c.grant_on_prompt;
    states.grant_on_prompt[static_cast<int>(PrivacyService::kScreenRecording)] = c.grant_on_prompt;
    PrivacyFixture privacy(states);
    FakeProgram opener("gnome-control-center");
    opener.Answer(1, "");  // a failing settings program changes nothing for the guide
    LogCapture log;
    ShowAccessibilityGuide();
    ShowScreenRecordingGuide();
    // The log lines are expected in all rows, including the one where the permission is already
    // there and nothing else happens.
    EXPECT_TRUE(log.Contains("权限恢复: 请求辅助功能 TCC 或打开系统设置"));
    EXPECT_TRUE(log.Contains("权限恢复: 请求屏幕录制 TCC 或打开系统设置"));
    EXPECT_EQ(privacy->Prompts(PrivacyService::kAccessibility), c.prompts);
    EXPECT_EQ(privacy->Prompts(PrivacyService::kScreenRecording), c.prompts);
    if (c.opens) {
      // Screen Recording has no pane on Linux: only the Accessibility one opens.
      ASSERT_TRUE(test::WaitUntil([&] { return !opener.Calls().empty(); }, "the pane"));
      EXPECT_EQ(opener.Calls()[0].args, std::vector<std::string>{"universal-access"});
    } else {
      EXPECT_TRUE(opener.Calls().empty());
    }
  }
}

// Without configuration the states are the desktop's: nothing is granted that the program
// cannot use, a request answers what it finds, and the guide gives the remedy in a card.
TEST(PrivacyStatesTest, LiveStatesClaimOnlyWhatTheDesktopGives) {
  PrivacyStates live;
  // With live set, the answers come from the desktop and not from the other fields of the struct.
  live.live = true;
  PrivacyFixture privacy(live);
  // The refusals below hold for a session without a display. With an X11 display the whole test is
  // skipped, the microphone and card checks included.
  const bool display = platform::SystemDesktopKind() == "x11";
  if (display) GTEST_SKIP() << "the rows without a display need DISPLAY unset";
  EXPECT_FALSE(PreflightAccessibilityPermission());
  EXPECT_FALSE(PreflightScreenRecordingPermission());
  EXPECT_TRUE(PreflightMicrophonePermission());
  const AccessibilityRequestResult asked = RequestAccessibilityPermission();
  EXPECT_TRUE(asked.OK);
  EXPECT_FALSE(asked.Granted);
  // Asks the database directly, which shows that the refusal is its own answer and not added by
  // the permission functions.
  EXPECT_FALSE(privacy->RequestScreenCaptureAccess());
  EXPECT_FALSE(PreflightAccessibilityPermission()) << "a request never grants";
  // The request counts as a prompt even though it could not grant anything.
  EXPECT_EQ(privacy->Prompts(PrivacyService::kAccessibility), 1);

  const notification::CardOption card = AccessibilityBusGuideCard("zh-CN");
  EXPECT_EQ(card.title, "辅助功能总线未运行");
  // The body must name the launcher's path, since that is the remedy the card offers to the user.
  EXPECT_NE(card.body.find("/usr/libexec/at-spi-bus-launcher"), std::string::npos);
  EXPECT_EQ(AccessibilityBusGuideCard("en").title, "Accessibility bus not running");
}

// Bluetooth as the system bus has it: BlueZ answering, refused by the bus's policy, absent,
// or no bus at all.
TEST(PrivacyStatesTest, BluetoothAuthorizationFollowsTheSystemBus) {
  struct Case {
    const char* name;
    bool bus;
    bool bluez;
    // A piece of bus configuration handed to the private bus at its start; empty adds no rule.
    const char* policy;
    int native;
  };
  // BlueZ runs in the second row just as in the first, so the policy alone accounts for the change
  // from 3 to 1.
  const Case cases[] = {
      {"BlueZ answers", true, true, "", 3},
      {"the bus refuses its calls", true, true,
       R"(<policy context="default"><deny send_destination="org.bluez"/></policy>)", 1},
      {"no BlueZ on the bus", true, false, "", platform::kBluetoothUnavailable},
      {"no system bus", false, false, "", platform::kBluetoothUnavailable},
  };
  PrivacyStates live;
  live.live = true;
  // One database serves all rows, so the bus has to be asked again at each call: an answer of 3
  // remembered from the first row would fail the second.
  PrivacyFixture privacy(live);
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied before the rows change the variable, since setenv may invalidate the pointer; the
  // pointer itself is used later just to tell set from unset.
  const std::string saved_address = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::PrivateBus> bus;
    std::unique_ptr<platform::FakeBluez> bluez;
    if (c.bus) {
      auto started = platform::PrivateBus::Start(c.policy);
      ASSERT_TRUE(started) << started.error().Message();
      bus = std::move(*started);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1);
    } else {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvalune-no-bus", 1);
    }
    // Needs the bus from the block above for its address, so a row with bluez set must have bus
    // set too.
    if (c.bluez) {
      auto started = platform::FakeBluez::Start(bus->Address());
      ASSERT_TRUE(started) << started.error().Message();
      bluez = std::move(*started);
    }
    EXPECT_EQ(BluetoothAuthorization(), c.native);
    // The fake service goes before the bus it is connected to, the reverse of the order in which
    // they were started.
    bluez.reset();
    bus.reset();
  }
  // A variable that was unset is removed again and not left as an empty string, which would be a
  // different setting for later tests.
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace korvalune::permission
