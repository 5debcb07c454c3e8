/*
 * Connects the device session to the App's internals: settings, speech client, button state
 * machine, tray and Bluetooth permission. It uses the App's own locks, config_mu_ for reading the
 * provider and settings_mu_ for rebinding keys.
 */
#include "core/app/device_session_routes.h"

#include <chrono>

#include "base/format.h"
#include "core/app/app.h"
#include "product/identity.h"
#include "systray/tray.h"

namespace korvalune::core {

bool DeviceSessionRoutes::ShuttingDown() { return app_.ShuttingDown(); }

product::CopySet DeviceSessionRoutes::Copy() { return app_.Copy(); }

bool DeviceSessionRoutes::RequiresCloudDeviceID() {
  base::ReaderLock lock(app_.config_mu_);
  return product::NormalizeSTTProvider(app_.cfg_.stt.provider) == product::kProviderCloud;
}

bool DeviceSessionRoutes::HasSpeechClient() { return app_.STT() != nullptr; }

std::string DeviceSessionRoutes::NewTranslationActionID(std::string_view source) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(app_.clock_.WallNow().time_since_epoch())
          .count();
  return base::Sprintf("korvalune:translation:%s:%d", source, nanos);
}

// Takes settings_mu_ so that a rebind cannot interleave with a settings update. A caller already
// holding that mutex must not come through here.
void DeviceSessionRoutes::RebindGestures() {
  base::MutexLock serial(app_.settings_mu_);
  app_.RebindKeys();
}

void DeviceSessionRoutes::FeedButton(device::ButtonEvent event) {
  app_.btn_sm_->HandleEvent(event);
}

void DeviceSessionRoutes::ResetButtons() { app_.btn_sm_->Reset(); }

void DeviceSessionRoutes::ShowReadiness(const std::string& readiness, const std::string& agent) {
  systray::UpdateTrayConnectionReadiness(readiness, agent);
}

std::string DeviceSessionRoutes::DefaultAgent() { return app_.GetDefaultAgent(); }

// Without a Bluetooth object the answer is false, so a missing permission source is not reported
// as a denial.
bool DeviceSessionRoutes::BluetoothDeniedOrRestricted() {
  return app_.bluetooth_ && app_.bluetooth_->BluetoothPermissionDeniedOrRestricted();
}

}  // namespace korvalune::core
