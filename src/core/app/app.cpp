#include "core/app/app.h"

#include <utility>

#include "base/text.h"
#include "core/link/device_health.h"
#include "core/text/owned_range.h"
#include "core/text/typing.h"
#include "core/translation/screenshots.h"
#include "core/translation/translation.h"
#include "core/voice/speech_setup.h"
#include "device/mouse_device.h"
#include "device/native_button_isolation.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "log/vlog.h"
#include "product/identity.h"
#include "stt/builder.h"
#include "systray/tray.h"

namespace korvalune::core {

namespace {

// The device session's speech settings, each answer from the part that owns it.
class CloudSpeechAnswers final : public CloudSpeechSettings {
 public:
  struct Answers {
    std::function<bool()> requires_cloud_device_id;
    std::function<bool()> has_speech_client;
    std::function<std::string(std::string_view source)> new_translation_action_id;
  };
  explicit CloudSpeechAnswers(Answers answers) : answers_(std::move(answers)) {}

  bool RequiresCloudDeviceID() override { return answers_.requires_cloud_device_id(); }
  bool HasSpeechClient() override { return answers_.has_speech_client(); }
  std::string NewTranslationActionID(std::string_view source) override {
    return answers_.new_translation_action_id(source);
  }

 private:
  const Answers answers_;
};

// The tray's readiness word with the agent manager's default agent.
class ReadinessAnswers final : public ReadinessDisplay {
 public:
  explicit ReadinessAnswers(std::function<std::string()> default_agent)
      : default_agent_(std::move(default_agent)) {}

  void ShowReadiness(const std::string& readiness, const std::string& agent) override {
    systray::UpdateTrayConnectionReadiness(readiness, agent);
  }
  std::string DefaultAgent() override { return default_agent_(); }

