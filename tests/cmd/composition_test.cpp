// The three compositions as the start sequence builds them (embedded, status bar, managed
// status bar), over a temporary HOME, the test's main loop and scripted devices: what each
// wires into the running program (cards, permission preparation, key filters, the voice
// key's isolation, the thinking marker, the device switch, the serving loop, the platform
// words, the permission checks).
#include "cmd/composition.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent/companion_diagnostics.h"
#include "cmd/runtime_control.h"
#include "cmd/start.h"
#include "core/keys/key_binding.h"
#include "core/shared/testing/fake_cards.h"
#include "core/testing/hermetic_app.h"
#include "core/trace/quality_ledger.h"
#include "device/native_button_isolation.h"
#include "device/testing/fake_mouse.h"
#include "notification/card_host.h"
#include "notification/card_window.h"
#include "notification/cards.h"
#include "platform/privacy.h"
#include "platform/process_loop.h"
#include "platform/service/testing/sim_desktop.h"
#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_text_metrics.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sleep_hook_clock.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

using namespace std::chrono_literals;
using device::Action;
using device::Button;

enum class Kind { kEmbedded, kStatusBar, kManaged };

std::string KindName(Kind k) {
  switch (k) {
    case Kind::kEmbedded:
      return "embedded";
    case Kind::kStatusBar:
      return "status bar";
    case Kind::kManaged:
      return "managed status bar";
  }
  return "";
}

class CompositionTest : public ::testing::Test {
 protected:
  CompositionTest() {
    loop_hook_.emplace(
        platform::ProcessMainLoopHook.Replace([this]() -> platform::MainLoop& { return loop_; }));
    loop_thread_ = std::thread([this] { loop_.Run(); });
    cfg_ = config::DefaultConfigFor("global");
    cfg_.ui.locale = "en-US";
  }
  ~CompositionTest() override {
    Close();
    loop_.Stop();
    loop_thread_.join();
    notification::SetUIEnabled(ui_was_);
  }

  // The composition of kind, built as the start sequence builds it; only the seams differ: the
  // configuration given, sessions in HOME, no recogniser, no agents, the mouse the test sets.
  Composition& Build(Kind kind, const std::function<void(CompositionOptions&)>& adjust = {}) {
    Close();
    edition_.emplace(EditionHook().Replace([kind] {
      return std::string(kind == Kind::kManaged ? product::kEditionManaged
                                                : product::kEditionStandalone);
    }));
    CompositionOptions o;
    o.embedded = kind == Kind::kEmbedded;
    o.card_metrics = &metrics_;
    o.card_display = [] { return static_cast<platform::X11Connection*>(nullptr); };
    o.on_card_scene = [this](const notification::CardScene& scene, std::string_view event) {
      const notification::Node* title = scene.content.Find("title");
      const notification::Node* body = scene.content.Find("body");
      if (!body) body = scene.content.Find("text");
      if (!body) body = scene.content.Find("subtitle");
      std::lock_guard lock(mu_);
      cards_.push_back(std::string(event) + "|" + (title ? title->text : "") + "|" +
                       (body ? body->text : ""));
      cv_.notify_all();
    };
    o.app = test::HermeticAppOptions(home_, cfg_);
    o.app.export_recent_log = [this]() -> base::Result<std::string> {
      return (home_.Path() / "feedback.log").string();
    };
    if (adjust) adjust(o);
    composition_ = Composition::Build(std::move(o));
    return *composition_;
  }

  void Close() {
    if (!composition_) return;
    composition_->App().Shutdown();
    composition_->StopControl();
    // The card host's tasks already on the loop run before the host goes.
    loop_.PostAndWait([] {}, std::chrono::seconds(10));
    composition_.reset();
  }

  // A connected Bluetooth mouse with an online link, made the App's current device.
  std::shared_ptr<test::ScriptedMouse> CurrentMouse(
      device::ConnectionKind kind = device::ConnectionKind::kBLE) {
    auto mouse = std::make_shared<test::ScriptedMouse>(kind, "mouse", &journal_);
    mouse->SetReady(true);
    composition_->App().Devices().SetCurrent(mouse);
    return mouse;
  }

