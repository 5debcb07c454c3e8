// The App's side of the mouse settings the companion edits through the control API, and the
// diagnostics export it asks for.
#include <utility>

#include "agent/companion_diagnostics.h"
#include "config/backup.h"
#include "config/paths.h"
#include "core/app/app.h"
#include "core/voice/speech_setup.h"
#include "device/diagnostics.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "notification/feedback_export.h"

namespace korvalune::core {

namespace {

// The refusal ChangeMouseContract gives when ActiveMouseContractIdentity finds no contract for the
// current device profile. It is returned before the config is cloned or changed.
base::Error UnsupportedContract() {
  return config::MakeMouseContractError("unsupported_device_contract",
                                        "active device contract is not supported");
}

}  // namespace

// Takes only the reader lock, not settings_mu_. A call that lands between an update's save and the
// end of its rebuild therefore already shows the new settings while the speech client and key
// handlers may still follow the old ones.
config::MouseControlConfig App::RuntimeMouseConfig(base::WallTime now) const {
  base::ReaderLock lock(live_.mu);
  return config::MouseControlSnapshot(live_.cfg, now, clock_);
}

// Locks are taken in the order settings_mu_, then live_.mu. The outer one stays held through the
// rebuild, so two updates cannot interleave and leave the client or keys built from the older
// settings.
base::Result<config::MouseControlConfig> App::UpdateRuntimeMouseConfig(
    const config::MouseControlUpdate& update, base::WallTime now) {
  base::MutexLock serial(settings_mu_);
  config::MouseControlConfig answer;
  {
    base::WriterLock lock(live_.mu);
    // The copy serves only the failed save below, where memory has to go back to what it held
    // before the update.
    base::Result<config::Config> backup = live_.cfg.Clone();
    if (!backup) return std::unexpected(backup.error());
    // The update is validated whole before anything changes, so a refusal needs no undoing.
    if (base::Error err = config::ApplyMouseControlUpdate(live_.cfg, update)) {
      return std::unexpected(std::move(err));
    }
    if (base::Error err = live_.cfg.Save()) {
      live_.cfg = std::move(*backup);
      return std::unexpected(std::move(err));
    }
    // Taken under the same writer lock as the change, so the answer shows exactly this update and
    // not a later one.
    answer = config::MouseControlSnapshot(live_.cfg, now, clock_);
  }
  // Runs after the inner scope has released live_.mu, because both rebuild steps lock it again
  // themselves.
  RebuildAfterMouseConfigUpdate();
  return answer;
}

// Unlike the mouse update, this one has no rollback: a save error is held back until the client
// has been rebuilt, then returned. The caller can thus see an error while the new provider is
// already in use.
base::Error App::UpdateSTTConfig(std::string_view provider, std::string_view endpoint,
                                 std::string_view api_key, std::string_view model) {
  base::MutexLock serial(settings_mu_);
  base::Error saved;
  {
    base::WriterLock lock(live_.mu);
    ApplySTTSettings(live_.cfg, provider, endpoint, api_key, model);
    saved = live_.cfg.Save();
  }
  // Kept on a failed save as well: the user's choice is what the running client follows.
  RebuildSTTClient();
  return saved;
}

// Needs live_.mu free, and settings_mu_ held so that rebuilds follow the order of the updates.
void App::RebuildAfterMouseConfigUpdate() {
  RebuildSTTClient();
  RebindKeys();
}

// Works in three steps: copy the settings under the reader lock, build the client with no config
// lock held, then publish it under the writer lock. Building from the copy keeps construction from
// blocking readers of the config.
void App::RebuildSTTClient() {
  config::STTConfig settings;
  {
    base::ReaderLock lock(live_.mu);
    settings = live_.cfg.stt;
  }
  // The reference is replaced whole: a recognition already running keeps the old client.
  std::shared_ptr<stt::STT> client = BuildSTTClient(settings);
  {
    base::WriterLock lock(live_.mu);
    stt_ = client;
  }
  // A null client also yields null from the cast, so nothing is posted when no client was built.
  if (auto* warm = dynamic_cast<stt::Warmable*>(client.get())) {
    // The task captures the shared pointer beside the raw one: if a later rebuild replaces stt_
    // before the warm-up runs, the captured reference still keeps the object behind warm alive.
    warmups_.Post([client, warm] { log::RunGuarded("STT 预热", [warm] { warm->Warmup(); }); });
  }
}

// Hands over a copy of the button settings after the lock is released, so setting up the handlers
// does not run under live_.mu.
void App::RebindKeys() {
  config::ButtonConfig buttons;
  {
    base::ReaderLock lock(live_.mu);
    buttons = live_.cfg.button;
  }
  keys_->SetupButtonHandlers(buttons);
}

std::optional<MouseContractIdentity> App::ActiveMouseContractIdentity() const {
  // The fallback when there is no current device or it does not report a profile, so the Bluetooth
  // contract can still be read and edited then. A reported profile that matches neither constant
  // gives nullopt.
  std::string profile(device::kProfileCommandBLE0601);
  if (auto* p = dynamic_cast<device::DeviceProfileProvider*>(devices_->Current().get())) {
    profile = p->ProfileID();
  }
  if (profile == device::kProfileCommandBLE0601) {
    return MouseContractIdentity{std::string(config::kBluetoothContractID), 1};
  }
  if (profile == device::kProfileDongle24G) {
    return MouseContractIdentity{std::string(config::kDongleContractID), 1};
  }
  return std::nullopt;
}

// Runs change on the live config under the writer lock, as one all-or-nothing step. The callbacks
// save inside it, so they must not lock live_.mu themselves.
template <class T>
base::Result<T> App::ChangeMouseContract(
    const std::function<base::Result<T>(config::Config&, const MouseContractIdentity&)>& change) {
  base::WriterLock lock(live_.mu);
  const std::optional<MouseContractIdentity> identity = ActiveMouseContractIdentity();
  if (!identity) return std::unexpected(UnsupportedContract());
  base::Result<config::Config> backup = live_.cfg.Clone();
  if (!backup) return std::unexpected(backup.error());
  base::Result<T> result = change(live_.cfg, *identity);
  // Covers a refused change and a failed save alike: whatever the callback had already altered is
  // dropped.
  if (!result) live_.cfg = std::move(*backup);
  return result;
}

base::Result<config::MouseContractSnapshot> App::RuntimeMouseDeviceConfig() {
  // Reading may store the defaults of a contract met for the first time, but never over a file
  // that could not be read: those defaults stay in memory until a save keeps that file aside.
  return ChangeMouseContract<config::MouseContractSnapshot>(
      [](config::Config& cfg,
         const MouseContractIdentity& id) -> base::Result<config::MouseContractSnapshot> {
        auto got = config::GetMouseContractSnapshot(cfg, id.id, id.version);
        if (!got) return std::unexpected(got.error());
        const std::optional<std::filesystem::path> file = config::ConfigFilePath();
        // A snapshot that already existed is returned without writing. With created set and no
        // config path known, the save is still tried, and its error fails the read and removes the
        // new defaults again.
        if (got->created &&
            !(file && config::ExamineStoredFile(*file) == config::StoredFile::kUnreadable)) {
          if (base::Error err = cfg.Save()) return std::unexpected(std::move(err));
        }
        return std::move(got->snapshot);
      });
}

base::Result<config::MouseContractSnapshot> App::UpdateRuntimeMouseDeviceConfig(
    const config::MouseContractPatch& patch) {
  base::MutexLock serial(settings_mu_);
  auto result = ChangeMouseContract<config::MouseContractSnapshot>(
      [&patch](config::Config& cfg,
               const MouseContractIdentity& id) -> base::Result<config::MouseContractSnapshot> {
        auto snapshot = config::ApplyMouseContractPatch(cfg, id.id, id.version, patch);
        if (!snapshot) return snapshot;
        // An error here makes ChangeMouseContract restore the backup, so the patch does not stay
        // in memory unsaved.
        if (base::Error err = cfg.Save()) return std::unexpected(std::move(err));
        return snapshot;
      });
  // Only the keys are rebound, not the speech client, and only once ChangeMouseContract has let go
  // of live_.mu, which RebindKeys locks for reading.
  if (result) RebindKeys();
  return result;
}

base::Result<config::MouseContractSnapshot> App::ResetRuntimeMouseDeviceConfig(
    const config::MouseContractReset& reset) {
  base::MutexLock serial(settings_mu_);
  auto result = ChangeMouseContract<config::MouseContractSnapshot>(
      [&reset](config::Config& cfg,
               const MouseContractIdentity& id) -> base::Result<config::MouseContractSnapshot> {
        auto snapshot = config::ResetMouseContract(cfg, id.id, id.version, reset);
        if (!snapshot) return snapshot;
        if (base::Error err = cfg.Save()) return std::unexpected(std::move(err));
        return snapshot;
      });
  // A refused or unsaved reset has been rolled back by now, so the existing key handlers still
  // match the config.
  if (result) RebindKeys();
  return result;
}

DiagnosticExportResult App::ExportRuntimeDiagnostics() const {
  constexpr std::string_view kReason = "Mavlin 控制面导出诊断";
  device::DumpDiagnostics(kReason);
  agent::DumpMavlinCompanionDiagnostics(kReason);
  // An export function set in the options takes the place of the default one. Either runs after
  // both dumps, which share one reason text.
  base::Result<std::string> path =
      options_.export_recent_log ? options_.export_recent_log() : notification::ExportRecentLog();
  if (!path) {
    log::Printf("控制面导出诊断失败: %v", path.error());
    return {false, "", path.error().Message()};
  }
  log::Printf("控制面诊断已导出: %s", *path);
  return {true, *path, ""};
}

}  // namespace korvalune::core
