/*
 * Drives BluetoothPermission through its request, polling, reconciliation and voice-start paths
 * with a scripted system answer. The fixture's word_ is that answer: the functions set by Install
 * read it, and a test changes it to play the user's choice. A request in the undecided state
 * starts a background warm-up that polls on the fake clock, so tests step it with NextPoll.
 * Outcomes show up in the permission and device issue registries, the cards, the log and a journal
 * of adoption calls. Install comes before the first use of the permission object in each test.
 */
#include "core/link/bluetooth_permission.h"

#include <gtest/gtest.h>

#include "core/fake_agent_ui.h"
#include "device/testing/fake_mouse.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using device::ConnectionKind;

class BluetoothPermissionTest : public ::testing::Test {
 protected:
  // The system's answer as the reading function gives it, and the permission manager's start.
  void Install(bool with_functions = true) {
    // Without the functions the preflights stay empty, which stands for a platform that has no
    // Bluetooth permission to ask about.
    RuntimePermissionPreflights p;
    if (with_functions) {
      p.BluetoothAuthorization = [this] {
        std::lock_guard lock(mu_);
        ++reads_;
        return word_;
      };
      p.BluetoothWarmup = [this]() -> base::Error {
        std::lock_guard lock(mu_);
        ++warmups_;
        // The answer changes under the same lock that covers the failing start, so whoever reads
        // the authorization after the error finds "denied".
        if (warmup_error_ == "refused") word_ = "denied";  // the user said no meanwhile
        return warmup_error_.empty() ? base::Error() : base::Error(warmup_error_);
      };
    }
    permissions_.SetPreflights(p);
  }
  void SetWord(std::string word) {
    std::lock_guard lock(mu_);
    word_ = std::move(word);
  }
  int Warmups() {
    std::lock_guard lock(mu_);
    return warmups_;
  }
  // The object is built on first use. Resetting the pointer therefore gives the next call a fresh
  // one, with no memory of an earlier warm-up.
  BluetoothPermission& Permission() {
    if (!permission_) {
      permission_ = std::make_unique<BluetoothPermission>(
          BluetoothPermissionOptions{.clock = &clock_},
          BluetoothPermissionParts{
              .permissions = permissions_, .issues = issues_, .mice = mice_, .cards = cards_});
    }
    return *permission_;
  }
  // Lets the warm-up take its next 200 ms poll; false once the warm-up has ended.
  bool NextPoll() {
    // The worker has to be waiting on the clock before time moves. Advancing earlier would spend
    // the 200 ms before its timer exists, and the poll would not come due.
    test::WaitUntil([&] { return clock_.PendingTimers() > 0 || !Permission().WarmupActive(); });
    // No pending timer after the wait means that the warm-up has ended, so there is no poll left
    // to take.
    if (clock_.PendingTimers() == 0) return false;
    return env_.FastForwardBy(200ms);
  }

  // The environment comes first because the clock reference and the members built from it depend
  // on it. Members are destroyed in reverse order, so it also goes last.
  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  test::LogCapture logs_;
  test::Journal journal_;
  PermissionRegistry permissions_{NoPermissionChecks(),
                                  PermissionRegistry::Options{.clock = &clock_}};
  DeviceIssueRegistry issues_{clock_};
  // Guards the scripted answer, the counters and the current mouse, which the test and the warm-up
  // worker may touch at the same time.
  std::mutex mu_;
  std::string word_ = "not_determined";
  std::string warmup_error_;
  int reads_ = 0;
  int warmups_ = 0;
  std::shared_ptr<device::MouseDevice> current_;
  // The session side: the current mouse and the adoptions, journalled.
  struct Mice final : MouseAdoption {
    explicit Mice(BluetoothPermissionTest& t) : t(t) {}
    std::shared_ptr<device::MouseDevice> Current() const override {
      std::lock_guard lock(t.mu_);
      return t.current_;
    }
    // Returning false reports that no device was adopted. The journal prefix tells this direct
    // attempt from the queued request below.
    bool TryAdoptAvailableDevice(std::string_view s) override {
      t.journal_.Add("adopt-now:" + std::string(s));
      return false;
    }
    void RequestAdoption(std::string s) override { t.journal_.Add("adopt-async:" + s); }
    BluetoothPermissionTest& t;
  } mice_{*this};
  test::FakeCards cards_;
  // Declared last so that it is destroyed first, while the registries, mice and cards it was given
  // still exist.
  std::unique_ptr<BluetoothPermission> permission_;
};

