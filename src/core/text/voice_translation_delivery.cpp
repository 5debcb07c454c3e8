/*
 * Ties a spoken translation to the process in front when its recording began, and types it there
 * once the text arrives. Beginning a delivery hands the caller a numbered context holding the
 * target or the capture's error, and the caller passes that context back with the translation. The
 * insert takes the write lease, then mu_, and compares numbers before it looks at the target, so
 * an outdated context is refused as superseded whatever its target. Reading the selected text is a
 * separate path that shares only the desktop.
 */
#include "core/text/voice_translation_delivery.h"

#include "base/context.h"
#include "base/format.h"
#include "core/text/typing.h"
#include "platform/system_desktop.h"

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
                                               const WriteGate& gate, std::string_view text) {
  if (base::Error err = ValidateTextTarget(typing.Desktop(), target)) {
    return base::Errorf("%w: %v", ErrVoiceTranslationTargetChanged(), err);
  }
  // Typed into the captured target itself, which every run checks again: a focus that moves
  // meanwhile stops the typing, and the application now in front gets nothing.
  base::Error err = typing.InsertTextAtPinnedTargetGuarded(text, target, gate.Guard());
  // A target lost between the check above and the last run gets the same wrapper as one lost
  // earlier, so callers test for one error; other failures pass through unwrapped.
  if (ErrorsIsTargetChanged(err)) {
    return base::Errorf("%w: %v", ErrVoiceTranslationTargetChanged(), err);
  }
  return err;
}

VoiceTranslationDelivery::VoiceTranslationDelivery(TextInput& typing, DictationWriteAccess& writes,
                                                   const HandoffCounters& handoff)
    : typing_(typing), writes_(writes), handoff_(handoff), gate_(writes, handoff) {}

VoiceTranslationDeliveryContext VoiceTranslationDelivery::BeginVoiceTranslationDelivery() {
  base::MutexLock lock(mu_);
  VoiceTranslationDeliveryContext ctx;
  // Counting up first makes the first number 1, which leaves 0 to mean no delivery. The number is
  // spent even when the capture below fails, so a failed start still supersedes the delivery
  // before it.
  ctx.generation = ++generation_;
  gate_ = WriteGate(writes_, handoff_);
  base::Result<TextTarget> target = CaptureVoiceTranslationTargetHook(typing_);
  if (target && !target->Valid()) {
    ctx.target = *target;
    ctx.capture_err = base::Error("voice translation input target identity is incomplete");
  } else if (target) {
    ctx.target = *target;
    return ctx;
  } else {
    ctx.capture_err = target.error();
  }
  return ctx;
}

base::Error VoiceTranslationDelivery::InsertVoiceTranslationForDelivery(
    const VoiceTranslationDeliveryContext& delivery, std::string_view text) {
  if (delivery.generation == 0) return ErrVoiceTranslationSuperseded();
  // The gate of the newest delivery, read before its lease is taken (the lease comes before mu_);
  // a newer delivery begun meanwhile is refused below.
  const WriteGate gate = [&] {
    base::MutexLock lock(mu_);
    return gate_;
  }();
  base::Result<std::function<void()>> release = gate.Acquire();
  if (!release) return release.error();
  // Gives the lease back on every return below. Locals are destroyed in reverse order, so mu_,
  // locked after this, is released before the lease.
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{*release};
  base::MutexLock lock(mu_);
  // If delivery 4 waited for the lease while 5 began, generation_ is now 5 and 4 is refused, even
  // though its gate was read before the change.
  if (delivery.generation == 0 || delivery.generation != generation_) {
    return ErrVoiceTranslationSuperseded();
  }
  // A failed capture is reported here, when the text arrives, not when the recording starts.
  if (delivery.capture_err) {
    return base::Errorf("capture voice translation input target: %w", delivery.capture_err);
  }
  if (!delivery.target.Valid()) {
    return base::Error("voice translation input target identity is incomplete");
  }
  if (base::Error err = ValidateTextTarget(typing_.Desktop(), delivery.target)) {
    return base::Errorf("%w: %v", ErrVoiceTranslationTargetChanged(), err);
  }
  // mu_ stays held while typing, so a new BeginVoiceTranslationDelivery waits until this call
  // returns.
  return InsertVoiceTranslationTextAtTarget(typing_, delivery.target, gate, text);
}

// ---- Selected text ---------------------------------------------------------------------------

base::Result<std::string> ReadSelectedText(TextInput& typing) {
  if (platform::AccessibilityTrusted() != 1) {
    return std::unexpected(
        base::Error("macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 "
                    "中允许本应用控制电脑，才能读取当前选中文本"));
  }
  // Read where the selection is held: the clipboard keeps whatever the user put there.
  std::optional<std::string> text = typing.Desktop().SelectedText();
  // No value means the read failed; an empty string is a success with nothing selected.
  if (!text) return std::unexpected(base::Error("macOS 读取选中文本失败"));
  return std::move(*text);
}

base::Hook<base::Result<TextTarget>(const TextInput&)> CaptureVoiceTranslationTargetHook{
    [](const TextInput& typing) {
      // The local keeps the press alive for the pointer passed below; null means no press is
      // noted.
      const std::optional<PressFront> press = typing.NotedPress();
      return CaptureTextTarget(typing.Desktop(), nullptr, press ? &*press : nullptr);
    }};

}  // namespace korvalune::core::text
