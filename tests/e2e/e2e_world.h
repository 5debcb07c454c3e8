// The whole program as the start command runs it, in one test process: the composition built
// by the start sequence's own builder (cmd/composition.h) and started, serving the control API
// on a loopback port, in a temporary HOME, over a simulated mouse (a scripted Bluetooth
// peripheral on the simulated radio or behind BlueZ, or the scripted 2.4 GHz receiver behind
// the HID layer), the simulated desktop, the word-coded fake recognisers (batch, and realtime
// through the companion's credentials) and a fake companion bridge on 127.0.0.1. The clock is
// the real one: everything runs at the pace it runs in use.
//
// Two compositions, as shipped (WorldOptions::cards):
// - the status-bar start of the edition built (the managed one serves the control API from the
//   App's construction): the card host on the process main loop, which a thread of the world
//   runs as the status-bar loop would; the tests read the scenes it draws;
// - the embedded start: no card layer (the companion shows what the cards would; the clipboard
//   and the log tell it here), the embedded runtime serving the control API.
// What the world injects goes through the builder's seams only: the App's options (devices,
// recognisers, agents), the desktop and the Bluetooth central, the card host's metrics and
// scene observer, the managed quit.
//
// The mouse streams its microphone as the device asks for it: between the recording commands
// (Bluetooth) or voice start and stop (receiver), the speech script encoded as the mouse's IMA
// ADPCM blocks in real time, then silence.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/composition.h"
#include "cmd/start.h"
#include "core/app/app.h"
#include "core/testing/hermetic_app.h"
#include "device/mouse_device.h"
#include "platform/dbus/testing/fake_bluez.h"
#include "platform/dbus/testing/private_bus.h"
#include "platform/dbus/testing/sim_bluetooth.h"
#include "platform/hid/testing/fake_receiver.h"
#include "platform/service/main_loop.h"
#include "platform/system_pasteboard.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/fake_bridge.h"
#include "support/fake_realtime_recognizer.h"
#include "support/fake_recognizer.h"
#include "support/fake_text_metrics.h"
#include "support/log_capture.h"
#include "support/raw_http_client.h"
#include "support/roomy_realtime_limits.h"
#include "support/scoped_desktop.h"
#include "support/scoped_env.h"
#include "support/word_coded_speech.h"
#include "support/x11_session.h"

namespace korvalune::test {

// The Bluetooth mouse on the simulated radio, the same mouse behind the BlueZ central (a fake
// BlueZ on a bus of the world's own), or the receiver.
enum class MouseLink { kBluetooth, kBluez, kReceiver };
std::string_view MouseLinkName(MouseLink link);

struct WorldOptions {
  MouseLink link = MouseLink::kBluetooth;
  // Realtime dictation: the speech client streams to the realtime fake with the companion's
  // credentials; else the batch recogniser alone (windows and the final pass).
  bool realtime = false;
  WordCodedSpeech speech = ChineseSpeech();
  // Real PCM for the mouse's microphone in place of the script (16 kHz mono 16-bit samples),
  // streamed as the mouse sends it: IMA ADPCM in 256-byte blocks, padded to whole blocks. The
  // word-coded recognisers still hear the script; a test that speaks real PCM brings its own
  // recogniser through build_stt.
  std::optional<std::string> microphone;
  // Builds the speech client in place of the App's own builder (and of the realtime one), e.g.
  // to wrap and log each request.
  std::function<std::shared_ptr<stt::STT>(const config::STTConfig&, stt::DeviceIDResolver)>
      build_stt;
  // Applied to the configuration written into HOME before the start.
  std::function<void(config::Config&)> configure;
  // The simulated radio's delay on every operation (Bluetooth): a longer one stretches the
  // moments between a link's loss and its return.
  base::Duration radio_latency = std::chrono::milliseconds(1);
  // The composition: the status-bar start's with its card host (true, the default), or the
  // embedded start's exactly as shipped, with no card layer (the clipboard and the log then
  // tell what the cards would).
  bool cards = true;
  // The App types into the real X11 desktop of a private session (X11Session) in place of the
  // simulated desktop; the test starts the applications there.
  bool x11_desktop = false;
  // With x11_desktop: a session and a desktop on it that the test keeps across worlds (an
  // application started once for several), in place of the world's own. Both or neither; they
  // outlive the world.
  X11Session* shared_session = nullptr;
  platform::X11Desktop* shared_desktop = nullptr;
};

class E2EWorld {
 public:
  explicit E2EWorld(WorldOptions options = {});
  // Quits the runtime if it still runs, then takes the fakes down.
  ~E2EWorld();
  E2EWorld(const E2EWorld&) = delete;
  E2EWorld& operator=(const E2EWorld&) = delete;

