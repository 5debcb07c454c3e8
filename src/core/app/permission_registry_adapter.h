// The App's side of the permission registry: the Accessibility and screen-capture checks the
// runtime makes itself while the control API has installed none, and the Bluetooth
// permission's word and reconciliation (nothing to change before that component is built).
#pragma once

#include <optional>
#include <string>

#include "core/shared/permission_registry.h"

namespace korvalune::core {

class App;

class PermissionRegistryAdapter final : public PermissionChecks {
 public:
  // app outlives the adapter.
  explicit PermissionRegistryAdapter(App& app) : app_(app) {}
  PermissionRegistryAdapter(const PermissionRegistryAdapter&) = delete;
  PermissionRegistryAdapter& operator=(const PermissionRegistryAdapter&) = delete;

  std::optional<bool> DefaultAccessibility() override;
  std::optional<bool> DefaultScreenRecording() override;
  std::string BluetoothWord(const std::string& authorization) override;
  void ReconcileBluetooth() override;

 private:
  App& app_;
};

}  // namespace korvalune::core