 private:
  const std::function<std::string()> default_agent_;
};

}  // namespace

App::App(AppOptions options, config::Config cfg, std::shared_ptr<agent::SessionStore> store)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      embedded_(options_.embedded),
      live_(std::move(cfg)),
      session_store_(std::move(store)),
      // Without installed checks the runtime asks the system itself.
      permissions_(permission_registry_adapter_, PermissionRegistry::Options{.clock = &clock_}),
      device_issues_(clock_) {}

App::~App() {
  // The device side first: its workers adopt devices and feed the keys and the recording.
  // The device session's and the Bluetooth warm-up's workers are ended and joined here,
  // before any part they use goes away.
  bluetooth_->Stop();
  devices_->Stop();
  bluetooth_->Close();
  devices_->Close();
  // No key gesture reaches the voice components any more, nor a device switch the recording
  // (the App's worker that connects the first device may still be adopting one).
  keys_->Unbind();
  devices_->ForgetRecording();
  // Continuous dictation's watchers use the recording; the recording's workers (finalisers,
  // recognitions) use the translations and the dictation host; the host waits for the stream
  // sessions it made.
  continuous_.reset();
  recording_.reset();
  if (translation_) translation_->Close();
  translation_.reset();
  dictation_.reset();
  // The agent loops and result cards end before the manager they use goes away.
  if (agent_rt_) {
    agent_rt_->StopLoops();
    agent_rt_->Cards().Stop();
  }
  // Workers end on their own (the clean-up worker once its agents and devices let go).
  workers_.Join();
}

std::shared_ptr<App> App::NewAppWithOptions(AppOptions options) {
  // 1. The configuration (never fails: defaults are written back).
  config::Config cfg = options.load_config ? options.load_config() : config::Load();
  // 2. The agent session store on sessions.json.
  auto store = options.open_sessions ? options.open_sessions() : agent::SessionStore::New();

  // 5. The App itself; it must be shared before the configuration hook keeps it.
  std::shared_ptr<App> app(new App(std::move(options), cfg, store));
  // The cards of the runtime's components: the options' service, else the card layer.
  CardService& cards = app->options_.cards ? *app->options_.cards : DefaultCardService();
  // 3. The agent manager with empty registries and no default.
  app->agent_mgr_ = std::make_unique<agent::Manager>(app->clock_);
  {
    app->agent_runtime_adapter_ = std::make_unique<AgentRuntimeAdapter>(
        *app, app->options_.save_config, app->options_.bridge_reachable);
    AgentRuntime::Deps d;
    d.clock = &app->clock_;
    d.manager = app->agent_mgr_.get();
    d.store = store;
    d.seams = app->options_.agents;
    d.cards = &cards;
    d.tray = app->options_.tray;
    app->agent_rt_ = std::make_unique<AgentRuntime>(std::move(d), *app->agent_runtime_adapter_,
                                                    *app->agent_runtime_adapter_);
  }
  // 4. The three key machines with the configured thresholds.
  app->btn_sm_ = std::make_unique<device::ButtonStateMachine>(
      cfg.button.b_key_click_threshold_ms, cfg.button.b_key_longpress_threshold_ms);
  // The session's speech settings: the configured provider read under the configuration lock,
  // the App's speech client of the moment, a translation action id on the App's clock.
  app->device_speech_ = std::make_unique<CloudSpeechAnswers>(CloudSpeechAnswers::Answers{
      .requires_cloud_device_id =
          [&live = app->live_] {
            bool cloud = false;
            live.ReadConfig([&](const config::Config& c) {
              cloud = product::NormalizeSTTProvider(c.stt.provider) == product::kProviderCloud;
            });
            return cloud;
          },
      .has_speech_client = [self = app.get()] { return self->STT() != nullptr; },
      .new_translation_action_id =
          [&clock = app->clock_](std::string_view source) {
            return NewMavlinTranslationActionID(source, clock);
          },
  });
  app->device_readiness_ = std::make_unique<ReadinessAnswers>(
      [&agents = *app->agent_mgr_] { return agents.GetDefault(); });
  app->devices_ = std::make_unique<DeviceSession>(
      DeviceSessionOptions{.clock = &app->clock_, .runtime = app->options_.devices},
      DeviceSessionParts{.permissions = app->permissions_,
                         .issues = app->device_issues_,
                         .shutdown = app->lease_,
                         .copy = app->live_,
                         .speech = *app->device_speech_,
                         .cards = cards,
                         .tray = *app->device_readiness_});
  app->bluetooth_ = std::make_unique<BluetoothPermission>(
      BluetoothPermissionOptions{.clock = &app->clock_},
      BluetoothPermissionParts{.permissions = app->permissions_,
                               .issues = app->device_issues_,
                               .mice = *app->devices_,
                               .cards = cards});
  app->actions_ = std::make_unique<MouseActions>(
      app->mouse_actions_adapter_.Targets(),
      app->options_.system ? *app->options_.system : DefaultSystemServices(), cards);
  app->local_commands_adapter_ = std::make_unique<LocalCommandsAdapter>(*app);
  app->local_commands_ = std::make_unique<LocalCommands>(
      *app->local_commands_adapter_, app->lease_, app->handoff_, *app->local_commands_adapter_,
      cards, app->text_input_, *app->local_commands_adapter_);
  app->dictation_runtime_adapter_ =
      std::make_unique<DictationRuntimeAdapter>(*app, app->recording_);
  app->dictation_ = std::make_unique<DictationRuntime>(
      DictationRuntimeParts{
          .speech = *app->dictation_runtime_adapter_,
          .writes = app->lease_,
          .handoff = *app->dictation_runtime_adapter_,
          .copy = *app,
          .cards = cards,
          .copy_fallback = SystemCopyFallbackSurface(),
          .permissions = app->permissions_,
          .accessibility_guide = *app->dictation_runtime_adapter_,
          .text = app->text_input_,
          .earlier = &app->handoff_,
          .edits = &app->edit_observer_,
      },
      DictationRuntimeSettings{.clock = &app->clock_});
  app->translation_ =
      std::make_unique<Translation>(TranslationParts{.text = app->translation_text_,
                                                     .settings = app->translation_adapter_,
                                                     .copy = *app,
                                                     .permissions = app->permissions_,
                                                     .guides = app->translation_adapter_,
                                                     .cards = cards,
                                                     .capture = app->translation_adapter_,
                                                     .bridge = app->translation_adapter_,
                                                     .pauses = app->text_input_.Clock()},
                                    TranslationOptions{.clock = &app->clock_});
  app->voice_recording_adapter_ = std::make_unique<VoiceRecordingAdapter>(*app, cards);
  app->recording_ =
      std::make_unique<VoiceRecording>(app->voice_recording_adapter_->All(*app->dictation_),
                                       VoiceRecordingOptions{.clock = &app->clock_});
  app->continuous_dictation_adapter_ =
      std::make_unique<ContinuousDictationAdapter>(*app->recording_);
  app->continuous_ = std::make_unique<ContinuousDictation>(
      *app->continuous_dictation_adapter_, *app, cards, app->text_input_.Desktop(), app->clock_);
  app->keys_ = std::make_unique<KeyBinding>(*app->btn_sm_,
                                            KeyBindingParts{.device = *app->devices_,
                                                            .settings = app->live_,
                                                            .recording = *app->recording_,
                                                            .actions = *app->actions_,
                                                            .continuous = *app->continuous_,
                                                            .input_monitoring = app->permissions_,
                                                            .clock = &app->clock_});
  // The session's key events go to the key binding, its device switches to the recording.
  app->devices_->Bind(DeviceSessionBindings{
      .keys = *app->keys_, .recording = *app->recording_, .bluetooth = *app->bluetooth_});

  // 6. The speech client, with the App's own cloud-device-id resolver.
  app->weak_self_ = app;
  std::shared_ptr<stt::STT> client = app->BuildSTTClient(cfg.stt);
  {
    base::WriterLock lock(app->live_.mu);
    app->stt_ = std::move(client);
  }

  // 7. The configuration hook (the managed control API starts here).
  if (app->options_.configure) app->options_.configure(*app);

  // 8. The companion, outside an embedded start and only when the configuration asks for it.
  // 9-12. Discovery, registration and the default agent.
  app->agent_rt_->RegisterAtConstruction(cfg, app->embedded_);
  // 13. The saved task slots.
  app->agent_mgr_->SetSessionStore(app->session_store_);
  // 14. The key gestures.
  {
    base::MutexLock serial(app->settings_mu_);
    app->RebindKeys();
  }
  // 15. The manager's callbacks: the tray's slot list and the task cards.
  app->agent_rt_->InstallHandlers(app->options_.on_task_slots, app->options_.on_task_update);
  // 16.
  return app;
}

std::optional<std::vector<config::LocalCommandConfig>> App::ConfiguredLocalCommands() const {
  base::ReaderLock lock(live_.mu);
  return live_.cfg.local_commands;
}

void App::SubmitSpokenTask(std::string_view text) {
  // No key was pressed for this task: a text command types into the target in front now, as
  // the task is accepted.
  if (local_commands_->TryExecute(text, local_commands_->CaptureTarget(),
                                  local_commands_->GateFromNow())) {
    return;
  }
  agent_rt_->SendToAgent(text);
}

void App::SpawnGuarded(std::string name, std::function<void()> body) {
  workers_.Post([name, body = std::move(body)] { (void)log::RunGuarded(name, body); }, name);
}

void App::Start() {
  // 1. The speech client's warm-up.
  if (auto client = STT()) {
    if (auto* warm = dynamic_cast<stt::Warmable*>(client.get())) {
      SpawnGuarded("STT 预热", [client, warm] { warm->Warmup(); });
    }
  }
  // 2. The agent discovery and health loops.
  agent_rt_->StartAgentDiscoveryLoop();
  // 3. The resident device monitor.
  devices_->StartMonitor();
  // 4. The first connection.
  SpawnGuarded("设备连接", [this] { devices_->ConnectInitial(); });
  // The accessibility bus's focus events from now on: a field focused before the first press
  // is then known at that press, without a walk of its application's tree.
  SpawnGuarded("焦点跟踪", [this] { text_input_.Desktop().FollowFocus(); });
  // 5. The Codex agent's warm-up.
  if (agent_mgr_->HasAgent("codex")) agent_mgr_->WarmupAgent("codex");
}

namespace {

// Claims a shutdown stage for this caller: false when another caller claimed it first, after
// waiting for that caller to finish it. The claimant marks it finished through a
// StageFinished, whichever way its scope ends.
template <class Stage>
bool ClaimStage(Stage& stage) {
  if (!stage.claimed.exchange(true)) return true;
  stage.done.Wait();
  return false;
}
template <class Stage>
struct StageFinished {
  Stage& stage;
  ~StageFinished() { stage.done.Set(); }
};

}  // namespace

void App::BeginShutdown() {
  if (!ClaimStage(begin_stage_)) return;
  StageFinished finished{begin_stage_};
  (void)lease_.MarkShuttingDown();
  device::SetNativeButtonIsolationEnabled(device::Button::kVoice, false);
  continuous_->Shutdown();
  recording_->CancelVoiceRecording();
  translation_->Close();
}

void App::Shutdown() {
  BeginShutdown();
  if (!ClaimStage(stop_stage_)) return;
  StageFinished finished{stop_stage_};

  // Every writer holding a lease finishes first; one stuck in a typed run cannot hold the
  // shutdown longer than the drain limit.
  if (!lease_.LockExclusive(clock_, options_.drain_limit)) {
    log::Printf("等待听写写入结束超时，继续退出: writers=%d", lease_.Holders());
  }
  lease_.UnlockExclusive();

  log::Print("正在退出...");
  agent_rt_->RequestStop();  // joined by the clean-up worker
  // The monitor stops and the session's probes and waits end; their workers are joined when
  // the App goes away.
  devices_->Stop();
  bluetooth_->Stop();
  if (options_.remove_pid_file) options_.remove_pid_file();

  struct Done {
    base::Mutex mu;
    base::CondVar cv;
    bool done KORVALUNE_GUARDED_BY(mu) = false;
    bool expired KORVALUNE_GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<Done>();
  SpawnGuarded("退出清理", [this, state] {
    RunCleanup();
    base::MutexLock l(state->mu);
    state->done = true;
    state->cv.NotifyAll();
  });
  auto timer = clock_.AfterFunc(options_.cleanup_limit, [state] {
    base::MutexLock l(state->mu);
    state->expired = true;
    state->cv.NotifyAll();
  });
  bool done;
  {
    base::MutexLock l(state->mu);
    state->cv.Wait(state->mu,
                   [&]() KORVALUNE_REQUIRES(state->mu) { return state->done || state->expired; });
    done = state->done;
  }
  timer->Stop();
  log::Print(done ? "退出完成" : "清理超时，强制退出");
}

void App::RunCleanup() {
  agent_rt_->StopLoops();
  agent_rt_->Cards().Stop();
  agent_mgr_->CloseAll();
  if (auto mouse = devices_->Current(); mouse && mouse->IsConnected()) mouse->Disconnect();
  DeviceSession::RetireMouseDevice(devices_->TakeStandbyBLE());
}

base::Result<DictationWriteLease::Release> App::AcquireDictationWrite() { return lease_.Acquire(); }

base::Error App::CheckDictationWriteAllowed() const { return lease_.CheckAllowed(); }

bool App::IsConnected() const {
  auto mouse = devices_->Current();
  if (!mouse) return false;
  if (auto* provider = dynamic_cast<device::DeviceHealthProvider*>(mouse.get())) {
    const device::DeviceHealth health = provider->DeviceHealth();
    return health.transport_ready && health.button_ready;
  }
  return mouse->IsConnected();
}

bool App::IsPhysicalMouseConnected() const {
  auto mouse = devices_->Current();
  return mouse && RuntimeDeviceHealth(*mouse).physical_link == "online";
}

RuntimeStatus App::GetRuntimeStatus(std::string_view version, base::WallTime last_seen_at) const {
  return BuildRuntimeStatus(&runtime_status_adapter_, version, last_seen_at, clock_);
}

std::string App::RuntimeCloudDeviceID() const { return devices_->RuntimeCloudDeviceID(); }

BluetoothWarmupResult App::RequestBluetoothWarmup() { return bluetooth_->RequestBluetoothWarmup(); }

bool App::EnsureBluetoothVoicePermissionReady() {
  return bluetooth_->EnsureBluetoothVoicePermissionReady();
}

bool App::EnsureCloudSTTDeviceIDReady(std::string_view source, VoiceRecordingMode mode) {
  return devices_->EnsureCloudSTTDeviceIDReady(source, mode);
}

config::Config App::GetConfig() const {
  base::ReaderLock lock(live_.mu);
  return live_.cfg;
}

void App::UpdateConfig(const std::function<void(config::Config&)>& fn) {
  base::WriterLock lock(live_.mu);
  fn(live_.cfg);
}

std::string App::GetDefaultAgent() const { return agent_mgr_->GetDefault(); }
std::vector<std::string> App::GetRegisteredAgents() const {
  return agent_mgr_->GetRegisteredNames();
}
std::string App::GetActiveTaskSlotID() const { return agent_mgr_->GetActiveSessionID(); }

std::shared_ptr<stt::STT> App::STT() const {
  base::ReaderLock lock(live_.mu);
  return stt_;
}

void App::SetTextInputPermissionGuideFunc(std::function<void()> f) {
  base::MutexLock lock(guides_mu_);
  text_input_guide_ = std::move(f);
}
void App::SetScreenRecordingPermissionGuideFunc(std::function<void()> f) {
  base::MutexLock lock(guides_mu_);
  screen_recording_guide_ = std::move(f);
}
std::function<void()> App::TextInputPermissionGuideFunc() const {
  base::MutexLock lock(guides_mu_);
  return text_input_guide_;
}
std::function<void()> App::ScreenRecordingPermissionGuideFunc() const {
  base::MutexLock lock(guides_mu_);
  return screen_recording_guide_;
}

std::shared_ptr<stt::STT> App::BuildSTTClient(const config::STTConfig& settings) {
  stt::DeviceIDResolver resolver = [weak = weak_self_] {
    auto self = weak.lock();
    return self ? self->CurrentSTTDeviceID() : std::string();
  };
  if (options_.build_stt) return options_.build_stt(settings, resolver);
  stt::RealtimeCredentialsProvider credentials = [resolver](const base::Context& ctx) {
    return MavlinRealtimeCredentials(ctx, resolver);
  };
  std::vector<stt::DeviceIDResolver> resolvers{resolver};
  return stt::BuildSTT(settings, resolvers, std::move(credentials));
}

std::string App::CurrentSTTDeviceID() const { return devices_->CurrentSTTDeviceID(); }

}  // namespace korvalune::core
