#include "core/voice/voice_recording.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "core/fake_recording_collaborators.h"
#include "log/vlog.h"
#include "product/identity.h"
#include "stt/batch_clients.h"
#include "support/fake_clock.h"
#include "support/fake_recognizer.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/task_environment.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using Mode = VoiceRecordingMode;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// 16-bit little-endian samples of one value.
std::string Samples(std::int16_t value, std::size_t n) {
  std::string pcm;
  for (std::size_t i = 0; i < n; ++i) {
    pcm.push_back(static_cast<char>(value & 0xff));
    pcm.push_back(static_cast<char>((value >> 8) & 0xff));
  }
  return pcm;
}

// A capture device that returns the whole recording at the stop. The stop may be held open
// (the device has not answered yet) and may fail.
class FakeCapture : public device::PCMVoiceCaptureDevice {
 public:
  void CancelPCMVoiceCapture() override { cancels.fetch_add(1); }
  base::Error StartPCMVoiceCapture() override {
    starts.fetch_add(1);
    std::lock_guard lock(mu_);
    return start_error_ ? base::Error(*start_error_) : base::Error();
  }
  device::CapturedPCM StopPCMVoiceCapture() override {
    stops.fetch_add(1);
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (gate.valid()) test::WaitFor(gate, "the held capture stop to be answered");
    std::lock_guard lock(mu_);
    return {std::vector<std::uint8_t>(pcm_.begin(), pcm_.end()),
            stop_error_ ? base::Error(*stop_error_) : base::Error()};
  }
  bool SupportsPCMVoiceCapture() override { return true; }

  void SetPCM(std::string pcm) {
    std::lock_guard lock(mu_);
    pcm_ = std::move(pcm);
  }
  void FailStart(std::string text) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(text);
  }
  void FailStop(std::string text) {
    std::lock_guard lock(mu_);
    stop_error_ = std::move(text);
  }
  // The stop answers only once the promise is set.
  void HoldStop(std::shared_future<void> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }

  std::atomic<int> starts{0}, stops{0}, cancels{0};

 protected:
  std::mutex mu_;
  std::string pcm_;
  std::optional<std::string> start_error_, stop_error_;
  std::shared_future<void> gate_;
};

// A device that streams chunks to a handler while it captures.
class FakeStreamingCapture final : public FakeCapture,
                                   public device::PCMVoiceStreamingCaptureDevice {
 public:
  base::Error StartPCMVoiceCaptureWithHandler(device::PCMVoiceChunkHandler handler) override {
    starts.fetch_add(1);
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return start_error_ ? base::Error(*start_error_) : base::Error();
  }
  void Feed(std::string_view chunk) {
    device::PCMVoiceChunkHandler h;
    {
      std::lock_guard lock(mu_);
      pcm_.append(chunk);
      h = handler_;
    }
    if (h) h(Bytes(chunk));
  }

 private:
  device::PCMVoiceChunkHandler handler_;
};

// A loopback URL nobody listens on.
std::string ClosedPortURL() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return base::Sprintf("http://127.0.0.1:%d/v1/audio/transcriptions", ntohs(addr.sin_port));
}

class VoiceRecordingTest : public ::testing::Test {
 protected:
  struct Card {
    std::string op;  // "show", "actions", "dismiss", "dismiss:<owner>"
    notification::CardOption card;
  };

