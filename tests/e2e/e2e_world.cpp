#include "e2e/e2e_world.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/bridge.h"
#include "base/text.h"
#include "cmd/runtime_control.h"
#include "cmd/start.h"
#include "config/paths.h"
#include "core/trace/quality_ledger.h"
#include "core/voice/speech_setup.h"
#include "device/adpcm_fixture.h"
#include "device/ble0601_device.h"
#include "device/ble0601_protocol.h"
#include "device/ble0601_transport.h"
#include "device/dongle24g_device.h"
#include "device/sim_mouse.h"
#include "notification/cards.h"
#include "platform/process_loop.h"
#include "product/identity.h"
#include "stt/batch_clients.h"
#include "stt/realtime_dictation.h"
#include "support/wait.h"

namespace korvalune::test {

using namespace std::chrono_literals;

// What the embedded start hands its runtime, kept alive while the runtime runs.
struct RunState {
  cmd::QuitSignal quit;
};

namespace {

constexpr std::size_t kBlockBytes = 256;      // one IMA ADPCM block
constexpr std::size_t kBlockSamples = 505;    // the samples it holds
constexpr std::size_t kBleFrameBytes = 128;   // voice payload per Bluetooth notification
constexpr std::size_t kReceiverSegment = 34;  // header and two packets of the receiver
constexpr auto kSilence = 30s;                // the microphone's silence after the script

std::uint32_t BleMask(device::Button key) {
  switch (key) {
    case device::Button::kAI:
      return device::kBLE0601AIKeyMask;
    case device::Button::kVoice:
      return device::kBLE0601VoiceKeyMask;
    case device::Button::kM:
      return device::kBLE0601MKeyMask;
  }
  return 0;
}

std::uint8_t ReceiverMask(device::Button key) {
  switch (key) {
    case device::Button::kAI:
      return 0x80;
    case device::Button::kVoice:
      return 0x10;
    case device::Button::kM:
      return 0x40;
  }
  return 0;
}

// The script followed by silence, as the mouse's ADPCM blocks; a whole number of receiver
// segments and of blocks. Each script is encoded once in a process: the encoder tries every code
// for every sample of the script and its half minute of silence, which took half the CPU time of
// the end-to-end suites under the sanitizers, and most worlds of a suite speak the same script.
std::vector<std::uint8_t> MicrophoneStream(const std::string& samples) {
  static std::mutex mu;
  static auto* encoded = new std::map<std::string, std::vector<std::uint8_t>>;
  std::lock_guard lock(mu);
  if (auto it = encoded->find(samples); it != encoded->end()) return it->second;
  std::vector<std::int16_t> pcm(samples.size() / 2);
  std::memcpy(pcm.data(), samples.data(), pcm.size() * 2);
  const std::size_t silence = static_cast<std::size_t>(16 * kSilence / 1ms);
  pcm.resize(pcm.size() + silence, 0);
  // 17 blocks make a whole number of receiver segments.
  const std::size_t unit = 17 * kBlockSamples;
  pcm.resize((pcm.size() + unit - 1) / unit * unit, 0);
  return encoded->emplace(samples, EncodeBlocks(pcm)).first->second;
}

}  // namespace

namespace {

// A pasteboard that tells every plain string stored in it.
class RecordingPasteboard final : public platform::Pasteboard {
 public:
  explicit RecordingPasteboard(std::function<void(std::string_view)> on_string)
      : on_string_(std::move(on_string)) {}
  bool SetString(std::string_view text) override {
    const bool stored = platform::Pasteboard::SetString(text);
    if (stored) on_string_(text);
    return stored;
  }

