// Where the text a dictation types at the cursor goes, and where it went: the dictation's one
// target (the process in front at the press, or the channel's process at a demotion), the
// process pinned at release after a demotion, the process that received the latest typed
// delta with how many code points at the end of the written text it received (a tail rewrite
// deletes only those), and whether typing at the cursor failed.
//
// A plain value without a lock of its own: the sink writer holds it, and the session keeps
// both under its state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/dictation/engine_host.h"

namespace korvalune::core {

class DictationCursorTargets {
 public:
  // press_target: the process in front at the press (none: nothing is typed at the cursor).
  explicit DictationCursorTargets(std::optional<TextTarget> press_target)
      : press_(std::move(press_target)) {}

  // `delta` was typed into `into`.
  void NoteTyped(const std::optional<TextTarget>& into, std::string_view delta);
  // A tail rewrite changed the latest process's share by delta_runes.
  void NoteTailRewritten(std::int64_t delta_runes) { typed_runes_ += delta_runes; }

  // The process text at the cursor goes to: pinned at release, else the press's.
  std::optional<TextTarget> Pinned() const;
  // The process a tail rewrite deleting old_runes code points may go to; none when the text
  // being deleted did not all go to one process.
  std::optional<TextTarget> TailRewriteTarget(std::int64_t old_runes) const;
  // Deletions of the whole written text (inserted_runes) reach only the process that got it.
  bool DeletesReachOneProcess(std::int64_t inserted_runes) const;

  // A process was pinned at release.
  bool pinned_at_release() const { return release_.has_value(); }
  // Pins the press's process for the rest of the dictation (an empty target, which nothing
  // matches, when there is none).
  void PinRelease() { release_ = press_.value_or(TextTarget{}); }
  // At a demotion: the channel's process (when it can tell) becomes the dictation's target;
  // false when no target is known.
  bool PinChannelProcess(const std::optional<TextTarget>& channel_process);

  void NoteInputFailed() { input_failed_ = true; }
  bool input_failed() const { return input_failed_; }

 private:
  std::optional<TextTarget> press_;
  std::optional<TextTarget> release_;
  std::optional<TextTarget> typed_target_;
  std::int64_t typed_runes_ = 0;
  bool input_failed_ = false;
};

}  // namespace korvalune::core