  VoiceRecordingTest() {
    log::SetLevel(log::Level::kDebug);
    env_.clock = &clock_;
    env_.copy = [] { return product::CopyWithName("en-US", "Korvalune"); };
    env_.transcription_preview = [this] { return preview_.load(); };
    card_calls_.Observe([this](const test::CardCall& c) {
      if (c.op == "async") AddCard("show", c.card);
      if (c.op == "blocking") AddCard("actions", c.card);
      if (c.op == "dismiss-active") AddCard("dismiss", {});
      if (c.op == "dismiss") AddCard("dismiss:" + c.owner, {});
      if (c.op == "level") {
        std::lock_guard lock(mu_);
        levels_.push_back(c.level);
      }
    });
    card_calls_.SetAnswer([this](const notification::CardOption& c) {
      std::function<std::string(const notification::CardOption&)> answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      return answer ? answer(c) : std::string();
    });
    env_.cards = &card_calls_;
    env_.is_connected = [this] { return connected_.load(); };
    env_.capture_device = [this] {
      std::lock_guard lock(mu_);
      return capture_;
    };
    env_.speech_client = [this] {
      std::lock_guard lock(mu_);
      return stt_;
    };
    env_.new_translation_action_id = [](std::string_view source) {
      return "korvalune:translation:" + std::string(source) + ":1";
    };
    env_.insert_dictation_text_delta = [this](std::string_view text) -> base::Error {
      Add("typed:" + std::string(text));
      return {};
    };
    env_.try_local_command = [this](std::string_view text,
                                    const std::optional<text::TextTarget>& target,
                                    const text::WriteGate&) {
      if (text.find("打开日历") == std::string_view::npos) return false;
      Add("local:" + std::string(text) +
          (target ? "@" + std::to_string(target->process_id) : std::string()));
      return true;
    };
    env_.send_to_agent = [this](std::string_view text) { Add("agent:" + std::string(text)); };
    env_.run_translation = [this](MavlinTranslationRequest req) {
      Add("translate:" + req.text + "@" + req.action_id);
    };
    env_.show_thinking_card = [this](std::string_view owner) {
      Add("thinking:" + std::string(owner));
      return true;
    };
    env_.clear_thinking_card = [this] { Add("clear-thinking"); };
    env_.sleep = [this](base::Duration d) {
      Add(base::Sprintf("sleep:%d",
                        std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    UseRecogniser(fake_.URL());
  }

  ~VoiceRecordingTest() override {
    recording_.reset();
    log::SetLevel(saved_level_);
  }

  VoiceRecording& Rec() {
    if (!recording_) recording_ = std::make_unique<VoiceRecording>(env_.All(), env_.Options());
    return *recording_;
  }
  void UseCapture(std::shared_ptr<FakeCapture> capture) {
    std::lock_guard lock(mu_);
    capture_ = std::move(capture);
  }
  void UseRecogniser(std::string url, base::Duration timeout = 5s) {
    std::lock_guard lock(mu_);
    stt_ = std::make_shared<stt::OpenAICompatibleSTT>(std::move(url), "k", "", "", timeout);
  }
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  void AddCard(std::string op, const notification::CardOption& c) {
    std::lock_guard lock(mu_);
    cards_.push_back({std::move(op), c});
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool HasEvent(const std::string& e) {
    auto all = Events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  std::vector<Card> Shown() {
    std::lock_guard lock(mu_);
    std::vector<Card> shown;
    for (const Card& c : cards_) {
      if (c.op == "show" || c.op == "actions") shown.push_back(c);
    }
    return shown;
  }
  std::optional<Card> LastShown() {
    auto shown = Shown();
    if (shown.empty()) return std::nullopt;
    return shown.back();
  }
  void Release(std::uint64_t session = 0) { Rec().StopVoiceRecordingAt({}, session); }

  const log::Level saved_level_ = log::CurrentLevel();
  test::ScopedProxyEnv proxy_env_;
  test::ScopedEnv no_ledger_{"KORVALUNE_QUALITY_LEDGER_DISABLED", "1"};
  test::LogCapture logs_;
  test::TaskEnvironment tasks_;
  test::FakeClock& clock_ = tasks_.Clock();
  const test::WordCodedSpeech speech_ = test::ChineseSpeech();
  test::FakeRecognizer fake_{speech_};
  std::atomic<bool> connected_{true};
  std::atomic<bool> preview_{false};
  std::mutex mu_;
  std::shared_ptr<device::PCMVoiceCaptureDevice> capture_;
  std::shared_ptr<stt::STT> stt_;
  std::vector<std::string> events_;
  std::vector<Card> cards_;
  std::vector<double> levels_;
  std::function<std::string(const notification::CardOption&)> answer_;
  // The recording's cards, seen as cards_ and levels_.
  test::FakeCards card_calls_{test::FakeCards::Blocking::kCloseAtOnce};
  test::FakeRecordingCollaborators env_;
  std::unique_ptr<VoiceRecording> recording_;  // last: its workers use everything above
};

// ---- Start checks ----------------------------------------------------------------------

// The checks run in their order; the first that fails ends the start with its log line and
// card, nothing is recorded, and the session number is not used up.
TEST_F(VoiceRecordingTest, TheFirstFailingStartCheckRefusesTheStart) {
  struct Case {
    const char* name;
    Mode mode;
    bool connected, bluetooth, text_input, cloud_id;
    std::string log;
    std::string card_title;  // "" when the check shows none here
  } cases[] = {
      {"no mouse", Mode::kDictation, false, false, false, false, "录音启动失败: 未连接鼠标",
       "Connect your Korvalune AI Mouse"},
      {"bluetooth", Mode::kAgent, true, false, false, false, "录音启动失败: 蓝牙权限未就绪", ""},
      {"accessibility", Mode::kDictation, true, true, false, false, "录音启动失败: 权限未就绪",
       "Cannot type into this window"},
      {"cloud id", Mode::kVoiceTranslation, true, true, true, false,
       "录音启动失败: 云端 STT 设备编号未就绪", ""},
      {"agent needs no text input", Mode::kAgent, true, true, false, false,
       "录音启动失败: 云端 STT 设备编号未就绪", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    test::FakeRecordingCollaborators env = env_;
    connected_ = c.connected;
    env.report_disconnected = [&] { calls.push_back("tray:disconnected"); };
    env.bluetooth_voice_permission_ready = [&] { return c.bluetooth; };
    env.text_input_permission_ready = [&] { return c.text_input; };
    env.open_accessibility_guide = [&] { calls.push_back("guide"); };
    env.cloud_device_id_ready = [&](std::string_view source, Mode) {
      calls.push_back("cloud:" + std::string(source));
      return c.cloud_id;
    };
    auto capture = std::make_shared<FakeCapture>();
    UseCapture(capture);
    {
      std::lock_guard lock(mu_);
      cards_.clear();
    }
    VoiceRecording rec(env.All(), env.Options());
    EXPECT_FALSE(rec.StartVoiceRecordingWithTiming(c.mode, {}));
    EXPECT_TRUE(logs_.Contains(c.log));
    EXPECT_FALSE(rec.Recording());
    EXPECT_EQ(capture->starts.load(), 0);
    // The managed edition leads to the Accessibility guide without the card.
    const bool guide_only = std::string_view(c.name) == "accessibility" &&
                            product::CurrentProduct() == product::kEditionManaged;
    if (guide_only) {
      EXPECT_FALSE(LastShown());
    } else if (!c.card_title.empty()) {
      ASSERT_TRUE(LastShown());
      EXPECT_EQ(LastShown()->card.title, c.card_title);
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray:disconnected"), c.connected ? 0 : 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "guide"),
              c.mode != Mode::kAgent && c.bluetooth && !c.text_input ? 1 : 0);
    if (c.mode == Mode::kVoiceTranslation) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "cloud:voice_translate"), calls.end());
    }
    // Once every check passes, the first session is number 1.
    connected_ = true;
    env.bluetooth_voice_permission_ready = nullptr;
    env.text_input_permission_ready = nullptr;
    env.cloud_device_id_ready = nullptr;
    VoiceRecording again(env.All(), env.Options());
    ASSERT_TRUE(again.StartVoiceRecordingWithTiming(c.mode, {}));
    EXPECT_EQ(again.CurrentVoiceRecordingSession(), std::make_pair(std::uint64_t{1}, true));
    EXPECT_TRUE(again.CancelVoiceRecording());
  }
}

// A second press while recording is refused at debug level; a press while the previous stop
// still waits for the device is refused with its warning, even though no recording runs; the
// session number grows by one at every start, cancels included.
TEST_F(VoiceRecordingTest, StartsAreRefusedWhileRecordingOrWhileTheDeviceHasNotAnsweredTheStop) {
  auto capture = std::make_shared<FakeCapture>();
  UseCapture(capture);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  EXPECT_FALSE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  EXPECT_TRUE(logs_.Contains("录音已在进行中，忽略重复按下"));
  EXPECT_FALSE(Rec().StartVoiceRecordingWithTiming(Mode::kDictation, {}));
  EXPECT_TRUE(logs_.Contains("已有录音正在进行，忽略新的录音请求"));
  EXPECT_TRUE(Rec().CancelVoiceRecording());
  EXPECT_EQ(capture->cancels.load(), 1);

  std::promise<void> answer;
  capture->HoldStop(answer.get_future().share());
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  EXPECT_EQ(Rec().CurrentVoiceRecordingSession().first, 2u);
  Release();
  ASSERT_TRUE(test::WaitUntil([&] { return capture->stops.load() == 1; }, "the device stop"));
  EXPECT_TRUE(Rec().VoiceStopInFlight());
  EXPECT_FALSE(Rec().StartVoiceRecordingWithTiming(Mode::kDictation, {}));
  EXPECT_TRUE(logs_.Contains("录音启动被拒绝: 上一轮停止仍在等待设备回执"));
  answer.set_value();
  ASSERT_TRUE(test::WaitUntil([&] { return !Rec().VoiceStopInFlight(); }, "the device's answer"));
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kDictation, {}));
  EXPECT_EQ(Rec().CurrentVoiceRecordingSession(), std::make_pair(std::uint64_t{3}, true));
}

// The device's answer ends the stop before the recording goes on with it: once its text is
// recognised (and its card may show), a new press is never refused as "still stopping".
TEST_F(VoiceRecordingTest, TheStopHasEndedBeforeTheRecordingIsRecognised) {
  auto capture = std::make_shared<FakeCapture>();
  capture->SetPCM(speech_.pcm());
  UseCapture(capture);
  auto seen = std::make_shared<std::promise<bool>>();
  env_.speech_client = [this, seen] {
    struct Sees : stt::STT {
      Sees(VoiceRecording& rec, std::shared_ptr<std::promise<bool>> seen)
          : rec(rec), seen(std::move(seen)) {}
      base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
        if (!asked.exchange(true)) seen->set_value(rec.VoiceStopInFlight());
        return std::string("first");
      }
      VoiceRecording& rec;
      std::shared_ptr<std::promise<bool>> seen;
      std::atomic<bool> asked{false};
    };
    return std::make_shared<Sees>(Rec(), seen);
  };
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  std::future<bool> stop_in_flight = seen->get_future();
  ASSERT_TRUE(test::WaitFor(stop_in_flight, "the recording's recognition"));
  EXPECT_FALSE(stop_in_flight.get());
  Rec().WaitIdle();
}

