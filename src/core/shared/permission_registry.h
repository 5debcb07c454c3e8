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

class PermissionRegistry {
 public:
  struct Options {
    base::Clock* clock = &base::RealClock();
    // The checks used when none is installed: Accessibility trust and screen-capture access
    // as the runtime asks for them itself. Absent: no check (counts as granted).
    std::function<bool()> default_accessibility = nullptr;
    std::function<bool()> default_screen_recording = nullptr;
    // The Bluetooth word as the runtime reports it ("requesting" while a request is pending).
    std::function<std::string(const std::string&)> bluetooth_word = nullptr;
    // Records or clears the "bluetooth" issue from the current authorization; run first by
    // Reconcile.
    std::function<void()> reconcile_bluetooth = nullptr;
  };

  PermissionRegistry() : PermissionRegistry(Options{}) {}
  explicit PermissionRegistry(Options options);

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

 private:
  RuntimePermissionPreflights EffectiveLocked() const KORVALUNE_REQUIRES(mu_);
  static std::function<bool()> CheckFor(const RuntimePermissionPreflights& p,
                                        std::string_view kind);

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
