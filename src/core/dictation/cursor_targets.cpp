/*
 * Counts how many code points at the end of the typed text went to one target, so that a deletion
 * is let through only when it stays within that run.
 */
#include "core/dictation/cursor_targets.h"

#include "base/text.h"

namespace korvalune::core {

void DictationCursorTargets::NoteTyped(const std::optional<TextTarget>& into,
                                       std::string_view delta) {
  if (delta.empty()) return;
  const auto runes = static_cast<std::int64_t>(base::RuneCount(delta));
  // Another target restarts the count: 5 runes into one and then 2 into another leave 2, so a tail
  // rewrite of 3 gets no target.
  if (into && typed_target_ && *into == *typed_target_) {
    typed_runes_ += runes;
  } else {
    typed_target_ = into;
    typed_runes_ = into ? runes : 0;
  }
}

std::optional<TextTarget> DictationCursorTargets::Pinned() const {
  return release_ ? release_ : press_;
}

std::optional<TextTarget> DictationCursorTargets::TailRewriteTarget(std::int64_t old_runes) const {
  std::optional<TextTarget> target = Pinned();
  if (!target || typed_runes_ < old_runes) return std::nullopt;
  return target;
}

bool DictationCursorTargets::DeletesReachOneProcess(std::int64_t inserted_runes) const {
  return release_.has_value() || typed_runes_ >= inserted_runes;
}

bool DictationCursorTargets::PinChannelProcess(const std::optional<TextTarget>& channel_process) {
  // Without a channel process the press's target stays, and the result can still be true.
  if (channel_process) press_ = channel_process;
  return press_.has_value();
}

}  // namespace korvalune::core