 private:
  const std::function<void(std::string_view)> on_string_;
};

}  // namespace

std::string_view MouseLinkName(MouseLink link) {
  switch (link) {
    case MouseLink::kBluetooth:
      return "Bluetooth";
    case MouseLink::kBluez:
      return "Bluez";
    case MouseLink::kReceiver:
      break;
  }
  return "Receiver";
}

E2EWorld::E2EWorld(WorldOptions options) : options_(std::move(options)) {
  if (options_.x11_desktop && options_.shared_session != nullptr) {
    x11_ = options_.shared_session;
    x11_desktop_ = options_.shared_desktop;
  } else if (options_.x11_desktop) {
    own_x11_ = std::make_unique<X11Session>();
    x11_ = own_x11_.get();
    if (x11_->Ready()) {
      own_x11_conn_ = platform::X11Connection::Open(x11_->DisplayName().c_str());
    }
    // The composition types into it (CompositionOptions::desktop).
    if (own_x11_conn_) {
      own_x11_desktop_ = std::make_unique<platform::X11Desktop>(*own_x11_conn_);
      x11_desktop_ = own_x11_desktop_.get();
    }
  }
  std::filesystem::create_directories(Home() / ".mavlin");
  token_ = base::Sprintf("e2e-token-%d-0123456789abcdefghijkl", static_cast<int>(::getpid()));
  token_env_.emplace("KORVALUNE_RUNTIME_TOKEN", token_.c_str());

  // The companion: its bridge file in HOME and the address the agent and credentials use.
  std::ofstream(Home() / ".mavlin" / "mavlin-bridge.json")
      << R"({"addr":")" << bridge_.Base() << R"(","token":")" << bridge_.Token() << R"("})";
  bridge_env_.emplace(agent::BridgeEnvHook.Replace([this](std::string_view name) {
    if (name == "MAVLIN_BRIDGE_ADDR") return std::optional(bridge_.Base());
    if (name == "MAVLIN_BRIDGE_TOKEN") return std::optional(bridge_.Token());
    return std::optional<std::string>();
  }));
  board_ = std::make_unique<RecordingPasteboard>([this](std::string_view text) {
    std::lock_guard lock(mu_);
    copied_.emplace_back(text);
    cv_.notify_all();
  });
  board_override_.emplace(
      platform::GeneralPasteboard.Replace([this]() -> platform::Pasteboard& { return *board_; }));

  recogniser_ = std::make_unique<FakeRecognizer>(options_.speech);
  if (options_.realtime) {
    realtime_ = std::make_unique<FakeRealtimeRecognizer>(options_.speech);
    bridge_.SetCredentialsReply(
        200, R"({"accessToken":"rt-token","tenantId":"tenant-1","streamUrl":")" + realtime_->URL() +
                 R"("})");
  }

  // The process main loop; in the status-bar composition it runs as the status-bar loop runs
  // it, and the card host lives there.
  main_loop_.emplace(platform::ProcessMainLoopHook.Replace(
      [this]() -> platform::MainLoop& { return card_loop_; }));
  if (!Embedded()) card_thread_ = std::thread([this] { card_loop_.Run(); });

  // The mouse.
  voice_adpcm_ = MicrophoneStream(MicrophonePCM());
  if (Bluetooth()) {
    quiet_radio_.emplace(platform::BluetoothLog.Replace([](const std::string&) {}));
    platform::SimPeripheralSpec mouse = StandardMouse(kMouseA);
    auto answer = mouse.on_write;
    mouse.on_write = [this, answer](const std::string& characteristic, const device::Bytes& frame) {
      if (characteristic == kConfigChar) {
        if (frame == device::CommandBLE0601RecordingCommand(true)) StartVoice();
        if (frame == device::CommandBLE0601RecordingCommand(false)) StopVoice();
      }
      return answer(characteristic, frame);
    };
    if (options_.link == MouseLink::kBluez) {
      auto bus = platform::PrivateBus::Start();
      EXPECT_TRUE(bus.has_value()) << bus.error().Message();
      if (bus) bus_ = std::move(*bus);
      auto fake = bus_ ? platform::FakeBluez::Start(bus_->Address())
                       : base::Result<std::unique_ptr<platform::FakeBluez>>(
                             std::unexpected(base::Error("no bus")));
      EXPECT_TRUE(fake.has_value()) << fake.error().Message();
      if (fake) {
        bluez_ = std::move(*fake);
        // The product's own central (BlueZ on the system bus) finds the fake there.
        system_bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str());
        bluez_->AddPeripheral(std::move(mouse), "C0:FF:EE:00:00:0A");
      }
    } else {
      // The composition's central is this radio's (CompositionOptions::bluetooth_central).
      radio_ = platform::SimRadio::Create(options_.radio_latency);
      radio_->AddPeripheral(std::move(mouse));
    }
    voice_thread_ = std::thread([this] { PlayVoice(); });
  } else {
    receiver_ = std::make_shared<platform::FakeReceiver>();
    platform::FakeVoiceOptions vo;
    // One segment holds 34/256 of a block's 505 samples: about 4.2 ms of audio.
    vo.pace = std::chrono::microseconds(kReceiverSegment * kBlockSamples * 1000 / kBlockBytes / 16);
    receiver_->SetVoiceStream(voice_adpcm_, vo);
  }
}