// Only a start that passes its refusal checks hands earlier dictations off: a refused press
// leaves a dictation still finishing alone. The hand-off runs outside the recording lock (it
// waits for writes in flight), so a start that is no longer allowed once it is back is refused.
TEST_F(VoiceRecordingTest, OnlyAStartThatPassesItsChecksHandsEarlierDictationsOff) {
  enum class Before { kNothing, kNoMouse, kRecording, kStopWaitsForTheDevice, kStartDuringHandoff };
  struct Case {
    const char* name;
    Before before;
    bool start;    // the dictation starts
    int handoffs;  // times earlier dictations were handed off
  };
  const Case cases[] = {
      {"a free start", Before::kNothing, true, 1},
      {"no mouse", Before::kNoMouse, false, 0},
      {"a recording runs", Before::kRecording, false, 0},
      {"the stop still waits for the device", Before::kStopWaitsForTheDevice, false, 0},
      // The other start hands off too, then wins; this one is refused once back in the lock.
      {"another start wins during the hand-off", Before::kStartDuringHandoff, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<FakeCapture>();
    UseCapture(capture);
    connected_ = true;
    std::promise<void> answer;
    capture->HoldStop(answer.get_future().share());
    test::FakeRecordingCollaborators env = env_;
    std::atomic<int> handoffs{0};
    std::atomic<bool> race = false;
    VoiceRecording* rec_ptr = nullptr;
    env.hand_off_earlier_dictations = [&] {
      handoffs.fetch_add(1);
      if (race.exchange(false)) {
        EXPECT_TRUE(rec_ptr->StartVoiceRecordingWithTiming(Mode::kAgent, {}));
      }
    };
    {
      VoiceRecording rec(env.All(), env.Options());
      rec_ptr = &rec;
      switch (c.before) {
        case Before::kNoMouse:
          connected_ = false;
          break;
        case Before::kRecording:
          ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(Mode::kAgent, {}));
          break;
        case Before::kStopWaitsForTheDevice:
          ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(Mode::kAgent, {}));
          rec.StopVoiceRecordingAt({}, 0);
          ASSERT_TRUE(test::WaitUntil([&] { return capture->stops.load() == 1; }, "the stop"));
          break;
        case Before::kStartDuringHandoff:
          race = true;
          break;
        case Before::kNothing:
          break;
      }
      const int before = handoffs.load();
      EXPECT_EQ(rec.StartVoiceRecordingWithTiming(Mode::kDictation, {}), c.start);
      EXPECT_EQ(handoffs.load() - before, c.handoffs);
      if (c.before == Before::kStopWaitsForTheDevice) {
        EXPECT_TRUE(logs_.Contains("录音启动被拒绝: 上一轮停止仍在等待设备回执"));
      }
      answer.set_value();
      rec.CancelVoiceRecording();
    }
  }
}

// ---- First audio -----------------------------------------------------------------------