  std::vector<std::string> Cards() const {
    std::lock_guard lock(mu_);
    return cards_;
  }
  bool WaitCard(std::string_view part) {
    std::unique_lock lock(mu_);
    return test::WaitFor(
        cv_, lock,
        [&] {
          for (const std::string& c : cards_) {
            if (c.find(part) != std::string::npos) return true;
          }
          return false;
        },
        "a card");
  }

  test::HermeticHome home_{"korvalune-composition"};
  test::ScopedEnv addr_{"KORVALUNE_EMBEDDED_ADDR", "127.0.0.1:0"};
  test::ScopedEnv token_{"KORVALUNE_RUNTIME_TOKEN", "composition-test-token-0123456789abcdef"};
  test::LogCapture logs_;
  const bool ui_was_ = notification::UIEnabled();
  config::Config cfg_;
  test::Journal journal_;
  test::FakeTextMetrics metrics_;
  // The App's cards in the tests that hand it a card service of their own.
  test::FakeCards fake_cards_;
  platform::MainLoop loop_{base::RealClock()};
  std::optional<base::Hook<platform::MainLoop&()>::Override> loop_hook_;
  std::thread loop_thread_;
  std::optional<base::Hook<std::string()>::Override> edition_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> cards_;
  std::unique_ptr<Composition> composition_;
};

// The status-bar starts show their cards through their own card host; the connected card names
// the keys of the configured mapping. The embedded start shows none.
TEST_F(CompositionTest, ConnectedCardReachesTheStatusBarsCardHostWithTheConfiguredKeys) {
  struct Case {
    std::string voice_button, dictation_button;
    Button agent_key, dictation_key;
  };
  const Case cases[] = {
      {"ai", "b", Button::kAI, Button::kVoice},
      {"b", "ai", Button::kVoice, Button::kAI},
      {"b", "b", Button::kVoice, Button::kVoice},
  };
  const product::CopySet copy = product::Copy("en-US");
  for (Kind kind : {Kind::kStatusBar, Kind::kManaged, Kind::kEmbedded}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(KindName(kind) + " " + c.voice_button + "/" + c.dictation_button);
      cfg_.button.voice_button = c.voice_button;
      cfg_.button.dictation_button = c.dictation_button;
      Composition& comp = Build(kind);
      EXPECT_EQ(comp.Cards() != nullptr, kind != Kind::kEmbedded);
      {
        std::lock_guard lock(mu_);
        cards_.clear();
      }
      auto mouse = CurrentMouse();
      comp.App().Devices().HandleConnectionState(mouse, device::ConnectionState::kConnected,
                                                 "connected");
      const std::string body = copy.MouseConnectedBody(
          core::ButtonLabel(c.agent_key, copy), core::ButtonLabel(c.dictation_key, copy),
          c.agent_key == c.dictation_key);
      if (kind == Kind::kEmbedded) {
        notification::WaitForAsyncCards();
        EXPECT_TRUE(Cards().empty());
        continue;
      }
      EXPECT_TRUE(WaitCard("build|" + copy.mouse_connected_title + "|" + body));
      EXPECT_FALSE(logs_.Contains("产品卡片创建失败"));
    }
  }
}

// Without a display the status-bar starts say so once and run their cards without windows; the
// embedded start draws no cards and says nothing about it.
TEST_F(CompositionTest, WithoutADisplayCardsRunWithoutWindows) {
  const std::string line = "没有可用的 X11 显示（DISPLAY），卡片不会显示在屏幕上";
  for (Kind kind : {Kind::kEmbedded, Kind::kStatusBar, Kind::kManaged}) {
    SCOPED_TRACE(KindName(kind));
    const std::size_t before = logs_.Lines().size();
    Composition& comp = Build(kind);
    EXPECT_EQ(comp.CardScreen(), nullptr);
    std::size_t said = 0;
    const std::vector<std::string> lines = logs_.Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      said += lines[i].find(line) != std::string::npos;
    }
    EXPECT_EQ(said, kind == Kind::kEmbedded ? 0u : 1u);
    if (kind == Kind::kEmbedded) continue;
    notification::NativeCard card;
    card.kind = 4;
    card.body = "no screen";
    card.duration_sec = 1;
    std::future<std::string> shown =
        std::async(std::launch::async, [&] { return comp.Cards()->ShowCard(card); });
    EXPECT_TRUE(WaitCard("build||no screen"));
    comp.Cards()->DismissCard();
    ASSERT_TRUE(test::WaitFor(shown, "the card's answer"));
    EXPECT_EQ(shown.get(), "");
  }
}

