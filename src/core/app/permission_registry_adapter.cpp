/*
 * Supplies the permission registry's fallback checks from the text and screenshot code, and its
 * Bluetooth answers from the App's Bluetooth component.
 */
#include "core/app/permission_registry_adapter.h"

#include "core/app/app.h"
#include "core/text/typing.h"
#include "core/translation/screenshots.h"

namespace korvalune::core {

std::optional<bool> PermissionRegistryAdapter::DefaultAccessibility() {
  return text::TextInputPermissionReady();
}

std::optional<bool> PermissionRegistryAdapter::DefaultScreenRecording() {
  return EnsureScreenRecordingPermission();
}

std::string PermissionRegistryAdapter::BluetoothWord(const std::string& authorization) {
  // Until bluetooth_ is built, the authorization word passes through unchanged; afterwards that
  // component may replace it.
  return app_.bluetooth_ ? app_.bluetooth_->RuntimeBluetoothPermissionAuthorization(authorization)
                         : authorization;
}

void PermissionRegistryAdapter::ReconcileBluetooth() {
  if (app_.bluetooth_) app_.bluetooth_->ReconcileBluetoothPermission();
}

}  // namespace korvalune::core