TEST_F(VoiceRecordingTest, AStreamingDeviceShowsTheRecordingCardWithTheFirstAudio) {
  auto capture = std::make_shared<FakeStreamingCapture>();
  UseCapture(capture);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  EXPECT_FALSE(LastShown());
  capture->Feed("");  // an empty chunk is no audio
  capture->Feed(Samples(3000, 320));
  ASSERT_TRUE(test::WaitUntil([&] { return LastShown().has_value(); }, "the recording card"));
  const notification::CardOption card = LastShown()->card;
  EXPECT_EQ(card.title, "Recording");
  EXPECT_EQ(card.owner, kRecordingAgentOwner);
  EXPECT_EQ(card.complete_owner, kPrepareAgentOwner);
  EXPECT_TRUE(card.level_meter);
  // The watch has ended: its time-out later does nothing.
  ASSERT_TRUE(tasks_.FastForwardBy(2s));
  EXPECT_TRUE(Rec().Recording());
  EXPECT_EQ(Shown().size(), 1u);
  // The chunk's level reached the card; once the recording is over, none does.
  auto levels = [&] {
    std::lock_guard lock(mu_);
    return levels_;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return !levels().empty(); }, "the first level"));
  EXPECT_NEAR(levels()[0], 0.73, 0.01);
  EXPECT_TRUE(Rec().CancelVoiceRecording());
  const std::size_t pushed = levels().size();
  ASSERT_TRUE(tasks_.FastForwardBy(1s));
  capture->Feed(Samples(3000, 320));
  EXPECT_EQ(levels().size(), pushed);
}

// The microphone starts before the press's target is captured, in every mode: an application
// whose accessibility answers slowly never holds back the first words. The summary tells what
// the capture cost.
TEST_F(VoiceRecordingTest, TheMicrophoneStartsBeforeTheTargetIsCaptured) {
  auto capture = std::make_shared<FakeStreamingCapture>();
  UseCapture(capture);
  std::vector<std::string> seen;
  const auto at_capture = [&](const char* what) {
    seen.push_back(std::string(what) + (capture->starts.load() == 1 ? ":after" : ":before"));
  };
  env_.capture_press_target = [&]() -> std::optional<text::TextTarget> {
    at_capture("dictation");
    return std::nullopt;
  };
  env_.capture_command_target = [&]() -> std::optional<text::TextTarget> {
    at_capture("command");
    return std::nullopt;
  };
  env_.begin_translation_delivery = [&] {
    at_capture("translation");
    return VoiceTranslationDeliveryContext{};
  };
  for (const Mode mode : {Mode::kDictation, Mode::kAgent, Mode::kVoiceTranslation}) {
    capture->starts = 0;
    VoiceRecording rec(env_.All(), env_.Options());
    ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(mode, {}));
    EXPECT_TRUE(rec.CancelVoiceRecording());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"dictation:after", "command:after",
                                            "translation:after"}));
}

TEST_F(VoiceRecordingTest, NoAudioWithinASecondCancelsTheRecordingWithACard) {
  auto capture = std::make_shared<FakeStreamingCapture>();
  UseCapture(capture);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_TRUE(tasks_.FastForwardBy(999ms));
  EXPECT_TRUE(Rec().Recording());
  ASSERT_TRUE(tasks_.FastForwardBy(1ms));
  ASSERT_TRUE(test::WaitUntil([&] { return !Rec().Recording(); }, "the time-out's cancel"));
  // The warning is the time-out's last step.
  ASSERT_TRUE(test::WaitUntil([&] { return logs_.Contains("录音无音频超时，已取消"); }));
  ASSERT_TRUE(LastShown());
  EXPECT_EQ(LastShown()->card.title, "Mouse audio unavailable");
  EXPECT_EQ(LastShown()->card.complete_owner, kRecordingAgentOwner);
  EXPECT_EQ(capture->cancels.load(), 1);
  EXPECT_EQ(capture->stops.load(), 0);
}

TEST_F(VoiceRecordingTest, AReleaseBeforeTheFirstAudioCancelsSilently) {
  auto capture = std::make_shared<FakeStreamingCapture>();
  UseCapture(capture);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  EXPECT_FALSE(Rec().Recording());
  EXPECT_FALSE(Rec().VoiceStopInFlight());
  EXPECT_EQ(capture->cancels.load(), 1);
  Rec().WaitIdle();
  EXPECT_EQ(capture->stops.load(), 0);
  EXPECT_TRUE(Shown().empty());
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(logs_.Contains("录音在首个 PCM 前结束，静默取消"));
  ASSERT_TRUE(tasks_.FastForwardBy(2s));  // the watch has ended with the recording
  EXPECT_TRUE(Shown().empty());
}

// ---- Stop, cancel and the device -------------------------------------------------------

// A stale stop or cancel (a late time-out, a key's release) names the session it meant and
// never touches a newer recording.
TEST_F(VoiceRecordingTest, StopAndCancelOfAnOlderSessionLeaveTheNewerRecordingAlone) {
  auto capture = std::make_shared<FakeCapture>();
  UseCapture(capture);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  ASSERT_TRUE(Rec().CancelVoiceRecording(1));
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  EXPECT_FALSE(Rec().CancelVoiceRecording(1));
  Release(1);
  EXPECT_EQ(Rec().CurrentVoiceRecordingSession(), std::make_pair(std::uint64_t{2}, true));
  EXPECT_EQ(capture->cancels.load(), 1);
  Release(2);
  EXPECT_FALSE(Rec().Recording());
}

// The device changes while a recording runs: its stop and its cancel still go to the device
// it records on.
TEST_F(VoiceRecordingTest, StopAndCancelGoToTheDeviceTheRecordingStartedOn) {
  auto first = std::make_shared<FakeCapture>();
  auto second = std::make_shared<FakeCapture>();
  first->SetPCM(speech_.pcm());
  UseCapture(first);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  UseCapture(second);
  EXPECT_TRUE(Rec().CancelVoiceRecording());  // the device session's reset on a lost device
  EXPECT_EQ(first->cancels.load(), 1);
  EXPECT_EQ(second->cancels.load(), 0);

  UseCapture(first);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  UseCapture(second);
  Release();
  Rec().WaitIdle();
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_EQ(second->stops.load(), 0);
  EXPECT_TRUE(HasEvent("agent:" + speech_.Text() + "。"));
}

