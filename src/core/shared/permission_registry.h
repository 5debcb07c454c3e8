// The permission problems the runtime has met and the current grant state of each privacy
// permission, as served in the runtime status. The checks that answer "is it granted" are
// installed by the control API (the only process part that may ask the platform for them);
// without them fixed defaults apply.
//
// Any thread may call any operation. The lock guards only the issue map and the installed
// checks; checks are always called after it is released, so a check may itself record or clear
// issues.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/shared/lock_order.h"

namespace korvalune::core {

inline constexpr std::string_view kPermissionInputMonitoring = "input_monitoring";
inline constexpr std::string_view kPermissionAccessibility = "accessibility";
inline constexpr std::string_view kPermissionScreenRecording = "screen_recording";
inline constexpr std::string_view kPermissionMicrophone = "microphone";
inline constexpr std::string_view kPermissionBluetooth = "bluetooth";

struct RuntimePermissionIssue {
  std::string kind;
  std::string source;
  bool requires_restart = false;
  std::string settings_pane;
  base::WallTime last_seen_at{};
  bool operator==(const RuntimePermissionIssue&) const = default;
};
base::Json ToJson(const RuntimePermissionIssue& issue);

struct RuntimePermissionState {
  bool granted = false;
  std::string status;  // an authorization word; empty for the four plain checks
  bool operator==(const RuntimePermissionState&) const = default;
};
base::Json ToJson(const RuntimePermissionState& state);

// The checks; any may be absent.
struct RuntimePermissionPreflights {
  std::function<bool()> InputMonitoring = nullptr;
  std::function<bool()> Accessibility = nullptr;
  std::function<bool()> ScreenRecording = nullptr;
  std::function<bool()> Microphone = nullptr;
  std::function<std::string()> BluetoothAuthorization = nullptr;  // "authorized", "denied", ...
  std::function<base::Error()> BluetoothWarmup = nullptr;
};

// What the registry asks of the runtime besides the installed checks. Any thread may call
// these; the registry calls them only after releasing its lock, so an implementation may
// itself record or clear issues.
class PermissionChecks {
 public:
  // The checks used while none is installed for the kind: Accessibility trust and
  // screen-capture access as the runtime asks for them itself. Nothing: the runtime has no
  // such check (the permission counts as granted, and no issue of its kind is cleared).
  virtual std::optional<bool> DefaultAccessibility() = 0;
  virtual std::optional<bool> DefaultScreenRecording() = 0;
  // The Bluetooth word as the runtime reports it ("requesting" while a request is pending),
  // from the installed check's authorization word.
  virtual std::string BluetoothWord(const std::string& authorization) = 0;
  // Records or clears the "bluetooth" issue from the current authorization; run first by
  // Reconcile.
  virtual void ReconcileBluetooth() = 0;

 protected:
  ~PermissionChecks() = default;
};

// A runtime without checks of its own: no default checks, the Bluetooth word as the installed
// check gives it, nothing to reconcile. Stateless; lives for the whole process.
PermissionChecks& NoPermissionChecks();

// The Input Monitoring permission the voice key's isolation needs. Called while the isolation
// is synced: with the binding lock held (a rebinding) or with no lock (a device change); takes
// only leaf locks. Implemented by PermissionRegistry under the "input_monitoring" kind.
class InputMonitoringPermission {
 public:
  virtual ~InputMonitoringPermission() = default;
  virtual bool InputMonitoringGranted() = 0;
  // Reports the missing permission; true when that was a new issue.
  virtual bool ReportInputMonitoringIssue() = 0;
};

class PermissionRegistry final : public InputMonitoringPermission {
 public:
  struct Options {
    base::Clock* clock = &base::RealClock();
  };

  // checks outlives the registry.
  explicit PermissionRegistry(PermissionChecks& checks);
  PermissionRegistry(PermissionChecks& checks, Options options);

  void SetPreflights(RuntimePermissionPreflights preflights);
  // The installed checks, no defaults.
  RuntimePermissionPreflights Configured() const;

  // Stores the issue under its kind, replacing any (nothing for an empty kind).
  void Record(std::string_view kind, std::string_view source, std::string_view settings_pane,
              bool requires_restart);
  // Stores it only when the kind has no issue yet; true when it stored one.
  bool Ensure(std::string_view kind, std::string_view source, std::string_view settings_pane,
              bool requires_restart);
  void Clear(std::string_view kind);

  // Bluetooth first, then drops every issue whose kind has a check that now reports granted.
  void Reconcile();
  // In the fixed kind order, then other kinds.
  std::vector<RuntimePermissionIssue> Issues() const;
  // The installed checks' answers by kind; empty when none is installed.
  std::map<std::string, RuntimePermissionState> States() const;
  bool Granted(std::string_view kind) const;

  // InputMonitoringPermission: the "input_monitoring" issue, reported by the voice key's
  // isolation.
  bool InputMonitoringGranted() override;
  bool ReportInputMonitoringIssue() override;

 private:
  // The answer of the check for kind: the installed one, else the runtime's default; nothing
  // when neither exists. Called without the lock.
  std::optional<bool> Check(const RuntimePermissionPreflights& installed,
                            std::string_view kind) const;

  PermissionChecks& checks_;
  const Options options_;
  mutable base::Mutex mu_{base::LockRank::kLeaf, "PermissionRegistry::mu_"};
  std::map<std::string, RuntimePermissionIssue, std::less<>> issues_ KORVALUNE_GUARDED_BY(mu_);
  RuntimePermissionPreflights installed_ KORVALUNE_GUARDED_BY(mu_);
};

// The platform's guidance sentences for a missing Accessibility or Screen Recording
// permission, which the text-input and screenshot layers put into their errors.
std::string AccessibilityGuidance(std::string_view app_name);
std::string ScreenRecordingGuidance(std::string_view app_name);
bool IsAccessibilityPermissionError(const base::Error& err, std::string_view app_name);
bool IsScreenRecordingPermissionError(const base::Error& err, std::string_view app_name);

}  // namespace korvalune::core