  // Writes the configuration, builds and starts the App and the control API, and waits until
  // the mouse is the App's device. False (with a failed expectation) when it did not come up.
  bool Start();
  core::App& App() { return *app_; }
  // The composition the world built (null before Start).
  cmd::Composition* Composition() { return composition_.get(); }
  // The embedded start's composition (no card layer), else the status-bar start's.
  bool Embedded() const { return !options_.cards; }
  bool Running() const { return runtime_.joinable() && !runtime_done_.load(); }

  // ---- The control API ----
  std::uint16_t Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // One request with the token; nullopt when no answer came.
  std::optional<RawResponse> Call(std::string_view method, std::string_view path,
                                  std::string_view body = {});
  // POST /runtime/quit, then waits for the runtime to end: the exit status the start gives for
  // the runtime's result (0, or 1 for an error), -1 when it did not end. In the status-bar
  // composition the quit is the managed one and the runtime is the status-bar start's ending.
  int QuitThroughAPI();
  // Waits for the runtime to end on its own; the exit status as above.
  int WaitRuntimeEnd();

  // ---- The mouse ----
  void Press(device::Button key);
  void Release(device::Button key);
  // Holds key until the App records, runs while_held, releases.
  bool LongPress(device::Button key, const std::function<void()>& while_held = {});
  // A click: pressed until the App has taken the press, then released.
  bool Click(device::Button key);
  // One dictation as the mouse's link allows: over Bluetooth the voice key is held while the
  // script is spoken; the receiver's key poll rests during a capture (a release there is seen
  // only once the capture ends), so there the key's click starts continuous dictation and
  // Escape ends it once the script is spoken. while_recording runs once the recording runs.
  bool Dictate(const std::function<void()>& while_recording = {});
  // The Bluetooth link breaks (the peripheral stays in range and the device reconnects); the
  // receiver is unplugged.
  void DropLink();
  // Bluetooth: while held, the mouse stays out of reach (the device's connects stay pending);
  // released, it comes back.
  void HoldReconnect(bool hold);
  // Audio bytes (PCM, 16 kHz 16-bit) the mouse has streamed in the current or last recording.
  std::int64_t StreamedPCM() const;
  // Waits until the mouse has streamed `bytes` of PCM in the current recording.
  bool WaitStreamed(std::int64_t bytes);
  platform::SimRadio* Radio() { return radio_.get(); }
  platform::FakeReceiver* Receiver() { return receiver_.get(); }

  // ---- The world around ----
  ScopedDesktop& Desktop() { return desktop_; }
  // With the x11_desktop option: the session and the desktop the App types into; else null.
  X11Session* X11() { return x11_; }
  platform::X11Desktop* X11Desktop() { return x11_desktop_; }
  FakeRecognizer& Recogniser() { return *recogniser_; }
  FakeRealtimeRecognizer* Realtime() { return realtime_.get(); }
  FakeBridge& Bridge() { return bridge_; }
  const WordCodedSpeech& Speech() const { return options_.speech; }
  // The PCM the mouse's microphone hears: the microphone option, else the script's.
  const std::string& MicrophonePCM() const {
    return options_.microphone ? *options_.microphone : options_.speech.pcm();
  }
  LogCapture& Logs() { return logs_; }
  const std::filesystem::path& Home() const { return home_.Path(); }
  // The quality ledger's raw lines written so far.
  std::vector<std::string> LedgerLines() const;
  // The last line holding `text`, empty when none.
  std::string LastLogLine(std::string_view text) const;
  // What the clipboard received, in order.
  std::vector<std::string> Copied() const;

  // ---- Cards ----
  // Every card event so far as "event|title|body" (the body as drawn: a small card shows it as
  // its subtitle, a toast as its one text).
  std::vector<std::string> Cards() const;
  // Waits for a card event whose line holds every part.
  bool WaitCard(const std::vector<std::string>& parts);
  bool HasCard(const std::vector<std::string>& parts) const;

  // ---- For the end-to-end benchmark ----
  // When the Bluetooth mouse last began streaming its microphone (the recording command reached
  // it); the zero time before the first recording.
  base::SteadyTime VoiceStartedAt() const {
    return base::SteadyTime(base::SteadyTime::duration(voice_started_at_.load()));
  }