// A device switch stops the wait for the old device's answer, and a recording on the new device
// is stopped in turn. When the old device answers at last, the new device's stop still holds
// new recordings back until the new device answers.
TEST_F(VoiceRecordingTest, AnOldDevicesLateAnswerLeavesTheNewerStopWaiting) {
  auto old_device = std::make_shared<FakeCapture>();
  auto new_device = std::make_shared<FakeCapture>();
  std::promise<void> old_answer, new_answer;
  old_device->HoldStop(old_answer.get_future().share());
  new_device->HoldStop(new_answer.get_future().share());
  UseCapture(old_device);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  ASSERT_TRUE(test::WaitUntil([&] { return old_device->stops.load() == 1; }, "the old stop"));
  ASSERT_TRUE(Rec().VoiceStopInFlight());
  Rec().ResetForDeviceSwitch("切换到新设备");
  EXPECT_FALSE(Rec().VoiceStopInFlight());

  UseCapture(new_device);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  ASSERT_TRUE(test::WaitUntil([&] { return new_device->stops.load() == 1; }, "the new stop"));
  ASSERT_TRUE(Rec().VoiceStopInFlight());

  // The old device's stop is over once nothing holds the old device any more: its stop worker
  // and its finaliser have both ended.
  std::weak_ptr<FakeCapture> old_gone = old_device;
  old_device.reset();
  old_answer.set_value();
  ASSERT_TRUE(test::WaitUntil([&] { return old_gone.expired(); }, "the old stop's end"));
  EXPECT_TRUE(Rec().VoiceStopInFlight());
  EXPECT_FALSE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));

  new_answer.set_value();
  ASSERT_TRUE(test::WaitUntil([&] { return !Rec().VoiceStopInFlight(); }, "the new answer"));
  EXPECT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
}

// Presses and releases race from several threads: every stop ends in exactly one device stop,
// the stop-in-flight flag always clears, and session numbers are never reused.
TEST_F(VoiceRecordingTest, PressesRacingAStopNeverLoseOrDoubleAStop) {
  auto capture = std::make_shared<FakeCapture>();
  UseCapture(capture);
  env_.speech_client = [] { return std::shared_ptr<stt::STT>(); };
  VoiceRecording& rec = Rec();
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (rec.StartVoiceRecordingWithTiming(Mode::kAgent, {})) started.fetch_add(1);
        rec.StopVoiceRecordingAt({}, rec.CurrentVoiceRecordingSession().first);
      }
    });
  }
  for (auto& t : threads) t.join();
  Release();
  Rec().WaitIdle();
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(capture->stops.load(), started.load());
  EXPECT_EQ(Rec().CurrentVoiceRecordingSession().first, static_cast<std::uint64_t>(started.load()));
  EXPECT_FALSE(Rec().VoiceStopInFlight());
  EXPECT_EQ(capture->cancels.load(), 0);
}

// No device capture ran: the stop shows the mouse-audio card when a processing card counts as
// shown; a device that answers with no audio shows the finaliser's card.
TEST_F(VoiceRecordingTest, ARecordingWithoutAudioEndsWithTheMouseAudioCard) {
  struct Case {
    const char* name;
    bool device;
    std::string start_error;
    std::string body;
    std::string stop_error = "";
  } cases[] = {
      {"no device", false, "", "未收到命令蓝牙鼠标音频"},
      {"capture failed to start", true, "link lost", "未收到命令蓝牙鼠标音频"},
      {"device returned nothing", true, "", "未收到鼠标蓝牙麦克风音频"},
      {"device stop failed", true, "", "未收到鼠标蓝牙麦克风音频", "stop command timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<FakeCapture>();
    if (!c.start_error.empty()) capture->FailStart(c.start_error);
    if (!c.stop_error.empty()) capture->FailStop(c.stop_error);
    UseCapture(c.device ? capture : nullptr);
    {
      std::lock_guard lock(mu_);
      cards_.clear();
    }
    VoiceRecording rec(env_.All(), env_.Options());
    ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(Mode::kAgent, {}));
    rec.StopVoiceRecordingAt({});
    rec.WaitIdle();
    ASSERT_TRUE(LastShown());
    EXPECT_EQ(LastShown()->card.title, "Mouse audio unavailable");
    EXPECT_EQ(LastShown()->card.body, c.body);
    EXPECT_EQ(LastShown()->card.owner, kRecordingAgentOwner);
    EXPECT_FALSE(rec.VoiceStopInFlight());
  }
  EXPECT_TRUE(logs_.Contains("停止鼠标 PCM 麦克风失败"));
  EXPECT_TRUE(fake_.Requests().empty());
}

// ---- Level meter -----------------------------------------------------------------------

TEST(VoiceLevelTest, LevelsFollowTheSignalInDecibels) {
  struct Case {
    std::string pcm;
    double want;
  } cases[] = {
      {"", 0},
      {std::string(1, '\x7f'), 0},  // less than one sample
      {Samples(0, 160), 0},
      {Samples(103, 160), 0},     // -50 dBFS
      {Samples(1036, 160), 0.5},  // -30 dBFS
      {Samples(10362, 160), 1},   // -10 dBFS
      {Samples(32767, 160), 1},
      {Samples(-32768, 160), 1},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(VoiceLevelFromRMS(PCMChunkRMS(c.pcm)), c.want, 0.01) << c.pcm.size();
  }
}

// Chunks every 10 ms: the first level goes out at once, then one per 50 ms carrying the
// highest level since the previous push, delivered by one worker at a time.
TEST(VoiceLevelTest, TheMeterPushesTheWindowPeakAtMostEvery50Milliseconds) {
  test::TaskEnvironment env;
  test::FakeClock& clock = env.Clock();
  std::vector<double> pushed;
  std::vector<std::function<void()>> spawned;
  auto meter = std::make_shared<VoiceLevelMeter>(VoiceLevelMeter::Options{
      .push = [&](double level) { pushed.push_back(level); },
      .clock = &clock,
      .spawn = [&](std::function<void()> fn) { spawned.push_back(std::move(fn)); }});
  auto run = [&] {
    auto jobs = std::exchange(spawned, {});
    for (auto& job : jobs) job();
  };
  const std::int16_t loud = 10362, mid = 1036;
  meter->AddPCM(Samples(mid, 160));  // t = 0
  ASSERT_EQ(spawned.size(), 1u);
  meter->AddPCM(Samples(loud, 160));  // still delivering: no second worker
  EXPECT_EQ(spawned.size(), 1u);
  run();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_NEAR(pushed[0], 0.5, 0.01);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(env.FastForwardBy(10ms));
    meter->AddPCM(Samples(i == 2 ? loud : 0, 160));
    run();
  }
  // Pushes at 50 ms (the peak of 0..50 ms, which holds the loud chunk of 0 ms and 20 ms) and
  // at 100 ms (silence).
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_NEAR(pushed[1], 1, 0.01);
  EXPECT_EQ(pushed[2], 0);
}