// When the system has already decided, the request answers straight away from the authorization.
// An unknown word such as "sideways" is reported as unavailable, with its own message.
TEST_F(BluetoothPermissionTest, AWarmUpRequestAnswersByTheAuthorization) {
  struct Case {
    std::string word;
    std::string json;
    std::string issue_source;  // "" for no permission issue
    std::string adoption;
  };
  const std::vector<Case> cases = {
      {"authorized", R"({"ok":true,"state":"authorized"})", "", "adopt-async:蓝牙权限已就绪"},
      {"denied", R"({"ok":true,"state":"denied"})", "corebluetooth", ""},
      {"restricted", R"({"ok":true,"state":"restricted"})", "corebluetooth_restricted", ""},
      {"unavailable", R"({"ok":false,"state":"unavailable","message":"无法读取当前蓝牙权限状态"})",
       "", ""},
      {"sideways", R"({"ok":false,"state":"unavailable","message":"未知蓝牙权限状态"})", "", ""},
  };
  Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    journal_.Clear();
    permissions_.Clear(kPermissionBluetooth);
    // An issue is planted before the authorized case, so the empty list checked below shows that
    // the request cleared it.
    if (c.word == "authorized")
      permissions_.Record(kPermissionBluetooth, "corebluetooth", "", false);
    SetWord(c.word);
    EXPECT_EQ(ToJson(Permission().RequestBluetoothWarmup()).dump(), c.json);
    auto issues = permissions_.Issues();
    if (c.issue_source.empty()) {
      EXPECT_TRUE(issues.empty());
    } else {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].source, c.issue_source);
      EXPECT_EQ(issues[0].settings_pane, "Privacy_Bluetooth");
      EXPECT_FALSE(issues[0].requires_restart);
    }
    EXPECT_EQ(journal_.Events().empty() ? "" : journal_.Events()[0], c.adoption);
  }
  // None of the five answers is "not_determined", so the permission manager has no reason to
  // start.
  EXPECT_EQ(Warmups(), 0);
}

TEST_F(BluetoothPermissionTest, WithoutThePlatformFunctionsEverythingPasses) {
  Install(false);
  EXPECT_EQ(ToJson(Permission().RequestBluetoothWarmup()).dump(),
            R"({"ok":false,"state":"unsupported","message":"当前运行环境不支持蓝牙权限预热"})");
  // A Bluetooth mouse is the kind the voice gate could stop, so passing with one shows that a
  // platform without the functions is not blocked.
  current_ = std::make_shared<test::ScriptedMouse>(ConnectionKind::kBLE, "ble", &journal_);
  EXPECT_TRUE(Permission().EnsureBluetoothVoicePermissionReady());
  EXPECT_FALSE(Permission().BluetoothPermissionDeniedOrRestricted());
  Permission().ReconcileBluetoothPermission();
  EXPECT_TRUE(journal_.Events().empty());
}

