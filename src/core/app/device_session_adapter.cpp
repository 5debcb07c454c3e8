#include "core/app/device_session_adapter.h"

#include <chrono>

#include "base/format.h"
#include "core/app/app.h"
#include "core/keys/key_binding.h"
#include "core/voice/voice_recording.h"
#include "log/plain.h"
#include "product/identity.h"
#include "systray/tray.h"

namespace korvalune::core {

bool DeviceSessionAdapter::ShuttingDown() { return app_.ShuttingDown(); }

product::CopySet DeviceSessionAdapter::Copy() { return app_.Copy(); }

bool DeviceSessionAdapter::RequiresCloudDeviceID() {
  base::ReaderLock lock(app_.config_mu_);
  return product::NormalizeSTTProvider(app_.cfg_.stt.provider) == product::kProviderCloud;
}

bool DeviceSessionAdapter::HasSpeechClient() { return app_.STT() != nullptr; }

std::string DeviceSessionAdapter::NewTranslationActionID(std::string_view source) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(app_.clock_.WallNow().time_since_epoch())
          .count();
  return base::Sprintf("korvalune:translation:%s:%d", source, nanos);
}

void DeviceSessionAdapter::RebindGestures() {
  base::MutexLock serial(app_.settings_mu_);
  app_.RebindKeys();
}

void DeviceSessionAdapter::FeedButton(device::ButtonEvent event) {
  app_.btn_sm_->HandleEvent(event);
}

void DeviceSessionAdapter::ResetButtons() { app_.btn_sm_->Reset(); }

std::optional<config::MouseGestureActions> DeviceSessionAdapter::GestureActions(
    device::Button button) {
  return app_.keys_ ? app_.keys_->GestureActionsForButton(button)
                    : std::optional<config::MouseGestureActions>();
}

void DeviceSessionAdapter::SyncIsolation() {
  if (app_.keys_) app_.keys_->SyncNativeButtonIsolation();
}

DeviceSessionKeys::Labels DeviceSessionAdapter::KeyLabels() {
  const product::CopySet copy = app_.Copy();
  base::ReaderLock lock(app_.config_mu_);
  const device::Button voice = VoiceButton(app_.cfg_.button);
  const device::Button dictation = DictationButton(app_.cfg_.button);
  return Labels{ButtonLabel(voice, copy), ButtonLabel(dictation, copy), voice == dictation};
}

void DeviceSessionAdapter::ResetRecording(std::string_view reason) {
  if (app_.recording_) {
    app_.recording_->ResetForDeviceSwitch(reason);
  } else {
    log::Printf("%s，重置按键状态", reason);
  }
}

void DeviceSessionAdapter::ShowReadiness(const std::string& readiness, const std::string& agent) {
  systray::UpdateTrayConnectionReadiness(readiness, agent);
}

std::string DeviceSessionAdapter::DefaultAgent() { return app_.GetDefaultAgent(); }

bool DeviceSessionAdapter::BluetoothDeniedOrRestricted() {
  return app_.bluetooth_ && app_.bluetooth_->BluetoothPermissionDeniedOrRestricted();
}

}  // namespace korvalune::core