// The standalone status-bar start asks for the microphone and installs both guides; the
// embedded and the managed starts prompt for nothing and leave the guides out.
TEST_F(CompositionTest, PermissionPreparationFollowsTheComposition) {
  platform::PrivacyStates states;
  states.microphone = 0;  // never asked
  platform::Privacy privacy(states);
  auto keep = platform::PrivacyHook.Replace([&]() -> platform::Privacy& { return privacy; });
  struct Case {
    Kind kind;
    std::string line;
    bool guides;
  };
  const Case cases[] = {
      {Kind::kEmbedded, "embedded 模式已启用：跳过独立托盘和 Korvalune 权限引导", false},
      {Kind::kManaged, "Mavlin 标准包不主动弹出 macOS 权限请求", false},
      {Kind::kStatusBar, "权限: 麦克风未申请过，触发系统对话框", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KindName(c.kind));
    const int prompts = privacy.Prompts(platform::PrivacyService::kMicrophone);
    Composition& comp = Build(c.kind);
    EXPECT_TRUE(logs_.Contains(c.line));
    EXPECT_EQ(privacy.Prompts(platform::PrivacyService::kMicrophone) - prompts, c.guides ? 1 : 0);
    std::function<void()> text_guide = comp.App().TextInputPermissionGuideFunc();
    std::function<void()> screen_guide = comp.App().ScreenRecordingPermissionGuideFunc();
    ASSERT_EQ(static_cast<bool>(text_guide), c.guides);
    ASSERT_EQ(static_cast<bool>(screen_guide), c.guides);
    if (!c.guides) continue;
    // Both permissions are granted here, so the guides only say what they do.
    text_guide();
    screen_guide();
    EXPECT_TRUE(logs_.Contains("权限恢复: 请求辅助功能 TCC 或打开系统设置"));
    EXPECT_TRUE(logs_.Contains("权限恢复: 请求屏幕录制 TCC 或打开系统设置"));
  }
}

// A key whose gestures are all disabled, or that the mapping does not know, never reaches the
// key machines; presses and releases alike.
TEST_F(CompositionTest, KeysWithoutAnEnabledGestureAreDropped) {
  struct Case {
    std::string dictation_button;
    Button key;
    bool accepted;
  };
  const Case cases[] = {
      {"b", Button::kAI, true},
      {"b", Button::kVoice, true},
      {"off", Button::kVoice, false},
      {"b", Button::kM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dictation_button + " key " + std::to_string(static_cast<int>(c.key)));
    cfg_.button.side_buttons.clear();
    cfg_.button.voice_button = "ai";
    cfg_.button.dictation_button = c.dictation_button;
    Composition& comp = Build(Kind::kEmbedded);
    for (Action action : {Action::kPress, Action::kRelease}) {
      EXPECT_EQ(comp.App().Devices().AcceptControlButtonEvent("device", {c.key, action}),
                c.accepted);
    }
    const std::string prefix =
        base::Sprintf(c.accepted ? "接受侧键事件 source=device button=%d action=1 click="
                                 : "忽略未配置侧键事件 source=device button=%d action=1",
                      static_cast<int>(c.key));
    EXPECT_TRUE(logs_.Contains(prefix)) << logs_.Text();
    if (c.accepted) {
      EXPECT_FALSE(logs_.Contains("action=1 click= double= long="));
    }
  }
}

// A Bluetooth mouse that connects again gets the voice key's isolation back (it went off while
// the link was lost); without Input Monitoring the missing permission is reported once.
TEST_F(CompositionTest, ConnectResyncsTheVoiceKeyIsolationAndReportsMissingInputMonitoring) {
  std::mutex mu;
  std::vector<bool> isolation;
  auto record = device::SetNativeButtonIsolationHook.Replace([&](Button button, bool on) {
    std::lock_guard lock(mu);
    if (button == Button::kVoice) isolation.push_back(on);
  });
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "Input Monitoring granted" : "Input Monitoring missing");
    Composition& comp = Build(Kind::kStatusBar);
    comp.App().Permissions().SetPreflights({.InputMonitoring = [granted] { return granted; }});
    auto mouse = CurrentMouse();
    comp.App().Devices().HandleConnectionState(mouse, device::ConnectionState::kReconnecting,
                                               "reconnecting");
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(isolation.empty());
      EXPECT_FALSE(isolation.back());
    }
    comp.App().Devices().HandleConnectionState(mouse, device::ConnectionState::kConnected,
                                               "connected");
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(isolation.back());
    }
    const std::vector<core::RuntimePermissionIssue> issues = comp.App().Permissions().Issues();
    if (granted) {
      EXPECT_TRUE(issues.empty());
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, "input_monitoring");
    EXPECT_EQ(issues[0].source, "native_button_isolation");
    EXPECT_EQ(issues[0].settings_pane, "Privacy_ListenEvent");
    EXPECT_TRUE(issues[0].requires_restart);
    EXPECT_TRUE(logs_.Contains("语音键原生点击隔离缺输入监视权限，已上报权限引导"));
  }
}