TEST_F(BluetoothPermissionTest, OneWorkerWaitsForTheUserAndAdoptsOnceBluetoothIsAllowed) {
  Install();
  EXPECT_EQ(ToJson(Permission().RequestBluetoothWarmup()).dump(),
            R"({"ok":true,"state":"requesting"})");
  EXPECT_EQ(ToJson(Permission().RequestBluetoothWarmup()).dump(),
            R"({"ok":true,"state":"requesting"})");
  // The two requests above fall into the same warm-up. Once it has reached its poll, the count of
  // starts must still be 1.
  NextPoll();
  EXPECT_EQ(Warmups(), 1);
  EXPECT_TRUE(Permission().WarmupActive());
  // While the warm-up runs, an undecided system answer is presented as "requesting".
  EXPECT_EQ(Permission().RuntimeBluetoothPermissionAuthorization("not_determined"), "requesting");
  // This issue is there to be removed: reading "authorized" must clear it as well as try an
  // adoption.
  permissions_.Record(kPermissionBluetooth, "corebluetooth", "Privacy_Bluetooth", false);
  SetWord("authorized");
  NextPoll();
  // The poll that reads "authorized" ends the warm-up, then adopts.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return !Permission().WarmupActive() && journal_.Has("adopt-now:蓝牙权限授权后恢复"); },
      "the warm-up's end and the adoption"));
  EXPECT_TRUE(permissions_.Issues().empty());
  // The permission manager has started: no second worker, whatever comes later.
  SetWord("not_determined");
  // The answer is now "not_determined" instead of "requesting", because the finished warm-up is
  // not started again.
  EXPECT_EQ(ToJson(Permission().RequestBluetoothWarmup()).dump(),
            R"({"ok":true,"state":"not_determined"})");
  EXPECT_EQ(Warmups(), 1);
}

TEST_F(BluetoothPermissionTest, TheWorkerStopsWaitingAfterFortyFiveSeconds) {
  Install();
  Permission().RequestBluetoothWarmup();
  int polls = 0;
  while (NextPoll()) ++polls;
  // 45 s / 200 ms = 225 polls, plus the last one, gives 226.
  EXPECT_EQ(polls, 226);  // 45 s of 200 ms polls, and the one that finds the time up
  ASSERT_TRUE(test::WaitUntil([&] { return !Permission().WarmupActive(); }));
  EXPECT_TRUE(logs_.Contains("蓝牙权限仍在等待用户选择，停止后台轮询"));
  EXPECT_EQ(ToJson(Permission().RequestBluetoothWarmup()).dump(),
            R"({"ok":true,"state":"not_determined"})");
  EXPECT_EQ(Warmups(), 1);
  // The user allows Bluetooth later: the next reconciliation adopts a mouse.
  SetWord("authorized");
  // The earlier request still counts after the polling has stopped, so the change from undecided
  // to authorized is enough for an adoption.
  Permission().ReconcileBluetoothPermission();
  EXPECT_TRUE(journal_.Has("adopt-async:蓝牙权限授权后恢复"));
}

TEST_F(BluetoothPermissionTest, APermissionManagerThatCannotStartRecordsTheDeviceIssueAndMayRetry) {
  Install();
  warmup_error_ = "no central";
  Permission().RequestBluetoothWarmup();
  ASSERT_TRUE(test::WaitUntil([&] { return !issues_.Issues().empty(); }));
  // The issue can appear while the worker is still finishing. A new request at that moment would
  // join the old warm-up instead of starting another, so the test waits for its end too.
  ASSERT_TRUE(test::WaitUntil([&] { return !Permission().WarmupActive(); }));
  auto issue = issues_.Issues().at(0);
  EXPECT_EQ(issue.kind, "bluetoothRuntimeUnavailable");
  EXPECT_EQ(issue.source, "corebluetooth");
  EXPECT_EQ(issue.message, "系统蓝牙服务暂时不可用，请重新打开 Mavlin 后再试。");
  EXPECT_TRUE(logs_.Contains("CoreBluetooth 权限管理器启动失败: no central"));
  // A later request tries again; its start clears the issue.
  warmup_error_.clear();
  // A failed start does not use up the one allowed warm-up, unlike the successful start in the
  // tests above.
  EXPECT_EQ(Permission().RequestBluetoothWarmup().state, "requesting");
  ASSERT_TRUE(test::WaitUntil([&] { return Warmups() == 2 && issues_.Issues().empty(); }));

  // A failure explained by the user's refusal records no device issue.
  permission_.reset();
  issues_.Clear(kIssueBluetoothRuntimeUnavailable);
  // This value makes the start fail and turns the answer to "denied" in one step. The object was
  // reset first, since the start that succeeded before would rule out a third.
  warmup_error_ = "refused";
  Permission().RequestBluetoothWarmup();
  ASSERT_TRUE(test::WaitUntil([&] { return Warmups() == 3; }));
  ASSERT_TRUE(test::WaitUntil([&] { return !Permission().WarmupActive(); }));
  EXPECT_TRUE(issues_.Issues().empty());
}

