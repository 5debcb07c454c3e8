#include "permission/permission.h"

#include <cstdio>

#include "base/context.h"
#include "log/plain.h"
#include "platform/privacy.h"
#include "platform/process_loop.h"
#include "platform/programs.h"

namespace korvalune::permission {

namespace {

base::Error OpenPane(const char* url) {
  return platform::RunProgramCombined(base::Context::Background(), "open", {url}, nullptr);
}

// Created once on the main loop and kept for the life of the process.
bool bluetooth_central_created = false;  // touched only on the main loop's thread

}  // namespace

bool PreflightInputMonitoringPermission() {
  return platform::CurrentPrivacy().PreflightListenEventAccess();
}
bool PreflightAccessibilityPermission() { return platform::CurrentPrivacy().IsProcessTrusted(); }
bool PreflightScreenRecordingPermission() {
  return platform::CurrentPrivacy().PreflightScreenCaptureAccess();
}
bool PreflightMicrophonePermission() {
  return platform::CurrentPrivacy().MicrophoneAuthorization() == 3;
}
int BluetoothAuthorization() { return platform::CurrentPrivacy().BluetoothAuthorization(); }

base::Error OpenInputMonitoringSettings() {
  return OpenPane("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
}
base::Error OpenAccessibilitySettings() {
  return OpenPane("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
}
base::Error OpenScreenRecordingSettings() {
  return OpenPane("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}
base::Error OpenMicrophoneSettings() {
  return OpenPane("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
}
base::Error OpenBluetoothSettings() {
  return OpenPane("x-apple.systempreferences:com.apple.Bluetooth");
}

base::Json ToJson(const AccessibilityRequestResult& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK;
  j["granted"] = r.Granted;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

AccessibilityRequestResult RequestAccessibilityPermission() {
  platform::Privacy& privacy = platform::CurrentPrivacy();
  if (privacy.IsProcessTrusted()) return {true, true, ""};
  privacy.IsProcessTrustedWithPrompt();
  return {true, privacy.IsProcessTrusted(), "accessibility permission requested"};
}

base::Error RequestBluetoothAuthorization() {
  platform::ProcessMainLoop().Post([] {
    if (bluetooth_central_created) return;
    bluetooth_central_created = true;
    platform::CurrentPrivacy().CreateBluetoothCentral();
  });
  return {};
}

void PreRequestMicrophone() {
  platform::Privacy& privacy = platform::CurrentPrivacy();
  switch (privacy.MicrophoneAuthorization()) {
    case 0:
      log::Print("权限: 麦克风未申请过，触发系统对话框");
      privacy.RequestMicrophoneAccess([](bool granted) {
        std::fprintf(stderr, "[permission] mic requestAccess 返回: granted=%d\n", granted ? 1 : 0);
      });
      break;
    case 1:
      log::Print("权限: 麦克风被系统策略限制");
      break;
    case 2:
      log::Print("权限: 麦克风已拒绝（需用户去系统设置手动开启）");
      break;
    case 3:
      log::Print("权限: 麦克风已授权");
      break;
    default:
      break;
  }
}

void ShowAccessibilityGuide() {
  log::Print("权限恢复: 请求辅助功能 TCC 或打开系统设置");
  platform::Privacy& privacy = platform::CurrentPrivacy();
  if (privacy.IsProcessTrusted()) return;
  if (privacy.IsProcessTrustedWithPrompt()) return;
  // The guide is best effort: the runtime already reports the missing permission.
  OpenAccessibilitySettings().IgnoreError();
}

void ShowScreenRecordingGuide() {
  log::Print("权限恢复: 请求屏幕录制 TCC 或打开系统设置");
  platform::Privacy& privacy = platform::CurrentPrivacy();
  if (privacy.PreflightScreenCaptureAccess()) return;
  if (privacy.RequestScreenCaptureAccess()) return;
  OpenScreenRecordingSettings().IgnoreError();  // best effort, as above
}

}  // namespace korvalune::permission
