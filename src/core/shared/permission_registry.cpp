/*
 * Keeps at most one issue per permission kind and answers grant questions from replaceable checks,
 * with both convertible to JSON. Work that runs installed checks first copies the set under mu_
 * and calls it unlocked. Record and Ensure add issues, while Clear and Reconcile remove them.
 * Check is the shared resolver behind Reconcile and Granted, whereas States asks the installed
 * checks directly. The guidance builders and their matchers share wording, so an error's text can
 * be traced back to the missing permission.
 */
#include "core/shared/permission_registry.h"

#include <algorithm>

#include "base/timefmt.h"

namespace korvalune::core {

// Only kind is written unconditionally. An absent requiresRestart means false, and a
// default-constructed last_seen_at counts as unset and is left out.
base::Json ToJson(const RuntimePermissionIssue& issue) {
  base::Json j = base::Json::object();
  j["kind"] = issue.kind;
  if (!issue.source.empty()) j["source"] = issue.source;
  if (issue.requires_restart) j["requiresRestart"] = true;
  if (!issue.settings_pane.empty()) j["settingsPane"] = issue.settings_pane;
  if (issue.last_seen_at != base::WallTime{}) {
    j["lastSeenAt"] = base::FormatRFC3339Nano(issue.last_seen_at);
  }
  return j;
}

base::Json ToJson(const RuntimePermissionState& state) {
  base::Json j = base::Json::object();
  j["granted"] = state.granted;
  if (!state.status.empty()) j["status"] = state.status;
  return j;
}

namespace {

// Returning nullopt rather than false matters: Granted turns it into true, while Reconcile leaves
// the issue in place.
class NoChecks final : public PermissionChecks {
 public:
  std::optional<bool> DefaultAccessibility() override { return std::nullopt; }
  std::optional<bool> DefaultScreenRecording() override { return std::nullopt; }
  std::string BluetoothWord(const std::string& authorization) override { return authorization; }
  void ReconcileBluetooth() override {}
};

}  // namespace

PermissionChecks& NoPermissionChecks() {
  static NoChecks checks;
  return checks;
}

PermissionRegistry::PermissionRegistry(PermissionChecks& checks)
    : PermissionRegistry(checks, Options{}) {}

PermissionRegistry::PermissionRegistry(PermissionChecks& checks, Options options)
    : checks_(checks), options_(options) {}

void PermissionRegistry::SetPreflights(RuntimePermissionPreflights preflights) {
  base::MutexLock lock(mu_);
  installed_ = std::move(preflights);
}

RuntimePermissionPreflights PermissionRegistry::Configured() const {
  base::MutexLock lock(mu_);
  return installed_;
}

// The issue, with its clock reading, is built before the lock is taken, so mu_ covers only the map
// write. Recording a kind again overwrites every field and renews last_seen_at.
void PermissionRegistry::Record(std::string_view kind, std::string_view source,
                                std::string_view settings_pane, bool requires_restart) {
  if (kind.empty()) return;
  RuntimePermissionIssue issue{std::string(kind), std::string(source), requires_restart,
                               std::string(settings_pane), options_.clock->WallNow()};
  base::MutexLock lock(mu_);
  issues_.insert_or_assign(std::string(kind), std::move(issue));
}

bool PermissionRegistry::Ensure(std::string_view kind, std::string_view source,
                                std::string_view settings_pane, bool requires_restart) {
  if (kind.empty()) return false;
  RuntimePermissionIssue issue{std::string(kind), std::string(source), requires_restart,
                               std::string(settings_pane), options_.clock->WallNow()};
  base::MutexLock lock(mu_);
  // try_emplace leaves an existing entry untouched, including its last_seen_at. A second Ensure
  // for the same kind therefore returns false until Clear or Reconcile has removed the first.
  return issues_.try_emplace(std::string(kind), std::move(issue)).second;
}

void PermissionRegistry::Clear(std::string_view kind) {
  if (kind.empty()) return;
  base::MutexLock lock(mu_);
  if (auto it = issues_.find(kind); it != issues_.end()) issues_.erase(it);
}

std::optional<bool> PermissionRegistry::Check(const RuntimePermissionPreflights& in,
                                              std::string_view kind) const {
  // An empty std::function throws when called, so a missing check becomes nullopt here.
  const auto run = [](const std::function<bool()>& check) -> std::optional<bool> {
    if (!check) return std::nullopt;
    return check();
  };
  if (kind == kPermissionMicrophone) return run(in.Microphone);
  if (kind == kPermissionInputMonitoring) return run(in.InputMonitoring);
  if (kind == kPermissionAccessibility) {
    // Only this kind and screen recording fall back to a runtime default. An installed check wins
    // even when it answers false.
    return in.Accessibility ? run(in.Accessibility) : checks_.DefaultAccessibility();
  }
  if (kind == kPermissionScreenRecording) {
    return in.ScreenRecording ? run(in.ScreenRecording) : checks_.DefaultScreenRecording();
  }
  // Bluetooth and unknown kinds end here. Reconcile thus never clears a Bluetooth issue through
  // its own loop and leaves that to ReconcileBluetooth.
  return std::nullopt;
}

void PermissionRegistry::Reconcile() {
  checks_.ReconcileBluetooth();
  // Kinds and checks are copied under one lock, then evaluated without it, because Clear takes mu_
  // itself and a check may change the issue map while it runs.
  std::vector<std::string> kinds;
  RuntimePermissionPreflights installed;
  {
    base::MutexLock lock(mu_);
    for (const auto& [kind, issue] : issues_) kinds.push_back(kind);
    installed = installed_;
  }
  for (const std::string& kind : kinds) {
    // Comparing the optional with true keeps the issue both for a denial and for a missing check.
    if (Check(installed, kind) == true) Clear(kind);
  }
}

std::vector<RuntimePermissionIssue> PermissionRegistry::Issues() const {
  static constexpr std::string_view kOrder[] = {
      kPermissionInputMonitoring, kPermissionAccessibility, kPermissionScreenRecording,
      kPermissionMicrophone, kPermissionBluetooth};
  base::MutexLock lock(mu_);
  std::vector<RuntimePermissionIssue> out;
  // With issues for "accessibility", "zoom" and "input_monitoring", this pass emits
  // input_monitoring and then accessibility; the next loop appends zoom. Kinds outside kOrder
  // follow in the map's key order.
  for (std::string_view kind : kOrder) {
    if (auto it = issues_.find(kind); it != issues_.end()) out.push_back(it->second);
  }
  for (const auto& [kind, issue] : issues_) {
    if (std::find(std::begin(kOrder), std::end(kOrder), kind) == std::end(kOrder)) {
      out.push_back(issue);
    }
  }
  return out;
}

std::map<std::string, RuntimePermissionState> PermissionRegistry::States() const {
  const RuntimePermissionPreflights p = Configured();
  std::map<std::string, RuntimePermissionState> out;
  // The pairs point into the local copy p, which outlives the loop. A kind without an installed
  // check gets no entry, and the runtime defaults are not consulted.
  for (auto [kind, check] : {std::pair{kPermissionInputMonitoring, &p.InputMonitoring},
                             {kPermissionAccessibility, &p.Accessibility},
                             {kPermissionScreenRecording, &p.ScreenRecording},
                             {kPermissionMicrophone, &p.Microphone}}) {
    if (*check) out[std::string(kind)] = RuntimePermissionState{(*check)(), {}};
  }
  if (p.BluetoothAuthorization) {
    std::string word = p.BluetoothAuthorization();
    // The grant is judged on the mapped word. If the check says "authorized" but BluetoothWord
    // returns "requesting", the entry becomes granted=false with status "requesting".
    word = checks_.BluetoothWord(word);
    out[std::string(kPermissionBluetooth)] = RuntimePermissionState{word == "authorized", word};
  }
  return out;
}

bool PermissionRegistry::Granted(std::string_view kind) const {
  const RuntimePermissionPreflights installed = Configured();
  // Bluetooth is strict: without a check it counts as not granted, and the raw authorization word
  // is compared, without BluetoothWord. The other kinds count as granted when Check has no answer.
  if (kind == kPermissionBluetooth) {
    return installed.BluetoothAuthorization && installed.BluetoothAuthorization() == "authorized";
  }
  return Check(installed, kind).value_or(true);
}

bool PermissionRegistry::InputMonitoringGranted() { return Granted("input_monitoring"); }

bool PermissionRegistry::ReportInputMonitoringIssue() {
  // Ensure rather than Record, so repeated reports return true only for the first one while the
  // issue stands.
  return Ensure("input_monitoring", "native_button_isolation", "Privacy_ListenEvent", true);
}

std::string AccessibilityGuidance(std::string_view app_name) {
  return "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 " + std::string(app_name) +
         " 控制电脑";
}

std::string ScreenRecordingGuidance(std::string_view app_name) {
  return "macOS 需要在 系统设置 > 隐私与安全性 > 屏幕录制 中允许 " + std::string(app_name) +
         " 捕捉屏幕";
}

namespace {
// Matches the full sentence for this app name, or both fixed fragments anywhere in the message.
// The second route still recognises guidance that was written with a different app name. An empty
// error never matches.
bool MatchesGuidance(const base::Error& err, const std::string& sentence, std::string_view head,
                     std::string_view tail) {
  if (!err) return false;
  const std::string& text = err.Message();
  if (text.find(sentence) != std::string::npos) return true;
  return text.find(head) != std::string::npos && text.find(tail) != std::string::npos;
}
}  // namespace

bool IsAccessibilityPermissionError(const base::Error& err, std::string_view app_name) {
  return MatchesGuidance(err, AccessibilityGuidance(app_name),
                         "系统设置 > 隐私与安全性 > 辅助功能 中允许", "控制电脑");
}

bool IsScreenRecordingPermissionError(const base::Error& err, std::string_view app_name) {
  return MatchesGuidance(err, ScreenRecordingGuidance(app_name),
                         "系统设置 > 隐私与安全性 > 屏幕录制 中允许", "捕捉屏幕");
}

}  // namespace korvalune::core
