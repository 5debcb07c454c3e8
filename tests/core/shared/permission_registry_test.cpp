/*
 * Runs a PermissionRegistry through recording, reconciling and querying permission issues, with
 * the runtime's answers supplied by a settable fake. Tests install preflight checks or leave them
 * out, so an answer comes from an installed check, from the fake's default or from the registry's
 * own fallback. Reconcile then drops the issues whose check passes, and the remaining list shows
 * which source decided. The fake is handed to the registry's constructor and so is declared before
 * it, while its callbacks may call back into that registry.
 */
#include "core/shared/permission_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "support/task_environment.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

// The runtime's side as a test sets it: fixed default answers, a Bluetooth word and what a
// reconciliation does; it counts the reconciliations.
class FakePermissionChecks final : public PermissionChecks {
 public:
  // Left empty, these mean the runtime gives no verdict, which differs from false: an empty answer
  // neither denies a permission nor clears an issue.
  std::optional<bool> accessibility;
  std::optional<bool> screen_recording;
  std::function<std::string(const std::string&)> word = [](const std::string& w) { return w; };
  std::function<void()> on_reconcile = [] {};
  int reconciled = 0;

  std::optional<bool> DefaultAccessibility() override { return accessibility; }
  std::optional<bool> DefaultScreenRecording() override { return screen_recording; }
  std::string BluetoothWord(const std::string& authorization) override {
    return word(authorization);
  }
  void ReconcileBluetooth() override {
    ++reconciled;
    on_reconcile();
  }
};

TEST(PermissionRegistryTest, EnsureKeepsTheFirstAndRecordReplaces) {
  test::TaskEnvironment env;
  test::FakeClock& clock = env.Clock();
  PermissionRegistry r(NoPermissionChecks(), {.clock = &clock});
  const base::WallTime first = clock.WallNow();
  EXPECT_TRUE(r.Ensure("input_monitoring", "native_button_isolation", "Privacy_ListenEvent", true));
  // Moving the clock makes a wrongly refreshed time visible: after the second Ensure, last_seen_at
  // must still equal the time taken before these five seconds.
  ASSERT_TRUE(env.FastForwardBy(5s));
  EXPECT_FALSE(r.Ensure("input_monitoring", "hid", "Privacy_ListenEvent", true));
  // An empty kind is refused, so the list still holds one issue.
  EXPECT_FALSE(r.Ensure("", "x", "y", false));
  ASSERT_EQ(r.Issues().size(), 1u);
  EXPECT_EQ(r.Issues()[0].source, "native_button_isolation");
  EXPECT_EQ(r.Issues()[0].last_seen_at, first);

  r.Record("input_monitoring", "hid", "Pane", false);
  // Nothing has advanced the clock since the five-second step, so WallNow() is the time of the
  // Record call. Comparing the whole issue proves that source, flag, pane and time were all
  // replaced.
  EXPECT_EQ(r.Issues()[0],
            (RuntimePermissionIssue{"input_monitoring", "hid", false, "Pane", clock.WallNow()}));
  // Empty strings, a false flag and a default time are left out of the JSON, so only the kind
  // remains.
  EXPECT_EQ(base::EncodeJSON(ToJson(RuntimePermissionIssue{"bluetooth", "", false, "", {}})),
            R"({"kind":"bluetooth"})");
  r.Clear("input_monitoring");
  r.Clear("absent");
  EXPECT_TRUE(r.Issues().empty());
}

TEST(PermissionRegistryTest, IssuesComeInTheFixedKindOrder) {
  PermissionRegistry r(NoPermissionChecks());
  // Recorded so that neither insertion order nor alphabetical order gives the expected list; the
  // unknown kind goes in first and must come out last.
  for (std::string_view kind : {"zzz_other", "bluetooth", "microphone", "screen_recording",
                                "accessibility", "input_monitoring"}) {
    r.Record(kind, "s", "p", false);
  }
  std::vector<std::string> kinds;
  for (const auto& issue : r.Issues()) kinds.push_back(issue.kind);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"input_monitoring", "accessibility", "screen_recording",
                                      "microphone", "bluetooth", "zzz_other"}));
}

TEST(PermissionRegistryTest, WithoutInstalledChecksTheDefaultsDecide) {
  FakePermissionChecks checks;
  checks.accessibility = false;
  checks.screen_recording = true;
  PermissionRegistry r(checks);
  EXPECT_TRUE(r.Granted("input_monitoring"));
  EXPECT_TRUE(r.Granted("microphone"));
  // With no check installed, Bluetooth is denied while input monitoring and microphone are
  // granted.
  EXPECT_FALSE(r.Granted("bluetooth"));
  EXPECT_FALSE(r.Granted("accessibility"));
  EXPECT_TRUE(r.Granted("screen_recording"));
  // Defaults influence Granted but are not reported as states, which list installed checks.
  EXPECT_TRUE(r.States().empty());
  // Only a default check that passes clears its kind's issue.
  r.Record("accessibility", "user_action", "Privacy_Accessibility", false);
  r.Record("screen_recording", "screenshot", "Privacy_ScreenCapture", true);
  r.Reconcile();
  ASSERT_EQ(r.Issues().size(), 1u);
  EXPECT_EQ(r.Issues()[0].kind, "accessibility");
}

