// Two pieces of the text layer that serve spoken and selected-text translation:
// - the delivery target of a spoken translation: when a translation recording starts, the
//   frontmost process is captured and numbered; the translation arriving seconds later is typed
//   into that capture itself, only while it is still the one in front (every part of it,
//   checked again before every run) and no newer translation recording has started;
// - reading the text the user has selected in any application, from the desktop (the focused
//   object's selection, else the selection the desktop keeps), leaving the clipboard alone.
//
// Threads: BeginVoiceTranslationDelivery runs under the recording lock; the delivery takes the
// write lease and then the delivery lock, which it holds while it types. The selected-text read
// blocks its caller while the program holding the selection answers, within the desktop's
// bounds on such reads (a few seconds at most).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "core/shared/lock_order.h"
#include "core/text/handoff.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"

namespace korvalune::core::text {

// "voice translation delivery was superseded by a newer action"
const base::Error& ErrVoiceTranslationSuperseded();
// "voice translation input target changed"; wrapped as "%w: %v" with the cause.
const base::Error& ErrVoiceTranslationTargetChanged();

struct VoiceTranslationDeliveryContext {
  std::uint64_t generation = 0;  // 0: none
  TextTarget target;
  base::Error capture_err;
  // The watch of the user's input from the release until the translation is delivered.
  InputWatchHandle input_watch;
};

// The capture of a translation's target (CaptureTextTarget, keeping to the press noted). A hook,
// not a collaborator: its tests answer with an incomplete identity, which no desktop reports.
extern base::Hook<base::Result<TextTarget>(const TextInput&)> CaptureVoiceTranslationTargetHook;

// Validates again, then types the text into target itself (target and gate checked before
// every run); a target that leaves the front, before or while it is typed, is the
// target-changed error, a gate's refusal its own error.
[[nodiscard]] base::Error InsertVoiceTranslationTextAtTarget(TextInput& typing,
                                                             const TextTarget& target,
                                                             const WriteGate& gate,
                                                             std::string_view text);

class VoiceTranslationDelivery {
 public:
  // typing, writes (the dictation write lease) and handoff (the counters of its gates) must
  // outlive the delivery.
  VoiceTranslationDelivery(TextInput& typing, DictationWriteAccess& writes,
                           const HandoffCounters& handoff);

  // Numbers a new translation recording, captures its target and notes its gate.
  VoiceTranslationDeliveryContext BeginVoiceTranslationDelivery();
  // Types the translation when its recording is still the newest, its gate open (the write
  // lease, no hand-off since the start: ErrDictationInputHandedOff) and its target still in
  // front.
  [[nodiscard]] base::Error InsertVoiceTranslationForDelivery(
      const VoiceTranslationDeliveryContext& delivery, std::string_view text);
  // What the delivery types through.
  TextInput& Typing() const { return typing_; }

 private:
  TextInput& typing_;
  DictationWriteAccess& writes_;
  const HandoffCounters& handoff_;
  // Taken after the write lease; held while the translation is typed.
  base::Mutex mu_{base::LockRank::kTranslationDelivery, "VoiceTranslationDelivery::mu_"};
  std::uint64_t generation_ KORVALUNE_GUARDED_BY(mu_) = 0;
  // The newest delivery's gate, noted when its recording started: the translation types nothing
  // once the user took over the target or a newer recording began. Only the newest delivery
  // types at all.
  WriteGate gate_ KORVALUNE_GUARDED_BY(mu_);
};

// ---- Selected text ----------------------------------------------------------------------
// The selection is read through typing's desktop.

// The selected text (empty when nothing is selected) or an error.
[[nodiscard]] base::Result<std::string> ReadSelectedText(TextInput& typing);

}  // namespace korvalune::core::text
