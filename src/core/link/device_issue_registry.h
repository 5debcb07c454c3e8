// The device issues the runtime has met, served in the runtime status beside the permission
// issues: the mouse's voice not ready for the cloud recogniser ("cloudDeviceIdMissing") and the
// system Bluetooth service that would not start ("bluetoothRuntimeUnavailable"). Any thread may
// call any operation; the lock guards only the map and is a leaf.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/shared/lock_order.h"
#include "device/mouse_device.h"
#include "product/copy.h"

namespace korvalune::core {

inline constexpr std::string_view kIssueCloudDeviceIDMissing = "cloudDeviceIdMissing";
inline constexpr std::string_view kIssueBluetoothRuntimeUnavailable = "bluetoothRuntimeUnavailable";
inline constexpr std::string_view kCloudDeviceIDMissingMessage = "鼠标语音还没准备好";
inline constexpr std::string_view kBluetoothRuntimeUnavailableMessage =
    "系统蓝牙服务暂时不可用，请重新打开 Mavlin 后再试。";

struct RuntimeDeviceIssue {
  std::string kind;
  std::string source;
  std::string message;
  base::WallTime last_seen_at{};
  bool operator==(const RuntimeDeviceIssue&) const = default;
};
// {"kind", "source"?, "message"?, "lastSeenAt"?} in this order; empty members are left out.
base::Json ToJson(const RuntimeDeviceIssue& issue);

class DeviceIssueRegistry {
 public:
  explicit DeviceIssueRegistry(base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // Stores the issue with the present time, replacing an earlier one of the kind.
  void Record(std::string_view kind, std::string_view source, std::string_view message);
  void Clear(std::string_view kind);
  // "cloudDeviceIdMissing", then "bluetoothRuntimeUnavailable", then any other kind.
  std::vector<RuntimeDeviceIssue> Issues() const;
  // The same as a JSON list.
  base::Json IssuesJson() const;

 private:
  base::Clock& clock_;
  mutable base::Mutex mu_{base::LockRank::kLeaf, "DeviceIssueRegistry::mu_"};
  std::map<std::string, RuntimeDeviceIssue, std::less<>> issues_ KORVALUNE_GUARDED_BY(mu_);
};

// The mouse's cloud device id, asked only of the two known profiles; nothing when the device
// offers none or has not read it yet.
std::optional<std::string> CloudSTTDeviceID(device::MouseDevice* device);
// The profile id of the device (trimmed), or "" (also for no device).
std::string MouseDeviceProfileID(device::MouseDevice* device);

// The card texts (title, body) telling that the mouse's voice is not ready, by connection kind.
std::pair<std::string, std::string> CloudDeviceIDMissingCopy(device::ConnectionKind kind,
                                                             const product::CopySet& copy);

}  // namespace korvalune::core
