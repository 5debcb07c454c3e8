// The App's side of the device session: its shutdown and texts, the speech settings behind the
// mouse's cloud id, the key machines and the gesture rebinding, the key bindings and the
// recording a device switch resets, the tray's readiness and the Bluetooth authorization, each
// reached through the App at the time of the call.
#pragma once

#include "core/link/device_session.h"

namespace korvalune::core {

class App;

class DeviceSessionAdapter final : public DeviceSessionHost,
                                   public CloudSpeechSettings,
                                   public DeviceKeyInput,
                                   public DeviceSessionKeys,
                                   public ReadinessDisplay,
                                   public BluetoothAuthorizationState {
 public:
  explicit DeviceSessionAdapter(App& app) : app_(app) {}
  DeviceSessionAdapter(const DeviceSessionAdapter&) = delete;
  DeviceSessionAdapter& operator=(const DeviceSessionAdapter&) = delete;

  bool ShuttingDown() override;
  product::CopySet Copy() override;

  // Reads the configured provider under the configuration lock.
  bool RequiresCloudDeviceID() override;
  bool HasSpeechClient() override;
  std::string NewTranslationActionID(std::string_view source) override;

  // Takes the settings lock, as every rebinding does.
  void RebindGestures() override;
  void FeedButton(device::ButtonEvent event) override;
  void ResetButtons() override;

  // The key binding and the recording are built after the session; no device reports before
  // App::Start, but a key event never reaches a part that is not there yet.
  std::optional<config::MouseGestureActions> GestureActions(device::Button button) override;
  void SyncIsolation() override;
  // Reads the button settings under the configuration lock.
  Labels KeyLabels() override;
  void ResetRecording(std::string_view reason) override;

  void ShowReadiness(const std::string& readiness, const std::string& agent) override;
  std::string DefaultAgent() override;

  // False before the Bluetooth permission is built.
  bool BluetoothDeniedOrRestricted() override;

 private:
  App& app_;
};

}  // namespace korvalune::core