E2EWorld::~E2EWorld() {
  if (::testing::Test::HasFailure()) {
    // What the program said, for the failure's story (the last lines only).
    const std::vector<std::string> lines = logs_.Lines();
    const std::size_t from = lines.size() > 300 ? lines.size() - 300 : 0;
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) text += lines[i];
    std::fprintf(stderr, "---- the program's log (last %zu writes) ----\n%s----\n",
                 lines.size() - from, text.c_str());
  }
  if (runtime_.joinable()) {
    if (!runtime_done_.load() && run_) run_->quit.Close();
    runtime_.join();
  }
  if (app_) app_->Shutdown();
  app_.reset();
  // The card host drains on the main loop, which still runs.
  composition_.reset();
  core::StopQualityLedger();
  {
    std::lock_guard lock(voice_mu_);
    voice_quit_ = true;
  }
  voice_cv_.notify_all();
  if (voice_thread_.joinable()) voice_thread_.join();
  card_loop_.Stop();
  if (card_thread_.joinable()) card_thread_.join();
  // Over the desktop's pasteboard: taken down before the desktop restores its own.
  board_override_.reset();
  main_loop_.reset();
  radio_.reset();
  bluez_.reset();
  system_bus_.reset();
  bus_.reset();
  quiet_radio_.reset();
}

