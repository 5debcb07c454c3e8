/*
 * Answers the device session's questions by asking the App at each call, and sends readiness to
 * the tray. Nothing is cached, so a changed provider or agent shows at the next call.
 */
#include "core/app/device_session_adapter.h"

#include <chrono>

#include "base/format.h"
#include "core/app/app.h"
#include "product/identity.h"
#include "systray/tray.h"

namespace korvalune::core {

bool DeviceSessionAdapter::ShuttingDown() { return app_.ShuttingDown(); }

product::CopySet DeviceSessionAdapter::Copy() { return app_.Copy(); }

bool DeviceSessionAdapter::RequiresCloudDeviceID() {
  bool cloud = false;
  // The callback writes to a local by reference, so it must finish before ReadConfig returns.
  app_.ReadConfig([&](const config::Config& cfg) {
    cloud = product::NormalizeSTTProvider(cfg.stt.provider) == product::kProviderCloud;
  });
  return cloud;
}

bool DeviceSessionAdapter::HasSpeechClient() { return app_.STT() != nullptr; }

std::string DeviceSessionAdapter::NewTranslationActionID(std::string_view source) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(app_.Clock().WallNow().time_since_epoch())
          .count();
  // Source "key" at 1500 ns gives "korvalune:translation:key:1500".
  return base::Sprintf("korvalune:translation:%s:%d", source, nanos);
}

void DeviceSessionAdapter::ShowReadiness(const std::string& readiness, const std::string& agent) {
  systray::UpdateTrayConnectionReadiness(readiness, agent);
}

std::string DeviceSessionAdapter::DefaultAgent() { return app_.GetDefaultAgent(); }

}  // namespace korvalune::core
