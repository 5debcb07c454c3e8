// Whole voice requests through the App, each started by key events on a simulated receiver:
// streamed dictation, the translate key, the agent key and continuous dictation. The
// recogniser and the companion bridge are fakes on 127.0.0.1; the desktop is the simulated
// one; the App's clock is a fake the tests advance while they wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "agent/bridge.h"
#include "config/paths.h"
#include "core/app/app.h"
#include "core/fake_agent_ui.h"
#include "core/testing/hermetic_app.h"
#include "core/text/typing.h"
#include "core/translation/translation.h"
#include "device/testing/fake_mouse.h"
#include "product/identity.h"
#include "stt/batch_clients.h"
#include "support/fake_bridge.h"
#include "support/fake_clock.h"
#include "support/fake_recognizer.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/pcm_feeder.h"
#include "support/scoped_desktop.h"
#include "support/scoped_env.h"
#include "support/sleep_hook_clock.h"
#include "support/task_environment.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

// A receiver whose microphone streams: while captured, the speech is played to the handler in
// 20 ms chunks at the pace of the App's clock, from a thread of the device's own.
class StreamingDevice final : public test::ScriptedMouse,
                              public device::PCMVoiceStreamingCaptureDevice {
 public:
  StreamingDevice(test::Journal* journal, base::Clock* clock, std::string pcm)
      : test::ScriptedMouse(device::ConnectionKind::kDongle24G, "rx", journal),
        journal_(journal),
        clock_(clock),
        pcm_(std::move(pcm)) {
    SetCapturedPCM(pcm_);
  }
  ~StreamingDevice() override { StopFeeder(); }

  base::Error StartPCMVoiceCaptureWithHandler(device::PCMVoiceChunkHandler handler) override {
    journal_->Add("rx.start-stream");
    std::lock_guard lock(mu_);
    feeder_ = std::make_unique<test::PcmFeeder>(
        pcm_,
        [handler = std::move(handler)](std::string_view chunk) {
          handler(std::vector<std::uint8_t>(chunk.begin(), chunk.end()));
        },
        clock_);
    feeder_->PlayUntil(static_cast<std::int64_t>(pcm_.size()));
    return {};
  }
  device::CapturedPCM StopPCMVoiceCapture() override {
    StopFeeder();
    return test::ScriptedMouse::StopPCMVoiceCapture();
  }
  void CancelPCMVoiceCapture() override {
    StopFeeder();
    test::ScriptedMouse::CancelPCMVoiceCapture();
  }
  std::int64_t Fed() {
    std::lock_guard lock(mu_);
    return feeder_ ? feeder_->fed() : 0;
  }

 private:
  void StopFeeder() {
    std::unique_ptr<test::PcmFeeder> f;
    {
      std::lock_guard lock(mu_);
      f = std::move(feeder_);
    }
    f.reset();  // stops and joins off the lock
  }

  test::Journal* const journal_;
  base::Clock* const clock_;
  const std::string pcm_;
  std::mutex mu_;
  std::unique_ptr<test::PcmFeeder> feeder_;
};

class AppVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / ".mavlin");
    // The companion bridge is found through the bridge file in this test's home.
    std::ofstream(dir_ / ".mavlin" / "mavlin-bridge.json")
        << R"({"addr":")" << bridge_.Base() << R"(","token":")" << bridge_.Token() << R"("})";
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    app_.reset();
  }

  // An App over `rx` and the recogniser, with the keys bound for the receiver's profile.
  App& Start(std::shared_ptr<test::ScriptedMouse> rx,
             std::function<std::vector<AgentInfo>()> discover_agents = {},
             CardService* cards = nullptr) {
    config::Config cfg = config::DefaultConfigFor("global");
    cfg.stt.provider = std::string(product::kProviderCustom);
    cfg.button.b_key_longpress_threshold_ms = 150;
    AppOptions o = test::HermeticAppOptions(home_, cfg);
    no_typing_pause_.sleep = [](base::Duration) {};
    o.text_pause_clock = &no_typing_pause_;
    o.clock = &clock_;
    o.build_stt = [this](const config::STTConfig&,
                         stt::DeviceIDResolver) -> std::shared_ptr<stt::STT> {
      return std::make_shared<stt::OpenAICompatibleSTT>(recogniser_.URL(), "k", "", "");
    };
    if (discover_agents) o.agents.discover = std::move(discover_agents);
    o.cards = cards;
    o.devices.has_dongle_24g = [] { return true; };
    o.devices.new_dongle_24g = [rx]() -> std::shared_ptr<device::MouseDevice> { return rx; };
    app_ = App::NewAppWithOptions(std::move(o));
    EXPECT_TRUE(app_->Devices().TryAdoptAvailableDevice("test"));
    return *app_;
  }

  std::shared_ptr<test::ScriptedMouse> BatchDevice() {
    auto rx =
        std::make_shared<test::ScriptedMouse>(device::ConnectionKind::kDongle24G, "rx", &devices_);
    rx->SetCapturedPCM(speech_.pcm());
    return rx;
  }

  // A long press of `key`: held until the recording runs, then released.
  void LongPress(test::ScriptedMouse& rx, device::Button key,
                 const std::function<void()>& while_held = {}) {
    rx.Key(key, device::Action::kPress);
    ASSERT_TRUE(test::WaitUntil([&] { return app_->Recording().Recording(); }, "the long press"));
    if (while_held) while_held();
    rx.Key(key, device::Action::kRelease);
  }

  test::HermeticHome home_{"korvalune-app-voice"};  // under the desktop and hooks below
  const std::filesystem::path dir_ = home_.Path();
  test::ScopedProxyEnv proxy_env_;
  test::ScopedEnv no_ledger_{"KORVALUNE_QUALITY_LEDGER_DISABLED", "1"};
  test::ScopedDesktop desktop_;
  // Set to pause not at all: the typing's pauses and the one before a translation is typed.
  test::SleepHookClock no_typing_pause_;
  decltype(agent::BridgeEnvHook.Replace(nullptr)) bridge_env_ =
      agent::BridgeEnvHook.Replace([](std::string_view) { return std::optional<std::string>(); });
  test::FakeBridge bridge_;
  const test::WordCodedSpeech speech_ = test::ChineseSpeech();
  test::FakeRecognizer recogniser_{speech_};
  test::TaskEnvironment tasks_;  // the App's clock: tail holds, pauses and polls wait on it
  test::FakeClock& clock_ = tasks_.Clock();
  test::Journal devices_;
  std::shared_ptr<App> app_;
};