// ---- Failure texts ---------------------------------------------------------------------

TEST(SpeechFailureTextTest, ReasonsFollowTheTracesFailureClasses) {
  const std::string timeout = "云端语音识别服务请求超时，请检查网络后重试。";
  const std::string network = "无法连接云端语音识别服务，请检查网络后重试。";
  struct Case {
    base::Error err;
    std::string reason;
    bool no_speech;
  } cases[] = {
      {base::Error(), "", false},
      {base::Error("read tcp: i/o timeout"), timeout, false},
      {base::Error("Operation timed out after 30001 milliseconds with 0 bytes received"), timeout,
       false},
      {base::Error("Timeout was reached"), timeout, false},
      {base::ErrDeadlineExceeded(), timeout, false},
      {base::Error("Couldn't connect to server"), network, false},
      {base::Error("Could not resolve host: stt.example"), network, false},
      {base::Error("dial tcp: connection refused"), network, false},
      {base::Error("lookup stt.example: no such host"), network, false},
      {base::Error("connect: network is unreachable"), network, false},
      {base::Error("转写请求失败: 错误 503"), "", false},
      {base::Error("code=40270002 VAD silent"), "", true},
      {base::Error("vad silent"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(SpeechFailureReason(c.err), c.reason);
    EXPECT_EQ(IsNoSpeechRecognitionError(c.err), c.no_speech);
  }
  EXPECT_EQ(SpeechFailureBodyForError("  Check.  ", base::Error("i/o timeout")),
            "Check.\n原因：" + timeout);
  EXPECT_EQ(SpeechFailureBodyForError(" ", base::Error("503")), "语音识别未完成，请稍后重试。");
}

// ---- Finalisation and routing ----------------------------------------------------------

// Press, hold and release on a device that returns the whole recording: one recognition of
// the recording on the local recogniser, then the text's route by mode and the result.
TEST_F(VoiceRecordingTest, TheRecognisedTextTakesTheRouteOfItsMode) {
  const std::string heard = speech_.Text() + "。";
  const std::string translation_owner = "korvalune:translation:voice:1";
  struct Case {
    const char* name;
    Mode mode;
    std::string pcm;                          // what the device returns
    std::function<std::string()> recogniser;  // a URL; empty: the local fake
    test::RecognitionFault fault{};
    std::vector<std::string> want_events;  // in this order, among the events
    std::string card_title;                // the last card, "" for none checked
    std::string card_body;
  };
  const std::string silence = Samples(1, 16000);
  std::vector<Case> cases = {
      {"dictation is typed after the tail hold and the pause",
       Mode::kDictation,
       speech_.pcm(),
       {},
       {},
       {"sleep:300", "sleep:80", "typed:" + heard},
       "",
       ""},
      {"agent",
       Mode::kAgent,
       speech_.pcm(),
       {},
       {},
       {"thinking:" + std::string(kRecordingAgentOwner), "agent:" + heard},
       "",
       ""},
      {"translation",
       Mode::kVoiceTranslation,
       speech_.pcm(),
       {},
       {},
       {"translate:" + heard + "@" + translation_owner},
       "语音翻译",
       "正在发送给 Mavlin 翻译..."},
      {"no speech", Mode::kAgent, silence, {}, {}, {"clear-thinking"}, "Could not hear speech", ""},
      {"service error",
       Mode::kAgent,
       speech_.pcm(),
       {},
       {.status = 502},
       {"clear-thinking"},
       "Speech recognition was not completed",
       "Check your network and try again. If this keeps happening, export feedback logs and "
       "contact support."},
      {"connection refused",
       Mode::kDictation,
       speech_.pcm(),
       ClosedPortURL,
       {},
       {},
       "Speech recognition was not completed",
       "Check your network and try again. If this keeps happening, export feedback logs and "
       "contact support.\n原因：无法连接云端语音识别服务，请检查网络后重试。"},
      {"time-out",
       Mode::kDictation,
       speech_.pcm(),
       {},
       {.latency = 2s},
       {},
       "Speech recognition was not completed",
       "Check your network and try again. If this keeps happening, export feedback logs and "
       "contact support.\n原因：云端语音识别服务请求超时，请检查网络后重试。"},
  };
  cases.push_back(
      {"a spoken local command", Mode::kAgent, speech_.pcm(), {}, {}, {"local:打开日历"}, "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      events_.clear();
      cards_.clear();
    }
    fake_.SetFaults([&c](const test::RecognitionRequest&) { return c.fault; });
    // A short limit only where the recogniser is meant to be too slow: an answer that comes
    // at once may still be late on a loaded machine.
    UseRecogniser(c.recogniser ? c.recogniser() : fake_.URL(),
                  c.fault.latency > base::Duration::zero() ? 500ms : test::kWaitBound);
    test::FakeRecordingCollaborators env = env_;
    if (std::string(c.name) == "a spoken local command") {
      env.speech_client = [] {
        struct Says : stt::STT {
          base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
            return std::string("打开日历");
          }
        };
        return std::make_shared<Says>();
      };
    }
    auto capture = std::make_shared<FakeCapture>();
    capture->SetPCM(c.pcm);
    UseCapture(capture);
    const std::size_t before = fake_.Requests().size();
    VoiceRecording rec(env.All(), env.Options());
    ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(c.mode, {}));
    rec.StopVoiceRecordingAt({});
    rec.WaitIdle();
    const auto events = Events();
    auto at = events.begin();
    for (const std::string& want : c.want_events) {
      at = std::find(at, events.end(), want);
      ASSERT_NE(at, events.end()) << want;
    }
    for (const std::string& e : events) {
      EXPECT_TRUE(e.rfind("agent:", 0) != 0 || c.mode == Mode::kAgent) << e;
      EXPECT_TRUE(e.rfind("typed:", 0) != 0 || c.mode == Mode::kDictation) << e;
    }
    if (!c.card_title.empty()) {
      ASSERT_TRUE(LastShown());
      EXPECT_EQ(LastShown()->card.title, c.card_title);
      if (!c.card_body.empty()) {
        EXPECT_EQ(LastShown()->card.body, c.card_body);
      }
    }
    if (!c.recogniser && std::string(c.name) != "a spoken local command") {
      const auto requests = fake_.Requests();
      ASSERT_EQ(requests.size(), before + 1);  // one request, no retry
      EXPECT_EQ(requests.back().pcm_bytes, static_cast<std::int64_t>(c.pcm.size()));
    }
    EXPECT_FALSE(rec.VoiceStopInFlight());
  }
}