bool E2EWorld::Start() {
  // The configuration the user would have: the batch recogniser as a custom service.
  config::Config cfg = config::DefaultConfigFor("global");
  cfg.stt.provider = std::string(product::kProviderCustom);
  cfg.stt.endpoint = recogniser_->URL();
  cfg.stt.api_key = "e2e-key";
  if (options_.configure) options_.configure(cfg);
  if (base::Error err = cfg.Save()) {
    ADD_FAILURE() << "configuration not written: " << err.Message();
    return false;
  }

  core::StartQualityLedger(product::Version());
  // The App's seams, as the start sequence takes them from AppOptionsHook.
  core::AppOptions o = HermeticAppOptions(home_);
  // The configuration just written, read as the program reads it.
  o.load_config = [] { return config::Load(); };
  // The companion is found on the fake bridge and never launched.
  o.agents.discover = [this] {
    return std::vector<core::AgentInfo>{
        {"mavlin", "http", "", bridge_.ChatEndpoint(), bridge_.Token()}};
  };
  if (options_.build_stt) {
    o.build_stt = options_.build_stt;
  } else if (options_.realtime) {
    // Realtime dictation over the configured batch recogniser, connecting with the companion's
    // credentials as the cloud service does.
    o.build_stt = [](const config::STTConfig& s,
                     stt::DeviceIDResolver resolver) -> std::shared_ptr<stt::STT> {
      auto batch =
          std::make_shared<stt::OpenAICompatibleSTT>(s.endpoint, s.api_key, s.model, s.language);
      return std::make_shared<stt::RealtimeDictationSTT>(
          batch,
          [resolver](const base::Context& ctx) {
            return core::MavlinRealtimeCredentials(ctx, resolver);
          },
          RoomyRealtimeLimits());
    };
  } else {
    o.build_stt = nullptr;  // the program's own, over the configured service
  }
  if (receiver_) {
    o.devices.has_dongle_24g = [rx = receiver_] { return device::HasDongle24GCandidate(*rx); };
    o.devices.new_dongle_24g = [rx = receiver_]() -> std::shared_ptr<device::MouseDevice> {
      device::Dongle24GTransportOptions t;
      t.backend = rx.get();
      return device::Dongle24GMouseDevice::Create(device::Dongle24GHidapiTransport::Create(t), {});
    };
    // No Bluetooth mouse around (the hermetic options' probe finds none).
  } else {
    // The program's own Bluetooth mouse, over the composition's central; no receiver around.
    o.devices.has_command_ble = device::NewCommandBLE0601CandidateProbe();
    o.devices.new_command_ble = []() -> std::shared_ptr<device::MouseDevice> {
      return device::NewCommandBLE0601MouseDevice();
    };
  }

  run_ = std::make_unique<RunState>();
  cmd::CompositionOptions c;
  c.embedded = Embedded();
  c.app = std::move(o);
  c.desktop = x11_desktop_ ? static_cast<platform::Desktop*>(x11_desktop_) : &*desktop_;
  if (radio_) {
    c.bluetooth_central = [radio = radio_](std::shared_ptr<platform::BluetoothCentralDelegate> d,
                                           std::shared_ptr<base::Sequence> q) {
      return radio->NewCentral(std::move(d), std::move(q));
    };
  }
  c.card_metrics = &metrics_;
  c.on_card_scene = [this](const notification::CardScene& scene, std::string_view event) {
    const notification::Node* title = scene.content.Find("title");
    const notification::Node* body = scene.content.Find("body");
    // A toast draws its text alone, a small card its body as the subtitle.
    if (!body) body = scene.content.Find("text");
    if (!body) body = scene.content.Find("subtitle");
    std::lock_guard lock(mu_);
    cards_.push_back(std::string(event) + "|" + (title ? title->text : "") + "|" +
                     (body ? body->text : ""));
    cv_.notify_all();
  };
  // The managed control API's quit and relaunch requests end the status-bar start.
  c.managed_quit = [run = run_.get()](core::App& a) {
    a.BeginShutdown();
    a.Shutdown();
    run->quit.Close();
  };
  composition_ = cmd::Composition::Build(std::move(c));
  app_ = composition_->SharedApp();
  app_->Start();

  if (Embedded()) {
    runtime_ = std::thread([this] {
      cmd::RunContext run{*app_, run_->quit, [] { return 0; }};
      runtime_result_ = cmd::RunEmbeddedRuntime(run);
      runtime_done_.store(true);
    });
  } else {
    // The status-bar start until its quit, then its ending (the status-bar loop itself is the
    // world's main-loop thread).
    runtime_ = std::thread([this] {
      run_->quit.Wait();
      app_->Shutdown();
      composition_->StopControl();
      runtime_done_.store(true);
    });
  }
  const std::string_view started =
      Embedded() ? "embedded runtime HTTP 服务已启动: " : "Mavlin 控制 API 已启动: ";
  std::string line;
  if (!WaitUntil(
          [&] {
            line = LastLogLine(started);
            return !line.empty() || runtime_done_.load() ||
                   !LastLogLine("Mavlin 控制 API 未启动").empty();
          },
          "the control API")) {
    return false;
  }
  const std::size_t colon = line.rfind(':');
  if (line.empty() || colon == std::string::npos) {
    ADD_FAILURE() << "the control API did not start (the status-bar composition serves it in the "
                     "managed edition only): edition "
                  << cmd::EditionHook()();
    return false;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  // The adoption's last step resets the key state: a press before it would be lost.
  if (!WaitUntil([&] { return !LastLogLine("已接管新设备").empty(); }, "the mouse adopted")) {
    return false;
  }
  if (!receiver_) return true;
  // Keys already down at the receiver's first key poll count as held since before: a user's
  // press comes after it.
  return WaitUntil(
      [&] {
        auto rx =
            std::dynamic_pointer_cast<device::Dongle24GMouseDevice>(app_->Devices().Current());
        return rx && rx->LastPollReplyAt() != base::WallTime{};
      },
      "the receiver's first key poll");
}

std::optional<RawResponse> E2EWorld::Call(std::string_view method, std::string_view path,
                                          std::string_view body) {
  std::vector<std::string> headers{"X-Korvalune-Runtime-Token: " + token_};
  if (!body.empty()) headers.emplace_back("Content-Type: application/json");
  return RawExchange(port_, RawRequest(method, path, headers, body, true));
}

int E2EWorld::QuitThroughAPI() {
  std::optional<RawResponse> r = Call("POST", "/runtime/quit");
  EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
  return WaitRuntimeEnd();
}

int E2EWorld::WaitRuntimeEnd() {
  if (!WaitUntil([&] { return runtime_done_.load(); }, "the runtime's end")) return -1;
  runtime_.join();
  if (runtime_result_) ADD_FAILURE() << "the runtime ended with " << runtime_result_.Message();
  return runtime_result_ ? 1 : 0;
}

void E2EWorld::SetKeyMask(std::uint32_t mask) {
  keys_ = mask;
  if (Bluetooth()) {
    NotifyMouse(kButtonChar,
                   {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                    static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)});
  } else {
    receiver_->SetKeys(static_cast<std::uint8_t>(mask));
  }
}