// A receiver that streams takes the stream session: the recogniser sees windows of the audio
// while the key is held, and the field ends with exactly the words once. The session's
// summary tells a calibration that succeeded from one that failed.
TEST_F(AppVoiceTest, AStreamedDictationEndsWithTheWordsInTheFocusedField) {
  test::LogCapture logs;
  const std::int32_t editor = desktop_.AddApp(7201, "com.example.editor", "> ");
  auto rx = std::make_shared<StreamingDevice>(&devices_, &clock_, speech_.pcm());
  App& app = Start(rx);

  rx->Key(device::Button::kVoice, device::Action::kPress);
  ASSERT_TRUE(test::WaitUntil([&] { return app.Recording().Recording(); }, "the long press"));
  EXPECT_TRUE(devices_.Has("rx.start-stream"));
  EXPECT_FALSE(devices_.Has("rx.start-capture")) << "the batch capture is not used";
  const auto total = static_cast<std::int64_t>(speech_.pcm().size());
  // Held while all but the closing 300 ms are spoken.
  ASSERT_TRUE(tasks_.FastForwardUntil([&] { return rx->Fed() >= total - 9600; }, 20ms,
                                      "the speech played"));
  const std::size_t held = recogniser_.Requests().size();
  rx->Key(device::Button::kVoice, device::Action::kRelease);

  const std::string want = "> " + speech_.Text() + "。";
  EXPECT_TRUE(tasks_.FastForwardUntil([&] { return desktop_->FieldText(editor) == want; }, 20ms,
                                      "the recognised text in the field"))
      << desktop_->FieldText(editor);
  EXPECT_GE(held, 1u) << "windows while the key was held";
  for (const test::RecognitionRequest& r : recogniser_.Requests()) {
    EXPECT_EQ(r.status, 200);
    EXPECT_GE(r.start, 0) << "every request is a window of the stream";
  }
  // The streamed text can stand before the tail hold ends and the device is stopped.
  EXPECT_TRUE(tasks_.FastForwardUntil([&] { return devices_.Has("rx.stop-capture"); }, 20ms,
                                      "the device stop"));
  std::string summary;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        for (const std::string& line : logs.Lines()) {
          if (line.find("语音输入会话汇总") != std::string::npos) summary = line;
        }
        return !summary.empty();
      },
      "the session summary"));
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("calibrationChars=23 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("calibrationFailures=0 "), std::string::npos) << summary;
}