// A spoken task's text command types into the target of the AI key's press through the gate
// noted then, and the user's input into that target is watched from the press until the
// command has run: the user's key there meanwhile refuses the command's typing.
TEST_F(VoiceRecordingTest, ASpokenCommandsTargetIsWatchedFromThePress) {
  for (const bool user_types : {false, true}) {
    SCOPED_TRACE(user_types ? "the user types into the target meanwhile" : "nothing moves");
    test::FakeRecordingCollaborators env = env_;
    core::text::TextTarget pressed;
    pressed.platform = "darwin";
    pressed.process_id = 4242;
    pressed.process_creation_time = 1;
    env.capture_command_target = [&] { return std::optional(pressed); };
    std::optional<bool> refused;
    env.try_local_command = [&](std::string_view, const std::optional<core::TextTarget>& target,
                                const core::text::WriteGate& gate) {
      EXPECT_EQ(target, std::optional(pressed));
      refused = gate.HandedOff();
      return true;
    };
    fake_.SetFaults([&](const test::RecognitionRequest&) {
      EXPECT_EQ(env.input_watches_running(), 1);
      EXPECT_EQ(env.watched_pid(), 4242);
      if (user_types) env.HandOff(false);
      return test::RecognitionFault{};
    });
    auto capture = std::make_shared<FakeCapture>();
    capture->SetPCM(speech_.pcm());
    UseCapture(capture);
    {
      VoiceRecording rec(env.All(), env.Options());
      ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(Mode::kAgent, {}));
      rec.StopVoiceRecordingAt({});
      rec.WaitIdle();
    }
    fake_.SetFaults({});
    EXPECT_EQ(refused, std::optional(user_types));
    EXPECT_EQ(env.input_watches_running(), 0) << "the watch outlived the command";
  }
}

// A dictation recognised in one piece is written through the gate noted at its release, and its
// input is watched until then: taken over meanwhile (the user's own key or click in the target,
// a newer recording whose text it would land in), its text goes once to the clipboard, with the
// cause in the summary, and nothing is typed.
TEST_F(VoiceRecordingTest, ATextRecognisedInOnePieceTakenOverMeanwhileGoesToTheClipboard) {
  const std::string heard = speech_.Text() + "。";
  struct Case {
    const char* name;
    std::optional<bool> hand_off;  // while recognising: a newer recording (true) or the user
    std::string status;
  };
  const Case cases[] = {
      {"nothing moves", std::nullopt, "status=success"},
      {"the user types into the target", false, "fallbackReason=user_input "},
      {"a newer recording starts", true, "fallbackReason=new_recording "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    const std::size_t logged = logs_.Lines().size();
    test::FakeRecordingCollaborators env = env_;
    env.show_copy_fallback = [this](std::string_view text) { Add("copied:" + std::string(text)); };
    fake_.SetFaults([&](const test::RecognitionRequest&) {
      // The request is under way: the release is past and nothing is written yet.
      EXPECT_EQ(env.input_watches_running(), 1);
      if (c.hand_off) env.HandOff(*c.hand_off);
      return test::RecognitionFault{};
    });
    auto capture = std::make_shared<FakeCapture>();
    capture->SetPCM(speech_.pcm());
    UseCapture(capture);
    const int watches = env.input_watches();
    {
      VoiceRecording rec(env.All(), env.Options());
      ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(Mode::kDictation, {}));
      rec.StopVoiceRecordingAt({});
      rec.WaitIdle();
    }
    fake_.SetFaults({});
    EXPECT_EQ(env.input_watches(), watches + 1);
    EXPECT_EQ(env.input_watches_running(), 0) << "the watch outlived the write";
    EXPECT_EQ(HasEvent("typed:" + heard), !c.hand_off);
    EXPECT_EQ(HasEvent("copied:" + heard), c.hand_off.has_value());
    std::string summary;
    const std::vector<std::string> lines = logs_.Lines();
    for (std::size_t i = logged; i < lines.size(); ++i) {
      if (lines[i].find("语音输入会话汇总") != std::string::npos) summary = lines[i];
    }
    EXPECT_NE(summary.find(c.status), std::string::npos) << summary;
    if (c.hand_off) {
      EXPECT_NE(summary.find("status=copy_fallback"), std::string::npos) << summary;
    }
  }
}

