#include "permission/permission.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "device/dongle24g_protocol.h"
#include "log/plain.h"
#include "notification/cards.h"
#include "platform/hid/hid.h"
#include "platform/privacy.h"
#include "platform/process_loop.h"
#include "platform/programs.h"
#include "product/identity.h"

namespace korvalune::permission {

namespace {

// A settings program of the desktop and the pane it opens.
struct SettingsProgram {
  const char* program;
  const char* pane;
};

// The first of the programs found on the search path, started on its own; the error
// "此桌面没有对应的设置面板" when none is.
base::Error OpenPane(std::initializer_list<SettingsProgram> programs) {
  const char* path = std::getenv("PATH");
  for (const SettingsProgram& p : programs) {
    if (!base::LookPath(p.program, path ? path : "")) continue;
    std::vector<std::string> args;
    if (p.pane) args.emplace_back(p.pane);
    return platform::StartProgram(p.program, args);
  }
  return base::Error("此桌面没有对应的设置面板");
}

// Created once on the main loop and kept for the life of the process.
bool bluetooth_central_created = false;  // touched only on the main loop's thread

}  // namespace

namespace {

// What the receiver needs of the user's input: its interfaces must open. Without a receiver
// there is nothing to refuse.
bool ReceiverInterfacesOpen() {
  platform::HidBackend& hid = platform::HidapiBackend();
  if (hid.Init()) return true;
  base::Result<std::vector<platform::HidDeviceInfo>> found =
      hid.Enumerate(device::kDongle24GVendorID, device::kDongle24GProductID);
  if (!found) return true;
  for (const platform::HidDeviceInfo& info : *found) {
    base::Result<std::unique_ptr<platform::HidDevice>> opened = hid.OpenPath(info.path);
    if (opened) {
      (*opened)->Close().IgnoreError();
    } else if (base::Is(opened.error(), platform::ErrHidPermissionDenied())) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool PreflightInputMonitoringPermission() {
  platform::Privacy& privacy = platform::CurrentPrivacy();
  if (privacy.Live()) return ReceiverInterfacesOpen();
  return privacy.PreflightListenEventAccess();
}
bool PreflightAccessibilityPermission() { return platform::CurrentPrivacy().IsProcessTrusted(); }
bool PreflightScreenRecordingPermission() {
  return platform::CurrentPrivacy().PreflightScreenCaptureAccess();
}
bool PreflightMicrophonePermission() {
  return platform::CurrentPrivacy().MicrophoneAuthorization() == 3;
}
int BluetoothAuthorization() { return platform::CurrentPrivacy().BluetoothAuthorization(); }

// Linux guards neither the user's input nor the screen with a setting of its own.
base::Error OpenInputMonitoringSettings() { return OpenPane({}); }
base::Error OpenAccessibilitySettings() {
  return OpenPane({{"gnome-control-center", "universal-access"}, {"systemsettings", "kcm_access"}});
}
base::Error OpenScreenRecordingSettings() { return OpenPane({}); }
base::Error OpenMicrophoneSettings() {
  return OpenPane({{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}});
}
base::Error OpenBluetoothSettings() {
  return OpenPane({{"gnome-control-center", "bluetooth"},
                   {"systemsettings", "kcm_bluetooth"},
                   {"blueman-manager", nullptr}});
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

notification::CardOption AccessibilityBusGuideCard(std::string_view locale) {
  const bool en = product::IsEnglishLocale(locale);
  notification::CardOption card;
  card.title = en ? "Accessibility bus not running" : "辅助功能总线未运行";
  card.body = base::Sprintf(
      en ? "%s cannot type into other applications yet. Start the accessibility bus "
           "(/usr/libexec/at-spi-bus-launcher, which desktops start with the session), then "
           "try again."
         : "%s 暂时无法向其他应用输入文字。请启动辅助功能总线（/usr/libexec/at-spi-bus-launcher，"
           "桌面会话通常会自动启动）后再试。",
      product::AppName());
  card.card_type = notification::kCardError;
  card.duration_sec = 8;
  return card;
}

void ShowAccessibilityGuide() {
  log::Print("权限恢复: 请求辅助功能 TCC 或打开系统设置");
  platform::Privacy& privacy = platform::CurrentPrivacy();
  if (privacy.IsProcessTrusted()) return;
  if (privacy.IsProcessTrustedWithPrompt()) return;
  if (privacy.Live()) {
    // No setting grants it here: typing and the focused field need the accessibility bus.
    notification::ShowCardAsync(AccessibilityBusGuideCard(product::DefaultLocale()));
    return;
  }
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