// The M key's long press translates: the recognised text goes to the companion bridge and the
// translation is typed into the application in front when the recording started. When another
// application came to the front meanwhile, nothing is typed anywhere and the translation is
// copied instead.
TEST_F(AppVoiceTest, TheTranslateKeyTypesTheBridgesTranslationIntoTheApplicationInFront) {
  for (const bool switched : {false, true}) {
    SCOPED_TRACE(switched ? "another application in front" : "the same application in front");
    std::vector<std::string> copied;
    std::mutex copied_mu;
    auto clipboard = SetClipboardTextHook.Replace([&](std::string_view text) {
      std::lock_guard lock(copied_mu);
      copied.emplace_back(text);
      return base::Error();
    });
    const std::int32_t editor = desktop_.AddApp(switched ? 7302 : 7301, "com.example.editor", "> ");
    std::int32_t browser = 0;
    test::ChatReply reply;
    reply.content_type = "application/json";
    reply.pieces = {R"({"choices":[{"message":{"content":"Good weather today"}}]})"};
    bridge_.QueueChatReply(reply);
    const std::size_t bridge_before = bridge_.Requests().size();
    const std::size_t recogniser_before = recogniser_.Requests().size();
    auto rx = BatchDevice();
    Start(rx);

    LongPress(*rx, device::Button::kM, [&] {
      if (switched) browser = desktop_.AddApp(7399, "com.example.browser", "search");
    });
    if (switched) {
      EXPECT_TRUE(tasks_.FastForwardUntil(
          [&] {
            std::lock_guard lock(copied_mu);
            return !copied.empty();
          },
          20ms, "the translation copied"));
      std::lock_guard lock(copied_mu);
      EXPECT_EQ(copied, std::vector<std::string>{"Good weather today"});
      EXPECT_EQ(desktop_->FieldText(browser), "search");
    } else {
      EXPECT_TRUE(tasks_.FastForwardUntil(
          [&] { return desktop_->FieldText(editor) == "> Good weather today"; }, 20ms,
          "the translation in the field"))
          << desktop_->FieldText(editor);
      std::lock_guard lock(copied_mu);
      EXPECT_TRUE(copied.empty());
    }
    EXPECT_EQ(recogniser_.Requests().size(), recogniser_before + 1);
    std::string chat;
    const std::vector<test::BridgeRecord> requests = bridge_.Requests();
    for (std::size_t i = bridge_before; i < requests.size(); ++i) {
      if (requests[i].target.find("/chat/completions") != std::string::npos)
        chat = requests[i].body;
    }
    EXPECT_NE(chat.find(speech_.Text()), std::string::npos) << chat;
    app_->Shutdown();
    app_.reset();
    if (switched) {
      EXPECT_EQ(desktop_->FieldText(editor), "> ");
    }
  }
}

// The AI key's long press is a spoken task: the recognised text is sent by the companion agent
// to the bridge.
TEST_F(AppVoiceTest, TheAgentKeySendsTheSpokenTaskToTheCompanion) {
  desktop_.AddApp(7401, "com.example.editor", "");
  test::ChatReply reply;
  reply.pieces = {test::SSEEventText(test::ContentChunk("on it")), test::SSEEventText("[DONE]")};
  bridge_.QueueChatReply(reply);
  auto discover = [this] {
    return std::vector<AgentInfo>{{"mavlin", "http", "", bridge_.ChatEndpoint(), bridge_.Token()}};
  };
  auto rx = BatchDevice();
  test::FakeCards cards;
  App& app = Start(rx, discover, &cards);
  ASSERT_EQ(app.GetDefaultAgent(), "mavlin");

  LongPress(*rx, device::Button::kAI);
  auto chat = [&] {
    for (const test::BridgeRecord& r : bridge_.Requests()) {
      if (r.target.find("/chat/completions") != std::string::npos) return r.body;
    }
    return std::string();
  };
  EXPECT_TRUE(
      tasks_.FastForwardUntil([&] { return !chat().empty(); }, 20ms, "the task at the bridge"));
  EXPECT_NE(chat().find(speech_.Text()), std::string::npos) << chat();
  EXPECT_EQ(recogniser_.Requests().size(), 1u);
  // The task's progress and its answer reach the cards.
  auto shown = [&](std::string_view text) {
    for (const test::CardCall& c : cards.Calls()) {
      if (c.text.find(text) != std::string::npos || c.card.body.find(text) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(
      tasks_.FastForwardUntil([&] { return shown("on it"); }, 20ms, "the answer on a card"));
  cards.Close();
  app_->Shutdown();
  app_.reset();
}

// A click of the voice key toggles continuous dictation: it runs until a second click or an
// Escape press on the desktop, and either way the words are typed.
TEST_F(AppVoiceTest, ContinuousDictationStopsOnASecondClickOrOnEscape) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "second click");
    const std::int32_t editor = desktop_.AddApp(escape ? 7502 : 7501, "com.example.editor", "> ");
    desktop_->SetKeyState(platform::kKeyCodeEscape, false);
    auto rx = BatchDevice();
    App& app = Start(rx);

    rx->Key(device::Button::kVoice, device::Action::kPress);
    rx->Key(device::Button::kVoice, device::Action::kRelease);
    ASSERT_TRUE(test::WaitUntil([&] { return app.Recording().Recording(); }, "the toggle"));
    // Still recording well past a long press.
    ASSERT_TRUE(tasks_.FastForwardBy(2s));
    EXPECT_TRUE(app.Recording().Recording());
    EXPECT_EQ(desktop_->FieldText(editor), "> ");

    if (escape) {
      desktop_->SetKeyState(platform::kKeyCodeEscape, true);
    } else {
      rx->Key(device::Button::kVoice, device::Action::kPress);
      rx->Key(device::Button::kVoice, device::Action::kRelease);
    }
    const std::string want = "> " + speech_.Text() + "。";
    EXPECT_TRUE(tasks_.FastForwardUntil([&] { return desktop_->FieldText(editor) == want; }, 20ms,
                                        "the recognised text in the field"))
        << desktop_->FieldText(editor);
    EXPECT_FALSE(app.Recording().Recording());
    app_->Shutdown();
    app_.reset();
  }
}

}  // namespace
}  // namespace korvalune::core
