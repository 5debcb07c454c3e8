/*
 * Sends notifications to one of two places and also writes the clipboard. With an empty bundle
 * identifier, NotifyInit asks the desktop's notification service and sets g_desktop once it
 * answers. NotifyDeliver and NotifyWaitSent read that flag, so NotifyInit has to succeed first for
 * anything to reach the desktop. In the other cases a delivery goes to the current
 * NotificationCenter, which appends it to a list under its lock. Failures of set-up and sending
 * are reported on standard error.
 */
#include "platform/notification_center.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include "base/text.h"
#include "platform/dbus/desktop_notifications.h"
#include "platform/system_pasteboard.h"

namespace korvalune::platform {

namespace {

void WriteStderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Steps through s one decoded rune at a time, so the first malformed byte ends the scan. An empty
// string is valid.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    if (r.rune == base::kRuneError && r.size <= 1) {
      // U+FFFD itself is three bytes; a one-byte U+FFFD is an invalid byte.
      return false;
    }
    i += r.size;
  }
  return true;
}

// Null and malformed text both become an empty string, so one bad field does not stop the rest of
// a notification.
std::string DecodeOrEmpty(const char* p) {
  if (!p) return "";
  std::string_view s(p);
  return ValidUtf8(s) ? std::string(s) : "";
}

std::string NewUuid() {
  std::random_device rd;  // the kernel's random source
  unsigned char b[16];
  for (unsigned char& x : b) x = static_cast<unsigned char>(rd());
  // The masks set the version and variant bits of a random UUID and keep the other bits random:
  // 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Set once the desktop's notification service answered: notifications then go there.
std::atomic<bool> g_desktop{false};

NotificationCenter* ProcessCenter() {
  static NotificationCenter* center = new NotificationCenter();  // lives to process end
  return center;
}

}  // namespace

base::Hook<std::string()> BundleIdentifier{[] { return std::string(); }};
base::Hook<NotificationCenter*()> CurrentNotificationCenter{ProcessCenter};

void NotificationCenter::SetAuthorizationAnswer(Answer answer, std::string error_text) {
  base::MutexLock lock(mu_);
  answer_ = answer;
  error_text_ = std::move(error_text);
}

void NotificationCenter::RequestAuthorization(int,
                                              const std::function<void(bool, std::string)>& done) {
  Answer answer;
  std::string error;
  {
    // The answer is copied out and the lock released before done runs, so done may call back into
    // this object without deadlocking on mu_.
    base::MutexLock lock(mu_);
    answer = answer_;
    error = error_text_;
  }
  done(answer == Answer::kGranted, answer == Answer::kError ? error : "");
}

void NotificationCenter::Add(DeliveredNotification n) {
  base::MutexLock lock(mu_);
  delivered_.push_back(std::move(n));
}

std::vector<DeliveredNotification> NotificationCenter::Delivered() const {
  base::MutexLock lock(mu_);
  return delivered_;
}

int NotifyInit() {
  if (BundleIdentifier().empty()) {
    // Not an application bundle: the desktop's own notification service, when one answers.
    DesktopNotifier* desktop = ProcessDesktopNotifier();
    if (!desktop) {
      WriteStderr("toast(linux): 没有会话总线，桌面通知不可用");
      return 0;
    }
    if (!desktop->Available(std::chrono::seconds(2))) {
      WriteStderr("toast(linux): 桌面通知服务 org.freedesktop.Notifications 未应答");
      return 0;
    }
    // Set only after the service has answered. On the two failure paths above it is left as it
    // was, and NotifyDeliver then uses the notification centre.
    g_desktop.store(true);
    return 1;
  }
  NotificationCenter* center = CurrentNotificationCenter();
  if (!center) {
    WriteStderr("toast(macOS/native): currentNotificationCenter 返回 nil");
    return 0;
  }
  // The answer is only logged here: a refusal or an error still leaves the result at 1.
  center->RequestAuthorization(6, [](bool granted, const std::string& error) {
    if (!error.empty()) {
      WriteStderr("toast(macOS/native): requestAuthorization 失败: " + error);
    } else if (!granted) {
      WriteStderr("toast(macOS/native): 用户拒绝通知权限（系统设置 > 通知 > Korvalune 可重开）");
    }
  });
  return 1;
}

void NotifyDeliver(const char* title, const char* body) {
  if (!title || !body) return;
  if (BundleIdentifier().empty() && g_desktop.load()) {
    if (DesktopNotifier* desktop = ProcessDesktopNotifier()) {
      // The icon by a name every icon theme has (the freedesktop icon naming): the program
      // installs no icon of its own.
      desktop->Notify(
          program_invocation_short_name, "input-mouse", DecodeOrEmpty(title), DecodeOrEmpty(body),
          [](const std::string& error) { WriteStderr("toast(linux): 通知发送失败: " + error); });
    }
    // Returns even when there is no notifier: once the desktop is chosen, a notification is
    // dropped rather than recorded in the centre.
    return;
  }
  NotificationCenter* center = CurrentNotificationCenter();
  if (!center) return;
  center->Add({DecodeOrEmpty(title), DecodeOrEmpty(body), "default", NewUuid()});
}

void NotifyWaitSent(int timeout_ms) {
  if (!BundleIdentifier().empty() || !g_desktop.load()) return;
  if (DesktopNotifier* desktop = ProcessDesktopNotifier()) {
    desktop->WaitSent(std::chrono::milliseconds(timeout_ms));
  }
}

int SetClipboardText(const char* text) {
  // Checked before the clear below, so rejected text leaves the old contents in place.
  if (!text || !ValidUtf8(text)) return 0;
  Pasteboard& board = GeneralPasteboard();
  board.ClearContents();
  if (!board.SetString(text)) return 0;
  // Clear, write and read each take the pasteboard's lock separately, so another thread's write in
  // between can make this comparison fail and the result 0.
  return board.GetString() == std::string(text) ? 1 : 0;
}

}  // namespace korvalune::platform