void E2EWorld::Press(device::Button key) {
  SetKeyMask(keys_ | (Bluetooth() ? BleMask(key) : ReceiverMask(key)));
}

void E2EWorld::Release(device::Button key) {
  SetKeyMask(keys_ & ~(Bluetooth() ? BleMask(key) : ReceiverMask(key)));
}

bool E2EWorld::LongPress(device::Button key, const std::function<void()>& while_held) {
  Press(key);
  const bool recording = WaitUntil([&] { return app_->Recording().Recording(); }, "the long press");
  if (recording && while_held) while_held();
  Release(key);
  return recording;
}

bool E2EWorld::Click(device::Button key) {
  auto accepted = [&] {
    std::size_t n = 0;
    for (const std::string& line : logs_.Lines())
      n += line.find("接受侧键事件") != std::string::npos;
    return n;
  };
  const std::size_t before = accepted();
  Press(key);
  const bool taken = WaitUntil([&] { return accepted() > before; }, "the press taken");
  Release(key);
  return taken;
}

bool E2EWorld::Dictate(const std::function<void()>& while_recording) {
  const auto total = static_cast<std::int64_t>(MicrophonePCM().size());
  auto recording = [&] {
    return WaitUntil([&] { return app_->Recording().Recording(); }, "the recording");
  };
  if (Bluetooth()) {
    Press(device::Button::kVoice);
    const bool ok = recording();
    if (ok && while_recording) while_recording();
    if (ok) WaitStreamed(total);
    Release(device::Button::kVoice);
    return ok;
  }
  desktop_->SetKeyState(platform::kKeyCodeEscape, false);
  if (!Click(device::Button::kVoice) || !recording()) return false;
  if (while_recording) while_recording();
  WaitStreamed(total);
  desktop_->SetKeyState(platform::kKeyCodeEscape, true);
  const bool stopped =
      WaitUntil([&] { return !app_->Recording().Recording(); }, "the recording's end");
  desktop_->SetKeyState(platform::kKeyCodeEscape, false);
  return stopped;
}

void E2EWorld::DropLink() {
  if (radio_) {
    radio_->DropLink(kMouseA);
  } else if (bluez_) {
    bluez_->DropLink(kMouseA);
  } else {
    receiver_->Unplug();
  }
}

void E2EWorld::HoldReconnect(bool hold) {
  if (radio_) radio_->HoldConnects(kMouseA, hold);
}

