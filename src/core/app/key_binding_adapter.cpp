/*
 * Turns the key binding's requests into calls on the App's devices, configuration, recording,
 * continuous dictation and permissions. It stores nothing but the App reference, so each answer
 * reflects the component at that moment. recording_ and continuous_ must be in place before the
 * key binding makes the calls that go through them.
 */
#include "core/app/key_binding_adapter.h"

#include "core/app/app.h"
#include "device/mouse_device.h"
#include "device/native_button_isolation.h"

namespace korvalune::core {

std::string KeyBindingAdapter::CurrentProfile() {
  // A missing device and a device without the profile interface both end as a null p, and so as
  // the empty profile id.
  auto* p = dynamic_cast<device::DeviceProfileProvider*>(app_.devices_->Current().get());
  return p ? p->ProfileID() : std::string();
}

bool KeyBindingAdapter::DeviceConnected() {
  // Current() is read once, so the null test and IsConnected() concern the same device.
  auto mouse = app_.devices_->Current();
  return mouse && mouse->IsConnected();
}

void KeyBindingAdapter::SetNativeIsolation(device::Button button, bool enabled) {
  device::SetNativeButtonIsolationEnabled(button, enabled);
}

void KeyBindingAdapter::ReadConfig(const std::function<void(const config::Config&)>& fn) {
  // The read lock is held while fn runs: fn must not take config_mu_ for writing, and a reference
  // to the configuration kept after it returns is no longer guarded.
  base::ReaderLock lock(app_.config_mu_);
  fn(app_.cfg_);
}

product::CopySet KeyBindingAdapter::Copy() { return app_.Copy(); }

bool KeyBindingAdapter::StartRecording(VoiceRecordingMode mode, const RecordingTiming& timing) {
  return app_.recording_->StartVoiceRecordingWithTiming(mode, timing);
}

void KeyBindingAdapter::StopRecordingAt(std::uint64_t session, base::SteadyTime at) {
  app_.recording_->StopVoiceRecordingAt(at, session);
}

void KeyBindingAdapter::CancelRecording(std::uint64_t session) {
  app_.recording_->CancelVoiceRecording(session);
}

std::uint64_t KeyBindingAdapter::CurrentSession() {
  auto [session, running] = app_.recording_->CurrentVoiceRecordingSession();
  // Callers see 0 for "nothing running", even if the recording still reports a session number with
  // running false.
  return running ? session : 0;
}

void KeyBindingAdapter::ShowPreparingCard(VoiceRecordingMode mode, std::string_view label) {
  app_.recording_->ShowVoicePressPreparingCard(mode, label);
}

void KeyBindingAdapter::DismissPreparingCard(VoiceRecordingMode mode) {
  app_.recording_->DismissVoicePressPreparingCard(mode);
}

void KeyBindingAdapter::ToggleContinuousVoiceInput(std::string_view label) {
  app_.continuous_->ToggleContinuousVoiceInput(label);
}

bool KeyBindingAdapter::InputMonitoringGranted() {
  return app_.permissions_.Granted("input_monitoring");
}

bool KeyBindingAdapter::ReportInputMonitoringIssue() {
  return app_.permissions_.Ensure("input_monitoring", "native_button_isolation",
                                  "Privacy_ListenEvent", true);
}

}  // namespace korvalune::core
