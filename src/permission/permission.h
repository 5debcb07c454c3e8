// The five privacy permissions the program depends on: checks that never prompt, requests,
// the System Settings panes, the microphone pre-request and the two recovery guides.
//
// Threads: any. The checks, the Accessibility prompt and the openers run on the caller's
// thread (an opener blocks until the opener program ends); the Bluetooth request is handed to
// the process main loop without waiting; the microphone answer arrives on a thread of the
// privacy service.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "notification/card_option.h"

namespace korvalune::permission {

bool PreflightInputMonitoringPermission();
bool PreflightAccessibilityPermission();
bool PreflightScreenRecordingPermission();
bool PreflightMicrophonePermission();
inline bool HasMicrophone() { return PreflightMicrophonePermission(); }
// 0 not determined, 1 restricted, 2 denied, 3 allowed always.
int BluetoothAuthorization();

base::Error OpenInputMonitoringSettings();
base::Error OpenAccessibilitySettings();
base::Error OpenScreenRecordingSettings();
base::Error OpenMicrophoneSettings();
base::Error OpenBluetoothSettings();

struct AccessibilityRequestResult {
  bool OK = false;
  bool Granted = false;
  std::string Message;
};
// {"ok", "granted", "message"}; the message is left out when empty.
base::Json ToJson(const AccessibilityRequestResult& r);

AccessibilityRequestResult RequestAccessibilityPermission();
// Asks the main loop to create the process's Bluetooth central once; returns at once.
base::Error RequestBluetoothAuthorization();
void PreRequestMicrophone();
// Where the desktop grants Accessibility itself (no privacy configuration), the guide shows
// this card with the remedy in place of a settings pane.
void ShowAccessibilityGuide();
notification::CardOption AccessibilityBusGuideCard(std::string_view locale);
void ShowScreenRecordingGuide();

}  // namespace korvalune::permission