// A spoken task's local command types where the user was when the key went down: the target
// is captured once, at the start, and every look for a command carries it, the route's and,
// with the preview on, the Return action's on the waiting transcript, although another
// application is in front by then.
TEST_F(VoiceRecordingTest, ASpokenTasksCommandCarriesTheTargetOfItsPress) {
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "confirmed by Return" : "routed at once");
    preview_ = preview;
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    std::atomic<std::uint32_t> front{7};
    std::atomic<int> captures{0};
    env_.capture_command_target = [&]() -> std::optional<text::TextTarget> {
      ++captures;
      text::TextTarget t;
      t.platform = "darwin";
      t.process_id = front.load();
      t.process_creation_time = 1;
      return t;
    };
    env_.try_local_command = [this](std::string_view text,
                                    const std::optional<text::TextTarget>& target,
                                    const text::WriteGate&) {
      Add("command?" + std::string(text) + "@" +
          (target ? std::to_string(target->process_id) : std::string("none")));
      return false;
    };
    std::promise<void> card_open;
    std::promise<std::string> answer;
    auto answered = answer.get_future().share();
    answer_ = [&](const notification::CardOption&) {
      card_open.set_value();
      return answered.get();
    };
    auto capture = std::make_shared<FakeCapture>();
    capture->SetPCM(speech_.pcm());
    UseCapture(capture);
    VoiceRecording rec(env_.All(), env_.Options());
    ASSERT_TRUE(rec.StartVoiceRecordingWithTiming(Mode::kAgent, {}));
    front = 8;  // another application comes to the front after the press
    rec.StopVoiceRecordingAt({});
    const std::string heard = speech_.Text() + "。";
    if (preview) {
      ASSERT_TRUE(test::WaitFor(card_open.get_future(), "the confirmation card"));
      EXPECT_TRUE(rec.HandleConfirm());
    }
    answer.set_value("");
    rec.WaitIdle();
    std::vector<std::string> want = {"command?" + heard + "@7"};
    if (preview) want.push_back("command?" + heard + "@7");
    want.push_back("agent:" + heard);
    std::vector<std::string> got;
    for (const std::string& e : Events()) {
      if (e.starts_with("command?") || e.starts_with("agent:")) got.push_back(e);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(captures.load(), 1);
  }
}

// A crash while routing is logged under the recognition's name; the next recording works.
TEST_F(VoiceRecordingTest, ACrashWhileRoutingIsContained) {
  auto capture = std::make_shared<FakeCapture>();
  capture->SetPCM(speech_.pcm());
  UseCapture(capture);
  env_.send_to_agent = [](std::string_view) { throw std::runtime_error("agent exploded"); };
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  Rec().WaitIdle();
  EXPECT_TRUE(logs_.Contains("processVoice 发生 panic"));
  EXPECT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
}

// ---- Confirmation ----------------------------------------------------------------------

// With the preview on, the transcript waits on a card with Send and Cancel. A Send click and
// the Return action racing for it send it once.
TEST_F(VoiceRecordingTest, SendAndReturnRacingForOneTranscriptSendItOnce) {
  preview_ = true;
  auto capture = std::make_shared<FakeCapture>();
  capture->SetPCM(speech_.pcm());
  UseCapture(capture);
  std::promise<void> card_open;
  std::promise<std::string> click;
  auto clicked = click.get_future().share();
  answer_ = [&](const notification::CardOption&) {
    card_open.set_value();
    return clicked.get();
  };
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  ASSERT_TRUE(test::WaitFor(card_open.get_future(), "the confirmation card"));
  const std::string heard = speech_.Text() + "。";
  EXPECT_EQ(Rec().PendingText(), heard);
  const notification::CardOption card = LastShown()->card;
  EXPECT_EQ(card.title, "Transcription");
  ASSERT_EQ(card.actions.size(), 2u);
  EXPECT_EQ(card.actions[0].id, "send");

  EXPECT_TRUE(Rec().HandleConfirm());  // Return
  click.set_value("send");             // then the click
  Rec().WaitIdle();
  const auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent:" + heard), 1);
  EXPECT_FALSE(Rec().HandleConfirm());
  std::lock_guard lock(mu_);
  EXPECT_TRUE(std::any_of(cards_.begin(), cards_.end(), [](const Card& c) {
    return c.op == "dismiss:" + std::string(kRecordingAgentOwner);
  }));
}

// An older card closed by a newer one answers "": it clears only its own transcript, so the
// newer transcript still waits for Return.
TEST_F(VoiceRecordingTest, AnOlderCardsCancelLeavesTheNewerTranscriptPending) {
  preview_ = true;
  // Owned by the fakes, which the recording's worker may still call after a failed step ended
  // the test body; the wait for an answer is bounded, so the fixture's teardown (which joins the
  // worker) cannot wait for ever either.
  struct Cards {
    std::vector<std::promise<std::string>> answers = std::vector<std::promise<std::string>>(2);
    std::vector<std::shared_future<std::string>> futures = {answers[0].get_future().share(),
                                                            answers[1].get_future().share()};
    std::atomic<int> opened{0};
  };
  auto cards = std::make_shared<Cards>();
  answer_ = [cards](const notification::CardOption&) -> std::string {
    const int n = cards->opened.fetch_add(1);
    if (n >= 2 || !test::WaitFor(cards->futures[n], "the test's answer to the card")) return "";
    return cards->futures[n].get();
  };
  env_.speech_client = [said = std::make_shared<std::atomic<int>>(0)] {
    struct Says : stt::STT {
      explicit Says(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
      base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
        return n->fetch_add(1) == 0 ? std::string("first") : std::string("second");
      }
      std::shared_ptr<std::atomic<int>> n;
    };
    return std::make_shared<Says>(said);
  };
  auto capture = std::make_shared<FakeCapture>();
  capture->SetPCM(speech_.pcm());
  UseCapture(capture);
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  ASSERT_TRUE(test::WaitUntil([&] { return cards->opened.load() == 1; }, "the first card"));
  ASSERT_TRUE(Rec().StartVoiceRecordingWithTiming(Mode::kAgent, {}));
  Release();
  ASSERT_TRUE(test::WaitUntil([&] { return cards->opened.load() == 2; }, "the second card"));
  EXPECT_EQ(Rec().PendingText(), "second");
  cards->answers[0].set_value("");  // replaced by the newer card
  ASSERT_TRUE(test::WaitUntil([&] { return logs_.Contains("用户取消发送转写内容"); }));
  EXPECT_EQ(Rec().PendingText(), "second");
  EXPECT_TRUE(Rec().HandleConfirm());
  cards->answers[1].set_value("");
  Rec().WaitIdle();
  EXPECT_EQ(Events(), (std::vector<std::string>{"agent:second"}));
}

}  // namespace
}  // namespace korvalune::core