// A spoken task that a local command takes leaves no "thinking" marker behind: the next task
// to that agent shows its thinking card again.
TEST_F(CompositionTest, LocalCommandClearsThePreShownThinkingMarker) {
  cfg_.local_commands = std::vector<config::LocalCommandConfig>{
      {"sig", "text", "sign", "Best regards", true}};
  // The command's desktop is one of its own with nothing in front, never the session's: its
  // text finds no target and goes to the hermetic home's pasteboard, which takes nothing; its
  // dismissal reaches no card on screen.
  platform::SimDesktop desktop;
  // The command's pause and its typing's pause not at all.
  test::SleepHookClock no_pauses;
  no_pauses.sleep = [](base::Duration) {};
  Composition& comp = Build(Kind::kStatusBar, [&](CompositionOptions& o) {
    o.desktop = &desktop;
    o.app.cards = &fake_cards_;
    o.app.text_pause_clock = &no_pauses;
  });
  core::TaskCards& cards = comp.App().Agents().Cards();
  ASSERT_TRUE(cards.ShowPreTaskThinkingCardCompletingOwner("mavlin", "voice-1"));
  comp.App().SubmitSpokenTask("Sign.");
  EXPECT_TRUE(logs_.Contains("本地指令命中"));
  EXPECT_FALSE(cards.ConsumePreShownThinkingCard("mavlin"));
  Close();  // before the desktop goes
}

// A device switch while a stop still waits for the old mouse's answer: the wait no longer holds
// new recordings back.
TEST_F(CompositionTest, DeviceSwitchClearsTheStopWaitingFlag) {
  Composition& comp = Build(Kind::kEmbedded);
  auto mouse = CurrentMouse(device::ConnectionKind::kDongle24G);
  std::promise<void> answer;
  mouse->HoldStop(answer.get_future().share());
  core::VoiceRecording& rec = comp.App().Recording();
  ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(core::VoiceRecordingMode::kAgent, {}));
  rec.StopVoiceRecordingAt({});
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.Count("mouse.stop-capture") == 1; },
                              "the stop sent to the mouse"));
  ASSERT_TRUE(rec.VoiceStopInFlight());
  EXPECT_FALSE(rec.StartVoiceRecordingWithTiming(core::VoiceRecordingMode::kAgent, {}));

  comp.App().Devices().ResetInputForDeviceSwitch("切换到新设备");
  EXPECT_TRUE(logs_.Contains("设备切换清除录音停止等待标记: reason=切换到新设备"));
  EXPECT_FALSE(rec.VoiceStopInFlight());
  EXPECT_TRUE(rec.StartVoiceRecordingWithTiming(core::VoiceRecordingMode::kAgent, {}));
  EXPECT_TRUE(rec.CancelVoiceRecording());
  answer.set_value();
}

// The listening socket of the embedded runtime's control API, found among the process's open
// descriptors by its port; -1 when none.
int ListeningSocket(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) return fd;
  }
  return -1;
}

// The embedded runtime's listener fails underneath it: the runtime says so in the log and keeps
// running until it is asked to quit.
TEST_F(CompositionTest, AFailingServingLoopIsLogged) {
  Composition& comp = Build(Kind::kEmbedded);
  QuitSignal quit;
  RunContext run{comp.App(), quit, [] { return 0; }};
  std::promise<base::Error> result;
  std::thread runtime([&] { result.set_value(RunEmbeddedRuntime(run)); });
  std::string line;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const std::string& l : logs_.Lines()) {
          if (l.find("embedded runtime HTTP 服务已启动: ") != std::string::npos) line = l;
        }
        return !line.empty();
      },
      "the control API"));
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const int fd = ListeningSocket(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return logs_.Contains("embedded runtime HTTP 服务退出异常: accept tcp 127.0.0.1:"); },
      "the serving loop's end in the log"));
  EXPECT_FALSE(quit.Closed());
  quit.Close();
  runtime.join();
  EXPECT_FALSE(result.get_future().get());
}

