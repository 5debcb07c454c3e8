#include "core/text/voice_translation_delivery.h"

#include <exception>

#include "base/context.h"
#include "base/format.h"
#include "core/text/typing.h"
#include "log/plain.h"
#include "platform/desktop.h"

namespace korvalune::core::text {

const base::Error& ErrVoiceTranslationSuperseded() {
  static const base::Error e("voice translation delivery was superseded by a newer action");
  return e;
}

const base::Error& ErrVoiceTranslationTargetChanged() {
  static const base::Error e("voice translation input target changed");
  return e;
}

base::Error InsertVoiceTranslationTextAtTarget(TextInput& typing, const TextTarget& target,
                                               std::string_view text) {
  if (base::Error err = ValidateTextTarget(typing.Desktop(), target)) {
    return base::Errorf("%w: %v", ErrVoiceTranslationTargetChanged(), err);
  }
  return typing.InsertTextAtCursorGuarded(text, {});
}

VoiceTranslationDelivery::VoiceTranslationDelivery(TextInput& typing, AcquireLease acquire_lease)
    : typing_(typing), acquire_lease_(std::move(acquire_lease)) {}

VoiceTranslationDeliveryContext VoiceTranslationDelivery::BeginVoiceTranslationDelivery() {
  base::MutexLock lock(mu_);
  VoiceTranslationDeliveryContext ctx;
  ctx.generation = ++generation_;
  base::Result<TextTarget> target = CaptureVoiceTranslationTargetHook(typing_.Desktop());
  if (target && !target->Valid()) {
    ctx.target = *target;
    ctx.capture_err = base::Error("voice translation input target identity is incomplete");
  } else if (target) {
    ctx.target = *target;
    return ctx;
  } else {
    ctx.capture_err = target.error();
  }
  base::Result<TextTarget> second = PlatformCaptureSendInputWriteGuardTarget();
  if (second && second->Valid()) {
    ctx.target = *second;
    ctx.capture_err = {};
  }
  return ctx;
}

base::Error VoiceTranslationDelivery::InsertVoiceTranslationForDelivery(
    const VoiceTranslationDeliveryContext& delivery, std::string_view text) {
  base::Result<std::function<void()>> release = acquire_lease_();
  if (!release) return release.error();
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{*release};
  base::MutexLock lock(mu_);
  if (delivery.generation == 0 || delivery.generation != generation_) {
    return ErrVoiceTranslationSuperseded();
  }
  if (delivery.capture_err) {
    return base::Errorf("capture voice translation input target: %w", delivery.capture_err);
  }
  if (!delivery.target.Valid()) {
    return base::Error("voice translation input target identity is incomplete");
  }
  if (base::Error err = ValidateTextTarget(typing_.Desktop(), delivery.target)) {
    return base::Errorf("%w: %v", ErrVoiceTranslationTargetChanged(), err);
  }
  return InsertVoiceTranslationTextAtTarget(typing_, delivery.target, text);
}

// ---- Selected text ---------------------------------------------------------------------------

namespace {
constexpr int kCopyPolls = 16;
constexpr auto kCopyPollPause = std::chrono::milliseconds(60);
}  // namespace

std::optional<std::string> ReadSelectedTextNative(TextInput& typing, std::string* error,
                                                  bool* restore_failed) {
  error->clear();
  *restore_failed = false;
  if (platform::AccessibilityTrusted() != 1) {
    *error =
        "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 "
        "中允许本应用控制电脑，才能读取当前选中文本";
    return std::nullopt;
  }
  platform::Pasteboard& board = platform::GeneralPasteboard();
  std::vector<platform::PasteboardItem> snapshot;
  std::optional<std::string> result;
  try {
    for (platform::PasteboardItem& item : board.Items()) {
      platform::PasteboardItem kept;
      for (auto& [type, data] : item) {
        if (!data.empty()) kept.emplace_back(std::move(type), std::move(data));
      }
      if (!kept.empty()) snapshot.push_back(std::move(kept));
    }
    const std::int64_t cleared = board.ClearContents();
    if (!typing.Desktop().PostCopyShortcut()) {
      *error = "macOS 发送复制快捷键失败";
    } else {
      result = std::string();
      for (int poll = 0; poll < kCopyPolls; ++poll) {
        typing.Pause(kCopyPollPause);
        std::optional<std::string> text = board.GetString();
        if (text && !text->empty()) {
          result = std::move(*text);
          break;
        }
        // Something other than text was copied (an image, say): no text will come.
        if (board.ChangeCount() != cleared && poll >= 2) break;
      }
    }
  } catch (const std::exception& e) {
    *error = base::Sprintf("macOS 读取选中文本异常: %s", e.what());
    result.reset();
  } catch (...) {
    *error = "macOS 读取选中文本异常: ";
    result.reset();
  }
  // The previous contents always come back, even when reading failed.
  try {
    board.ClearContents();
    if (!snapshot.empty() && !board.WriteItems(snapshot)) *restore_failed = true;
  } catch (...) {
    *restore_failed = true;
  }
  return result;
}

base::Result<std::string> ReadSelectedText(TextInput& typing) {
  std::string error;
  bool restore_failed = false;
  std::optional<std::string> text = ReadSelectedTextNative(typing, &error, &restore_failed);
  if (!error.empty()) return std::unexpected(base::Error(error));
  if (!text) return std::unexpected(base::Error("macOS 读取选中文本失败"));
  if (restore_failed) log::Print("划词翻译读取后恢复剪贴板失败");
  return *text;
}

base::Hook<base::Result<TextTarget>(const platform::Desktop&)> CaptureVoiceTranslationTargetHook{
    CaptureTextTarget};

}  // namespace korvalune::core::text