TEST_F(BluetoothPermissionTest,
       TheStatusReconciliationAdoptsOnlyOnTheChangeToAuthorizedAfterARequest) {
  Install();
  SetWord("authorized");
  Permission().ReconcileBluetoothPermission();  // no request yet
  EXPECT_TRUE(journal_.Events().empty());
  SetWord("denied");
  // With "denied" no warm-up starts, yet the call counts as a request and the reconciliation after
  // it notes the denied state.
  Permission().RequestBluetoothWarmup();
  Permission().ReconcileBluetoothPermission();
  SetWord("authorized");
  Permission().ReconcileBluetoothPermission();
  // The state was already authorized at the previous call, so there is no change and no second
  // journal entry.
  Permission().ReconcileBluetoothPermission();
  EXPECT_EQ(journal_.Events(), std::vector<std::string>{"adopt-async:蓝牙权限授权后恢复"});
}

// The gate looks at the connection before the permission: no device and a 2.4G receiver pass even
// with "denied". For a Bluetooth mouse, anything but "authorized" stops the start.
TEST_F(BluetoothPermissionTest, TheVoiceGateStopsOnlyABluetoothMouseWithoutPermission) {
  struct Case {
    ConnectionKind kind;  // kNone: no device
    std::string word;
    bool passes;
    std::string title;
  };
  const std::vector<Case> cases = {
      {ConnectionKind::kNone, "denied", true, ""},
      {ConnectionKind::kDongle24G, "denied", true, ""},
      {ConnectionKind::kBLE, "authorized", true, ""},
      {ConnectionKind::kBLE, "denied", false, "蓝牙权限未开启"},
      {ConnectionKind::kBLE, "restricted", false, "蓝牙权限未开启"},
      {ConnectionKind::kBLE, "not_determined", false, "正在完成蓝牙授权"},
      {ConnectionKind::kBLE, "unavailable", false, "正在完成蓝牙授权"},
  };
  Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " kind " + std::to_string(static_cast<int>(c.kind)));
    cards_.Clear();
    {
      // The lock ends with this block. The gate asks for the current mouse, which takes the same
      // non-recursive mutex, so holding it any longer would deadlock.
      std::lock_guard lock(mu_);
      current_ = c.kind == ConnectionKind::kNone
                     ? nullptr
                     : std::make_shared<test::ScriptedMouse>(c.kind, "d", &journal_);
    }
    permissions_.Clear(kPermissionBluetooth);
    SetWord(c.word);
    test::LogCapture logs;
    EXPECT_EQ(Permission().EnsureBluetoothVoicePermissionReady(), c.passes);
    const std::vector<test::CardCall> cards = cards_.Calls();
    if (c.title.empty()) {
      EXPECT_TRUE(cards.empty());
    } else {
      ASSERT_EQ(cards.size(), 1u);
      // The card is expected through the asynchronous call, so the voice start need not wait for
      // it.
      EXPECT_EQ(cards[0].op, "async");
      EXPECT_EQ(cards[0].card.title, c.title);
      EXPECT_EQ(cards[0].card.card_type, notification::kCardError);
      EXPECT_EQ(cards[0].card.duration_sec, 5);
      // No warm-up runs in this test, so the log carries the system's word unchanged,
      // "not_determined" included.
      EXPECT_TRUE(logs.Contains("蓝牙语音启动前权限未就绪: status=" + c.word));
    }
  }
}

TEST_F(BluetoothPermissionTest, AVoiceStartWhileTheUserIsAskedLogsRequesting) {
  Install();
  current_ = std::make_shared<test::ScriptedMouse>(ConnectionKind::kBLE, "ble", &journal_);
  Permission().RequestBluetoothWarmup();
  // The poll makes sure that the worker is under way before the gate is asked, with the system's
  // answer still undecided.
  NextPoll();
  EXPECT_FALSE(Permission().EnsureBluetoothVoicePermissionReady());
  EXPECT_TRUE(logs_.Contains("蓝牙语音启动前权限未就绪: status=requesting"));
}

}  // namespace
}  // namespace korvalune::core