 private:
  void PlayVoice();
  void StartVoice();
  void StopVoice();
  void SetKeyMask(std::uint32_t mask);

  WorldOptions options_;
  // HOME; the desktop and pasteboard below are installed over its.
  HermeticHome home_{"korvalune-e2e"};
  LogCapture logs_;
  // The process as the tests find it: proxy variables that could take loopback traffic away,
  // the token and the address of the control API.
  ScopedEnv no_proxy_{"NO_PROXY", "*"};
  ScopedEnv no_http_proxy_{"HTTP_PROXY", nullptr};
  ScopedEnv no_https_proxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv no_all_proxy_{"ALL_PROXY", nullptr};
  ScopedEnv ledger_on_{"KORVALUNE_QUALITY_LEDGER_DISABLED", nullptr};
  ScopedEnv quality_home_{"KORVALUNE_QUALITY_HOME", nullptr};
  ScopedEnv addr_{"KORVALUNE_EMBEDDED_ADDR", "127.0.0.1:0"};
  std::string token_;
  std::optional<ScopedEnv> token_env_;
  std::optional<base::Hook<std::optional<std::string>(std::string_view)>::Override> bridge_env_;

  ScopedDesktop desktop_;
  // The general pasteboard the program writes through its own clipboard path; every plain
  // string stored is recorded (Copied). Installed over the desktop's, taken down first.
  std::unique_ptr<platform::Pasteboard> board_;
  std::optional<base::Hook<platform::Pasteboard&()>::Override> board_override_;
  // The session and desktop the App types into: the world's own, or the test's shared ones.
  std::unique_ptr<X11Session> own_x11_;
  std::unique_ptr<platform::X11Connection> own_x11_conn_;
  std::unique_ptr<platform::X11Desktop> own_x11_desktop_;
  X11Session* x11_ = nullptr;
  platform::X11Desktop* x11_desktop_ = nullptr;
  FakeBridge bridge_;
  std::unique_ptr<FakeRecognizer> recogniser_;
  std::unique_ptr<FakeRealtimeRecognizer> realtime_;

  // Cards: the process main loop the status-bar composition's card host lives on, run by a
  // thread of the world in the status-bar composition only (nothing runs it in the embedded
  // start), and the scenes the host reported.
  FakeTextMetrics metrics_;
  platform::MainLoop card_loop_{base::RealClock()};
  std::optional<base::Hook<platform::MainLoop&()>::Override> main_loop_;
  std::thread card_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> cards_;   // guarded by mu_
  std::vector<std::string> copied_;  // guarded by mu_

  // The mouse.
  bool Bluetooth() const { return options_.link != MouseLink::kReceiver; }
  // A notification from the Bluetooth mouse.
  void NotifyMouse(const std::string& characteristic, std::vector<std::uint8_t> value);
  std::unique_ptr<platform::PrivateBus> bus_;
  std::unique_ptr<platform::FakeBluez> bluez_;
  // The BlueZ road: the fake BlueZ's bus is the system bus the product's central opens.
  std::optional<ScopedEnv> system_bus_;
  std::shared_ptr<platform::SimRadio> radio_;
  std::optional<base::Hook<void(const std::string&)>::Override> quiet_radio_;
  std::shared_ptr<platform::FakeReceiver> receiver_;
  std::vector<std::uint8_t> voice_adpcm_;  // the whole microphone stream, in 256-byte blocks
  std::mutex voice_mu_;
  std::condition_variable voice_cv_;
  bool voice_on_ = false;        // guarded by voice_mu_
  bool voice_quit_ = false;      // guarded by voice_mu_
  std::uint64_t voice_run_ = 0;  // guarded by voice_mu_; counts recordings started
  std::atomic<std::int64_t> streamed_pcm_{0};
  std::thread voice_thread_;
  std::uint32_t keys_ = 0;

  // The runtime.
  std::unique_ptr<cmd::Composition> composition_;
  std::shared_ptr<core::App> app_;
  std::uint16_t port_ = 0;
  std::thread runtime_;
  std::atomic<bool> runtime_done_{false};
  base::Error runtime_result_;  // set by the runtime thread before done
  std::unique_ptr<struct RunState> run_;

  std::atomic<base::SteadyTime::rep> voice_started_at_{0};
};

}  // namespace korvalune::test
