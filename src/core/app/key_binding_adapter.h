// The App's side of the key binding: the current device and its native-button isolation, the
// configuration and texts, the voice recording and continuous dictation, each reached through
// the App's components at the time of the call, and the Input Monitoring permission.
#pragma once

#include "core/keys/key_binding.h"

namespace korvalune::core {

class App;

class KeyBindingAdapter final : public KeyDevice,
                                public KeySettings,
                                public KeyRecording,
                                public ContinuousDictationToggle,
                                public InputMonitoringPermission {
 public:
  explicit KeyBindingAdapter(App& app) : app_(app) {}
  KeyBindingAdapter(const KeyBindingAdapter&) = delete;
  KeyBindingAdapter& operator=(const KeyBindingAdapter&) = delete;

  std::string CurrentProfile() override;
  bool DeviceConnected() override;
  void SetNativeIsolation(device::Button button, bool enabled) override;

  // Under the App's configuration lock (read side).
  void ReadConfig(const std::function<void(const config::Config&)>& fn) override;
  product::CopySet Copy() override;

  bool StartRecording(VoiceRecordingMode mode, const RecordingTiming& timing) override;
  void StopRecordingAt(std::uint64_t session, base::SteadyTime at) override;
  void CancelRecording(std::uint64_t session) override;
  std::uint64_t CurrentSession() override;
  void ShowPreparingCard(VoiceRecordingMode mode, std::string_view label) override;
  void DismissPreparingCard(VoiceRecordingMode mode) override;

  void ToggleContinuousVoiceInput(std::string_view label) override;

  // The App's permission registry.
  bool InputMonitoringGranted() override;
  bool ReportInputMonitoringIssue() override;

 private:
  App& app_;
};

}  // namespace korvalune::core
