// The App's side of the device session: its shutdown and texts, the speech settings behind the
// mouse's cloud id, and the tray's readiness word with the default agent, each read through the
// App's public calls at the time of the call. The keys, the recording and the Bluetooth
// permission are handed to the session directly (DeviceSession::Bind).
#pragma once

#include "core/link/device_session.h"

namespace korvalune::core {

class App;

class DeviceSessionAdapter final : public DeviceSessionHost,
                                   public CloudSpeechSettings,
                                   public ReadinessDisplay {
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

  void ShowReadiness(const std::string& readiness, const std::string& agent) override;
  std::string DefaultAgent() override;

 private:
  App& app_;
};

}  // namespace korvalune::core