std::int64_t E2EWorld::StreamedPCM() const {
  if (Bluetooth()) return streamed_pcm_.load();
  // Each receiver segment carries 34 of a block's 256 bytes.
  return receiver_->VoiceSegmentsSent() * static_cast<std::int64_t>(kReceiverSegment) *
         static_cast<std::int64_t>(kBlockSamples) * 2 / static_cast<std::int64_t>(kBlockBytes);
}

bool E2EWorld::WaitStreamed(std::int64_t bytes) {
  return WaitUntil([&] { return StreamedPCM() >= bytes; }, "the mouse's audio");
}

void E2EWorld::NotifyMouse(const std::string& characteristic, std::vector<std::uint8_t> value) {
  if (radio_) {
    radio_->Notify(kMouseA, characteristic, std::move(value));
  } else if (bluez_) {
    // The mouse sends once the central has subscribed; the subscription crosses the bus on its
    // own after the connection completes.
    WaitUntil([&] { return bluez_->Notifying(kMouseA, characteristic); }, "the subscription");
    bluez_->Notify(kMouseA, characteristic, std::move(value));
  }
}

void E2EWorld::StartVoice() {
  std::lock_guard lock(voice_mu_);
  voice_on_ = true;
  ++voice_run_;
  streamed_pcm_.store(0);
  voice_started_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  voice_cv_.notify_all();
}

void E2EWorld::StopVoice() {
  std::lock_guard lock(voice_mu_);
  voice_on_ = false;
  voice_cv_.notify_all();
}

// The Bluetooth mouse's microphone: from each recording start, frames of the stream at the
// pace of the audio they hold, until the recording stops.
void E2EWorld::PlayVoice() {
  const std::vector<device::Bytes> frames = VoiceFrames(voice_adpcm_, kBleFrameBytes);
  const auto frame_time =
      std::chrono::microseconds(kBleFrameBytes * kBlockSamples * 1000 / kBlockBytes / 16);
  std::unique_lock lock(voice_mu_);
  for (;;) {
    voice_cv_.wait(lock, [&] { return voice_quit_ || voice_on_; });
    if (voice_quit_) return;
    const std::uint64_t run = voice_run_;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (voice_cv_.wait_until(lock, start + frame_time * static_cast<int>(i),
                               [&] { return voice_quit_ || !voice_on_ || voice_run_ != run; })) {
        break;
      }
      lock.unlock();
      NotifyMouse(kVoiceChar, frames[i]);
      streamed_pcm_.fetch_add(
          static_cast<std::int64_t>((frames[i].size() - 1) * kBlockSamples * 2 / kBlockBytes));
      lock.lock();
    }
    // A new recording restarts the stream; otherwise wait for the next one.
    if (voice_on_ && voice_run_ == run) {
      voice_cv_.wait(lock, [&] { return voice_quit_ || !voice_on_ || voice_run_ != run; });
    }
  }
}

std::vector<std::string> E2EWorld::LedgerLines() const {
  std::vector<std::string> out;
  const std::optional<std::filesystem::path> quality = core::KorvaluneQualityHome();
  if (!quality) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*quality / "raw", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

std::string E2EWorld::LastLogLine(std::string_view text) const {
  std::string found;
  for (const std::string& line : logs_.Lines()) {
    if (line.find(text) != std::string::npos) found = line;
  }
  while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  return found;
}

std::vector<std::string> E2EWorld::Copied() const {
  std::lock_guard lock(mu_);
  return copied_;
}

std::vector<std::string> E2EWorld::Cards() const {
  std::lock_guard lock(mu_);
  return cards_;
}

namespace {
bool Matches(const std::vector<std::string>& cards, const std::vector<std::string>& parts) {
  for (const std::string& line : cards) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}
}  // namespace

bool E2EWorld::WaitCard(const std::vector<std::string>& parts) {
  std::unique_lock lock(mu_);
  return WaitFor(
      cv_, lock, [&] { return Matches(cards_, parts); }, "a card");
}

bool E2EWorld::HasCard(const std::vector<std::string>& parts) const {
  std::lock_guard lock(mu_);
  return Matches(cards_, parts);
}

}  // namespace korvalune::test
