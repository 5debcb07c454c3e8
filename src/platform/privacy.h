// The desktop's privacy database: which of the five protected services this process may use,
// and the prompts it raised.
//
// On Linux the states come from configuration instead of a system database: the environment
// variable KORVALUNE_PRIVACY holds a JSON object, or KORVALUNE_PRIVACY_FILE names a file with
// one, for example
//   {"input_monitoring": true, "accessibility": false, "screen_recording": false,
//    "microphone": 0, "bluetooth": 3, "grant_on_prompt": ["accessibility", "microphone"]}
// Booleans for the three access checks, the platform's integers for microphone and Bluetooth
// (0 not determined, 1 restricted, 2 denied, 3 authorized). A prompt for a service named in
// "grant_on_prompt" grants it, as a user who clicks Allow; any other prompt leaves the state
// (a microphone or Bluetooth prompt from "not determined" then records a denial). Without
// configuration the states are what the desktop gives, read at each check, and a prompt grants
// nothing: Accessibility is an X11 display with XTEST and an accessibility bus that answers,
// Screen Recording a display that answers, Bluetooth what the system bus says of BlueZ
// (bluez_authorization.h), the microphone always authorized (the mouse's microphone needs no
// system permission). Input Monitoring is the receiver's to decide (permission/), granted here.
//
// Threads: any; every operation is atomic.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/mutex.h"

namespace korvalune::platform {

enum class PrivacyService {
  kInputMonitoring,
  kAccessibility,
  kScreenRecording,
  kMicrophone,
  kBluetooth
};

struct PrivacyStates {
  bool input_monitoring = true;
  bool accessibility = true;
  bool screen_recording = true;
  int microphone = 3;
  int bluetooth = 3;
  bool grant_on_prompt[5] = {};  // by PrivacyService
  // Read from the desktop at each check instead of the values above (no configuration given).
  bool live = false;
};

// Parses the JSON form above; unknown members are ignored, a member of the wrong type is an
// error.
base::Result<PrivacyStates> ParsePrivacyStates(std::string_view json);

class X11Desktop;
// Accessibility on an X11 desktop: XTEST for typing and the accessibility bus for the focused
// field.
bool X11AccessibilityGranted(const X11Desktop& desktop);

// The states the environment configures (KORVALUNE_PRIVACY, else KORVALUNE_PRIVACY_FILE, else
// everything granted).
base::Result<PrivacyStates> LoadPrivacyStates();

class Privacy {
 public:
  explicit Privacy(PrivacyStates states = {});
  // Waits for the answers of microphone prompts still pending.
  ~Privacy();
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  bool PreflightListenEventAccess() const;
  bool IsProcessTrusted() const;
  // The Accessibility prompt; the trust right after it.
  bool IsProcessTrustedWithPrompt();
  bool PreflightScreenCaptureAccess() const;
  // The Screen Recording prompt; the access right after it.
  bool RequestScreenCaptureAccess();
  int MicrophoneAuthorization() const;
  // The microphone prompt. done runs on a thread of its own with the user's answer.
  void RequestMicrophoneAccess(std::function<void(bool granted)> done);
  int BluetoothAuthorization() const;
  // Creates a Bluetooth central for the permission prompt; it prompts when undetermined.
  void CreateBluetoothCentral();

  // True when the states are read from the desktop at each check.
  bool Live() const;

  // What the program asked for, for tests and diagnostics.
  int Prompts(PrivacyService service) const;
  int CentralsCreated() const;

 private:
  // True when the prompt grants.
  bool Prompt(PrivacyService service) KORVALUNE_REQUIRES(mu_);

  mutable base::Mutex mu_;  // a leaf lock
  PrivacyStates states_ KORVALUNE_GUARDED_BY(mu_);
  // The last live Accessibility answer and when it was read.
  mutable std::optional<std::pair<base::SteadyTime, bool>> live_accessibility_
      KORVALUNE_GUARDED_BY(mu_);
  int prompts_[5] KORVALUNE_GUARDED_BY(mu_) = {};
  int centrals_ KORVALUNE_GUARDED_BY(mu_) = 0;
  // Microphone answers, joined when the object goes.
  base::BlockingPool answers_{"privacy"};
};

// The process's privacy database, loaded from the environment on first use (a configuration
// that cannot be read is logged and the desktop's own states are used). Tests replace it.
extern base::Hook<Privacy&()> PrivacyHook;
inline Privacy& CurrentPrivacy() { return PrivacyHook(); }

}  // namespace korvalune::platform
