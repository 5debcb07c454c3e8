#include "notification/toast.h"

#include <mutex>

#include "agentcatalog/catalog.h"
#include "base/format.h"
#include "base/text.h"
#include "log/plain.h"
#include "notification/card_option.h"
#include "notification/card_rules.h"
#include "notification/cards.h"
#include "platform/notification_center.h"
#include "product/identity.h"

namespace korvalune::notification {

namespace {

// Decided once, on the first toast.
bool NativeNotifications() {
  static std::once_flag once;
  static bool native = false;
  std::call_once(once, [] {
    native = platform::NotifyInit() == 1;
    if (!native) log::Print("toast(macOS): 原生通道不可用，回退 osascript");
  });
  return native;
}

// Without the desktop's notification service: a toast card where the card host runs (the
// status-bar start), else a line in the log with the title alone (the body may hold what the
// user said).
void ToastFallback(std::string_view title, std::string_view message) {
  if (CardHostInstalled() && UIEnabled()) {
    std::string body(message);
    if (title != product::AppName()) body = std::string(title) + "：" + body;
    for (char& c : body) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    CardOption card = ToastCardOption(std::move(body));
    card.card_type = kCardNeutral;
    ShowCardAsync(card);
    return;
  }
  log::Printf("toast: 没有桌面通知服务，也没有卡片窗口，未显示: title=%q", title);
}

}  // namespace

std::string EscapeAppleScript(std::string_view s) {
  std::string out = base::ReplaceAll(s, "\\", "\\\\");
  out = base::ReplaceAll(out, "\"", "\\\"");
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void Toast(std::string_view title, std::string_view message) {
  if (NativeNotifications()) {
    const std::string t(title), m(message);
    platform::NotifyDeliver(t.c_str(), m.c_str());
    return;
  }
  ToastFallback(title, message);
}

void WaitToastsSent(std::chrono::milliseconds timeout) {
  platform::NotifyWaitSent(static_cast<int>(timeout.count()));
}

void ToastRecording() { Toast(product::AppName(), "🎤 正在录音..."); }
void ToastDeviceConnected() { Toast(product::AppName(), "AI 鼠标已连接"); }
void ToastTranscription(std::string_view text, std::string_view agent_id) {
  Toast(product::AppName(),
        base::Sprintf("「%s」\n→ 发送给 %s", text, agentcatalog::DisplayName(agent_id)));
}
void ToastTaskRunning(std::string_view agent_id) {
  Toast(product::AppName(),
        base::Sprintf("任务已发送给 %s，执行中...", agentcatalog::DisplayName(agent_id)));
}
void ToastTaskCompleted() { Toast(product::AppName() + " ✅", "任务完成"); }
void ToastTaskFailed(std::string_view error_text) {
  Toast(product::AppName() + " ❌ 任务失败", CutBytes(error_text, 150));
}
void ToastTaskCancelled() { Toast(product::AppName(), "任务已取消"); }
void ToastNewSession() { Toast(product::AppName(), "已开启新对话"); }

base::Error SetClipboardText(std::string_view text) {
  const std::string copy(text);
  // A NUL inside the text would cut the C text short: that is not a faithful write either.
  if (copy.find('\0') == std::string::npos && platform::SetClipboardText(copy.c_str()) == 1) {
    return {};
  }
  return base::Error("剪贴板写入失败");
}

}  // namespace korvalune::notification
