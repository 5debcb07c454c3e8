/*
 * Keeps the latest issue of each kind and serves the set as JSON; beside that it reads a device's
 * profile and cloud ids and picks the card text for a mouse whose voice is not ready. Writers
 * replace or erase an entry under the lock, while readers copy the entries out under it and build
 * the JSON from the copy. The cloud id lookup passes the profile check first, so a device of
 * another profile is not asked for one.
 */
#include "core/link/device_issue_registry.h"

#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"

namespace korvalune::core {

base::Json ToJson(const RuntimeDeviceIssue& issue) {
  base::Json j = base::Json::object();
  j["kind"] = issue.kind;
  if (!issue.source.empty()) j["source"] = issue.source;
  if (!issue.message.empty()) j["message"] = issue.message;
  if (issue.last_seen_at != base::WallTime{}) {
    j["lastSeenAt"] = base::FormatRFC3339Nano(issue.last_seen_at);
  }
  return j;
}

void DeviceIssueRegistry::Record(std::string_view kind, std::string_view source,
                                 std::string_view message) {
  if (kind.empty()) return;
  // Built before the lock is taken, which keeps the string copies and the clock call outside it.
  RuntimeDeviceIssue issue{std::string(kind), std::string(source), std::string(message),
                           clock_.WallNow()};
  base::MutexLock lock(mu_);
  issues_.insert_or_assign(std::string(kind), std::move(issue));
}

void DeviceIssueRegistry::Clear(std::string_view kind) {
  if (kind.empty()) return;
  base::MutexLock lock(mu_);
  // The map compares with std::less<>, so the lookup needs no temporary string; a kind that is not
  // stored is a no-op.
  if (auto it = issues_.find(kind); it != issues_.end()) issues_.erase(it);
}

std::vector<RuntimeDeviceIssue> DeviceIssueRegistry::Issues() const {
  static constexpr std::string_view kOrder[] = {kIssueCloudDeviceIDMissing,
                                                kIssueBluetoothRuntimeUnavailable};
  std::vector<RuntimeDeviceIssue> out;
  base::MutexLock lock(mu_);
  for (std::string_view kind : kOrder) {
    if (auto it = issues_.find(kind); it != issues_.end()) out.push_back(it->second);
  }
  // Second pass, in the map's key order; the test against kOrder keeps a kind from being listed
  // twice.
  for (const auto& [kind, issue] : issues_) {
    if (std::find(std::begin(kOrder), std::end(kOrder), kind) == std::end(kOrder)) {
      out.push_back(issue);
    }
  }
  return out;
}

base::Json DeviceIssueRegistry::IssuesJson() const {
  base::Json list = base::Json::array();
  for (const RuntimeDeviceIssue& issue : Issues()) list.push_back(ToJson(issue));
  return list;
}

std::string MouseDeviceProfileID(device::MouseDevice* device) {
  // A dynamic_cast of null gives null, so no device and a device without a profile both end in the
  // empty id.
  auto* profile = dynamic_cast<device::DeviceProfileProvider*>(device);
  if (profile == nullptr) return {};
  return std::string(base::TrimSpace(profile->ProfileID()));
}

std::optional<std::string> CloudSTTDeviceID(device::MouseDevice* device) {
  const std::string profile = MouseDeviceProfileID(device);
  if (profile != device::kProfileCommandBLE0601 && profile != device::kProfileDongle24G) {
    return std::nullopt;
  }
  auto* provider = dynamic_cast<device::CloudDeviceIDProvider*>(device);
  if (provider == nullptr) return std::nullopt;
  std::string id = provider->CloudDeviceID();
  if (id.empty()) return std::nullopt;
  return id;
}

std::pair<std::string, std::string> CloudDeviceIDMissingCopy(device::ConnectionKind kind,
                                                             const product::CopySet& copy) {
  const bool receiver = kind == device::ConnectionKind::kDongle24G;
  if (copy.IsEnglish()) {
    return {"Mouse voice is not ready yet",
            receiver ? "Replug the USB dongle and try again after it reconnects."
                     : "Reconnect the mouse and try again after it reconnects."};
  }
  return {"鼠标语音还没准备好", receiver ? "请重新插拔接收器，等鼠标重新连接后再长按说话。"
                                         : "请重新连接鼠标，连接恢复后再长按说话。"};
}

}  // namespace korvalune::core