// The device diagnostics, the companion diagnostics and the quality ledger name the system as
// the kernel does: the machine unchanged, the system's name lower-cased.
TEST_F(CompositionTest, DiagnosticsNameThePlatformAsTheKernelDoes) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string os = base::ToLowerASCII(u.sysname);
  const std::string arch = u.machine;
  Composition& comp = Build(Kind::kEmbedded);
  ASSERT_TRUE(comp.App().ExportRuntimeDiagnostics().ok);
  const std::string words = " os=" + os + " arch=" + arch + "\n";
  const std::string text = logs_.Text();
  std::size_t found = 0;
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u) << text;  // the device's block and the companion's
  EXPECT_EQ(core::RuntimePlatformWord(), os);
  EXPECT_EQ(core::RuntimeArchWord(), arch);
}

// Without a control API (the status-bar start of the standalone edition) Accessibility and
// Screen Recording are asked of the system; the other kinds count as granted.
TEST_F(CompositionTest, WithoutInstalledChecksTheSystemIsAsked) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "refused");
    platform::PrivacyStates states;
    states.accessibility = granted;
    states.screen_recording = granted;
    states.input_monitoring = false;
    platform::Privacy privacy(states);
    auto keep = platform::PrivacyHook.Replace([&]() -> platform::Privacy& { return privacy; });
    Composition& comp = Build(Kind::kStatusBar);
    core::PermissionRegistry& permissions = comp.App().Permissions();
    EXPECT_EQ(permissions.Granted("accessibility"), granted);
    EXPECT_EQ(permissions.Granted("screen_recording"), granted);
    EXPECT_TRUE(permissions.Granted("input_monitoring"));
    // An Accessibility issue lasts while the trust is missing and goes once it is there.
    permissions.Record("accessibility", "user_action", "Privacy_Accessibility", false);
    permissions.Reconcile();
    EXPECT_EQ(permissions.Issues().empty(), granted);
    Close();
  }
}

// The desktop and the Bluetooth central a composition is given are the program's while it
// lives, in every composition; once it has gone the process's own are back.
TEST_F(CompositionTest, TheGivenPlatformLastsAsLongAsTheComposition) {
  platform::SimDesktop process_desktop;
  platform::SimDesktop given_desktop;
  auto keep_desktop =
      platform::DesktopHook.Replace([&]() -> platform::Desktop& { return process_desktop; });
  int process_centrals = 0;
  int given_centrals = 0;
  auto keep_central = platform::NewBluetoothCentral.Replace(
      [&](std::shared_ptr<platform::BluetoothCentralDelegate>, std::shared_ptr<base::Sequence>) {
        ++process_centrals;
        return std::shared_ptr<platform::BluetoothCentral>();
      });
  for (Kind kind : {Kind::kEmbedded, Kind::kStatusBar, Kind::kManaged}) {
    SCOPED_TRACE(KindName(kind));
    Build(kind, [&](CompositionOptions& o) {
      o.desktop = &given_desktop;
      o.bluetooth_central = [&](std::shared_ptr<platform::BluetoothCentralDelegate>,
                                std::shared_ptr<base::Sequence>) {
        ++given_centrals;
        return std::shared_ptr<platform::BluetoothCentral>();
      };
    });
    EXPECT_EQ(&platform::CurrentDesktop(), &given_desktop);
    static_cast<void>(platform::NewBluetoothCentral(nullptr, nullptr));
    EXPECT_EQ(given_centrals, 1);
    EXPECT_EQ(process_centrals, 0);
    Close();
    EXPECT_EQ(&platform::CurrentDesktop(), &process_desktop);
    static_cast<void>(platform::NewBluetoothCentral(nullptr, nullptr));
    EXPECT_EQ(process_centrals, 1);
    given_centrals = process_centrals = 0;
  }
}

}  // namespace
}  // namespace korvalune::cmd
