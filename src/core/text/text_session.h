// The keyboard-event channel of a dictation and the choice of a dictation's channel. Two channels
// implement the engine's write channel (dictation_sink.h): the Accessibility-owned range of the
// companion's workspace (owned_range.h) and, for every other application,
// ProcessTargetDictationTextSession below, which types keyboard events into one process.
// NewPlatformDictationTextSession chooses.
//
// Threads: a session's lock guards only its fields and is never held while typing; the engine
// serialises the writes of one session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "core/text/dictation_sink.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"

namespace korvalune::core::text {

// The append decision at the cursor: what to type after `written` so that `next` stands, or
// nothing when `next` corrects what is written (left for the release pass).
DictationCursorAppendMutation DecideDictationStreamAppend(std::string_view written,
                                                          std::string_view next,
                                                          bool allow_boundary);

// The keyboard-event channel. The process in front when the dictation started (the key press)
// is its one target: while another process is in front a write fails with
// ErrDictationTargetNotInFront and types nothing (the text waits for the target to come back);
// from Freeze on every write goes to that process or fails with
// ErrDictationFrozenTargetChanged. A channel opened with no process in front has no target:
// it types nothing, and its Freeze fails. Deletions (RewriteTail, Commit) therefore only ever
// reach the process that received the text.
class ProcessTargetDictationTextSession final : public DictationTextSink {
 public:
  // typing must outlive the session; target is the process in front at the press, if any.
  ProcessTargetDictationTextSession(TextInput& typing, std::optional<TextTarget> target);

  bool CanFreeze() const override { return true; }
  bool CanAppend() const override { return true; }
  bool CanRewriteTail() const override { return true; }

  base::Error Abandon() override;
  DictationTextMutation Begin(std::string_view text, const DictationWriteGuard& guard) override;
  DictationTextMutation Commit(std::string_view text, const DictationWriteGuard& guard) override;
  DictationTextMutation Update(std::string_view text, const DictationWriteGuard& guard) override;
  [[nodiscard]] base::Error Freeze() override;
  base::Result<DictationCursorAppendMutation> Append(std::string_view written,
                                                     std::string_view next, bool allow_boundary,
                                                     const DictationWriteGuard& guard) override;
  [[nodiscard]] base::Error RewriteTail(std::string_view old, std::string_view new_text,
                                        const DictationWriteGuard& guard) override;

  // The target captured at the press.
  std::optional<TextTarget> WriteTarget() const override;

  // What the session has typed so far, as far as it knows.
  std::string Text() const;

 private:
  struct TargetChoice {
    TextTarget target;
    bool frozen = false;
  };
  // The target when it may be written now: before the freeze only while it is in front
  // (ErrDictationTargetNotInFront otherwise), after it the frozen check.
  base::Result<TargetChoice> TargetForAppend();

  TextInput& typing_;
  const std::optional<TextTarget> target_;  // set once, read without the lock
  mutable base::Mutex mu_;  // a leaf lock: never held while typing, capturing or guarding
  std::string text_ KORVALUNE_GUARDED_BY(mu_);
  bool frozen_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::Error freeze_err_ KORVALUNE_GUARDED_BY(mu_);
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// ---- The channel choice ----------------------------------------------------------------------
// The owned range when the focused field allows it, else the keyboard-event channel, both
// typing through `typing` (which must outlive the channel); never fails. The decision is logged
// with its reason.
base::Result<std::shared_ptr<DictationTextSink>> NewPlatformDictationTextSession(TextInput& typing);

// The channel a dictation opens at recording start (NewPlatformDictationTextSession). A hook,
// not a collaborator: the engine's tests replace the opening itself (a capture that fails
// before any channel exists), which no desktop can script.
extern base::Hook<base::Result<std::shared_ptr<DictationTextSink>>(TextInput&)>
    NewDictationTextSessionHook;

}  // namespace korvalune::core::text