TEST(PermissionRegistryTest, ARuntimeWithoutChecksGrantsButNeverClears) {
  PermissionRegistry r(NoPermissionChecks());
  r.SetPreflights({.BluetoothAuthorization = [] { return std::string("not_determined"); }});
  for (std::string_view kind : {"accessibility", "screen_recording"}) {
    EXPECT_TRUE(r.Granted(kind)) << kind;
    r.Record(kind, "s", "p", false);
  }
  r.Reconcile();
  // Granted treats a missing verdict as yes, but clearing needs an actual pass, so both issues
  // survive the reconciliation.
  EXPECT_EQ(r.Issues().size(), 2u);
  EXPECT_EQ(r.States().at("bluetooth"), (RuntimePermissionState{false, "not_determined"}));
}

TEST(PermissionRegistryTest, ReconcileClearsIssuesWhoseCheckNowPasses) {
  std::atomic<bool> input_granted = false;
  FakePermissionChecks checks;
  PermissionRegistry r(checks);
  // Runs inside r.Reconcile(), so a non-recursive lock held across ReconcileBluetooth would
  // deadlock on this Ensure.
  checks.on_reconcile = [&] {
    r.Ensure("bluetooth", "corebluetooth", "Privacy_Bluetooth", false);  // re-enters
  };
  r.SetPreflights({.InputMonitoring = [&] { return input_granted.load(); },
                   .Accessibility =
                       [&] {
                         // No screen recording issue exists here; the call is made to change the
                         // registry from within a running check.
                         r.Clear("screen_recording");  // a check may change issues itself
                         return true;
                       }});
  r.Record("accessibility", "user_action", "Privacy_Accessibility", false);
  r.Record("input_monitoring", "hid", "Privacy_ListenEvent", true);
  r.Record("microphone", "x", "y", false);  // no check installed: stays
  r.Reconcile();
  EXPECT_EQ(checks.reconciled, 1);
  std::vector<std::string> kinds;
  for (const auto& issue : r.Issues()) kinds.push_back(issue.kind);
  // Accessibility passed and is gone, input monitoring still fails, microphone has no check, and
  // bluetooth was added by the callback during the pass.
  EXPECT_EQ(kinds, (std::vector<std::string>{"input_monitoring", "microphone", "bluetooth"}));
  input_granted = true;
  r.Reconcile();
  // Input monitoring now clears. The callback ensures bluetooth again without adding a duplicate,
  // leaving microphone and bluetooth.
  EXPECT_EQ(r.Issues().size(), 2u);
}

TEST(PermissionRegistryTest, StatesReportInstalledChecksAndTheBluetoothWord) {
  FakePermissionChecks checks;
  checks.word = [](const std::string& w) -> std::string {
    return w == "not_determined" ? "requesting" : w;
  };
  PermissionRegistry r(checks);
  r.SetPreflights({.Accessibility = [] { return true; },
                   .BluetoothAuthorization = [] { return std::string("not_determined"); }});
  const auto states = r.States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at("accessibility"), (RuntimePermissionState{true, ""}));
  // The reported word is the one BluetoothWord returns, not the raw authorization, and
  // "requesting" does not count as granted.
  EXPECT_EQ(states.at("bluetooth"), (RuntimePermissionState{false, "requesting"}));
  EXPECT_FALSE(r.Granted("bluetooth"));
  r.SetPreflights({.BluetoothAuthorization = [] { return std::string("authorized"); }});
  EXPECT_TRUE(r.Granted("bluetooth"));
}

TEST(PermissionRegistryTest, GuidanceSentencesAreRecognised) {
  struct Case {
    std::string text;
    bool accessibility, screen;
  };
  // The guidance must be found inside longer text and for an app name other than the one passed
  // in, while text that merely resembles it must match neither check.
  const Case cases[] = {
      {AccessibilityGuidance("Korvalune"), true, false},
      {"写入失败: " + AccessibilityGuidance("Other App") + "，然后重试", true, false},
      {"系统设置 > 隐私与安全性 > 辅助功能 中允许 X", false, false},
      {ScreenRecordingGuidance("Korvalune") + " more", false, true},
      {"捕捉屏幕", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsAccessibilityPermissionError(base::Error(c.text), "Korvalune"), c.accessibility);
    EXPECT_EQ(IsScreenRecordingPermissionError(base::Error(c.text), "Korvalune"), c.screen);
  }
  EXPECT_FALSE(IsAccessibilityPermissionError(base::Error(), "Korvalune"));
}

}  // namespace
}  // namespace korvalune::core
