/*
 * Answers key-binding calls by forwarding them to the App's current device, configuration,
 * recording and continuous dictation. The only state is the App's own, read afresh on each call.
 * The recording calls use recording_ directly, and the toggle uses continuous_, so both must exist
 * before keys are handled.
 */
#include "core/app/key_binding_routes.h"

#include "core/app/app.h"
#include "device/mouse_device.h"
#include "device/native_button_isolation.h"

namespace korvalune::core {

std::string KeyBindingRoutes::CurrentProfile() {
  // The cast gives null both for no device and for one that offers no profile, and either case
  // yields an empty string.
  auto* p = dynamic_cast<device::DeviceProfileProvider*>(app_.devices_->Current().get());
  return p ? p->ProfileID() : std::string();
}

bool KeyBindingRoutes::DeviceConnected() {
  auto mouse = app_.devices_->Current();
  // The null test comes first, so having no mouse counts as not connected.
  return mouse && mouse->IsConnected();
}

void KeyBindingRoutes::SetNativeIsolation(device::Button button, bool enabled) {
  device::SetNativeButtonIsolationEnabled(button, enabled);
}

void KeyBindingRoutes::ReadConfig(const std::function<void(const config::Config&)>& fn) {
  base::ReaderLock lock(app_.config_mu_);
  // fn runs inside the read lock, so it should be brief and must not start a configuration write.
  fn(app_.cfg_);
}

product::CopySet KeyBindingRoutes::Copy() { return app_.Copy(); }

bool KeyBindingRoutes::StartRecording(VoiceRecordingMode mode, const RecordingTiming& timing) {
  return app_.recording_->StartVoiceRecordingWithTiming(mode, timing);
}

void KeyBindingRoutes::StopRecordingAt(std::uint64_t session, base::SteadyTime at) {
  // The callee takes the time first and the session second, the reverse of this method's order.
  app_.recording_->StopVoiceRecordingAt(at, session);
}

void KeyBindingRoutes::CancelRecording(std::uint64_t session) {
  app_.recording_->CancelVoiceRecording(session);
}

std::uint64_t KeyBindingRoutes::CurrentSession() {
  auto [session, running] = app_.recording_->CurrentVoiceRecordingSession();
  // The session number counts only while running is true; otherwise the answer is 0.
  return running ? session : 0;
}

void KeyBindingRoutes::ShowPreparingCard(VoiceRecordingMode mode, std::string_view label) {
  app_.recording_->ShowVoicePressPreparingCard(mode, label);
}

void KeyBindingRoutes::DismissPreparingCard(VoiceRecordingMode mode) {
  app_.recording_->DismissVoicePressPreparingCard(mode);
}

void KeyBindingRoutes::ToggleContinuousVoiceInput(std::string_view label) {
  app_.continuous_->ToggleContinuousVoiceInput(label);
}

}  // namespace korvalune::core
