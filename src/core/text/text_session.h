// The write channel of one dictation, as the dictation engine drives it: Begin, Update, Commit
// and Abandon, with the optional extensions Freeze (pin the target at key release), Append (type
// only what follows the written text at the cursor) and RewriteTail (correct the end of the
// written text); the engine tests for an extension with dynamic_cast.
//
// Two channels implement it: the Accessibility-owned range of the companion's workspace
// (owned_range.h) and, for every other application, ProcessTargetDictationTextSession below,
// which types keyboard events into one process. NewPlatformDictationTextSession chooses.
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
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "core/voice_input_outcome.h"

namespace korvalune::core::text {

enum class DictationTextSessionMode : std::uint8_t { kNone = 0, kOwnedRange = 1, kCursor = 2 };

enum class DictationTextMutationOutcome : std::uint8_t {
  kNotApplied = 0,
  kApplied = 1,    // the text stands in the target; the session stays open
  kCommitted = 2,  // the final text stands in the target; the session is closed
};

struct DictationTextMutationResult {
  DictationTextSessionMode mode = DictationTextSessionMode::kNone;
  DictationTextMutationOutcome outcome = DictationTextMutationOutcome::kNotApplied;
  VoiceInputOutcome input_outcome = VoiceInputOutcome::kNone;  // applied, not applied or none
  friend bool operator==(const DictationTextMutationResult&,
                         const DictationTextMutationResult&) = default;
};

struct DictationTextMutation {
  DictationTextMutationResult result;
  base::Error err;
};

class DictationTextSession {
 public:
  virtual ~DictationTextSession() = default;
  // Closes the session without touching the text already written.
  virtual base::Error Abandon() = 0;
  // The first write of a dictation.
  virtual DictationTextMutation Begin(std::string_view text) = 0;
  // The final write; the session is closed afterwards.
  virtual DictationTextMutation Commit(std::string_view text) = 0;
  // A later provisional write.
  virtual DictationTextMutation Update(std::string_view text) = 0;
};

// Pins the write target at key release.
class DictationTextSessionFreezer {
 public:
  virtual ~DictationTextSessionFreezer() = default;
  [[nodiscard]] virtual base::Error Freeze() = 0;
};

struct DictationCursorAppendMutation {
  std::string written;  // what stands written after the append
  std::string delta;    // what this append typed
  int common_prefix_runes = 0;
  int anchor_runes = 0;
  std::string mode;  // "prefix_append", "committed_boundary_append" or "deferred_correction"
};

class DictationCursorAppendTextSession {
 public:
  virtual ~DictationCursorAppendTextSession() = default;
  virtual base::Result<DictationCursorAppendMutation> Append(std::string_view written,
                                                             std::string_view next,
                                                             bool allow_boundary,
                                                             const DictationWriteGuard& guard) = 0;
};

class DictationCursorRewriteTextSession {
 public:
  virtual ~DictationCursorRewriteTextSession() = default;
  [[nodiscard]] virtual base::Error RewriteTail(std::string_view old, std::string_view new_text,
                                                const DictationWriteGuard& guard) = 0;
};

class DictationCommitFreshnessGater {
 public:
  virtual ~DictationCommitFreshnessGater() = default;
  virtual bool CommitFreshWithin(base::Duration d) = 0;
};

// The append decision at the cursor: what to type after `written` so that `next` stands, or
// nothing when `next` corrects what is written (left for the release pass).
DictationCursorAppendMutation DecideDictationStreamAppend(std::string_view written,
                                                          std::string_view next,
                                                          bool allow_boundary);

// The keyboard-event channel. The process of the first write is the dictation's one target:
// while another process is in front a write fails with ErrDictationTargetNotInFront and types
// nothing (the text waits for the target to come back); from Freeze on every write goes to the
// pinned process or fails with ErrDictationFrozenTargetChanged. Deletions (RewriteTail, Commit)
// therefore only ever reach the process that received the text.
class ProcessTargetDictationTextSession final : public DictationTextSession,
                                                public DictationTextSessionFreezer,
                                                public DictationCursorAppendTextSession,
                                                public DictationCursorRewriteTextSession {
 public:
  ProcessTargetDictationTextSession() = default;

  base::Error Abandon() override;
  DictationTextMutation Begin(std::string_view text) override;
  DictationTextMutation Commit(std::string_view text) override;
  DictationTextMutation Update(std::string_view text) override;
  [[nodiscard]] base::Error Freeze() override;
  base::Result<DictationCursorAppendMutation> Append(std::string_view written,
                                                     std::string_view next, bool allow_boundary,
                                                     const DictationWriteGuard& guard) override;
  [[nodiscard]] base::Error RewriteTail(std::string_view old, std::string_view new_text,
                                        const DictationWriteGuard& guard) override;

  // What the session has typed so far, as far as it knows.
  std::string Text() const;

 private:
  struct TargetChoice {
    VoiceTranslationTarget target;
    bool frozen = false;
  };
  // The pinned target, or the frontmost process before the freeze. With must_match, a frontmost
  // process other than it is refused (ErrDictationTextTargetChanged) and not remembered.
  base::Result<TargetChoice> TargetForAppend(
      const DictationWriteGuard& guard,
      const std::optional<VoiceTranslationTarget>& must_match = std::nullopt);

  mutable base::Mutex mu_;  // a leaf lock: never held while typing, capturing or guarding
  std::string text_ KORVALUNE_GUARDED_BY(mu_);
  VoiceTranslationTarget last_target_ KORVALUNE_GUARDED_BY(mu_);
  bool has_target_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool frozen_ KORVALUNE_GUARDED_BY(mu_) = false;
  VoiceTranslationTarget frozen_target_ KORVALUNE_GUARDED_BY(mu_);
  base::Error freeze_err_ KORVALUNE_GUARDED_BY(mu_);
  DictationWriteGuard guard_ KORVALUNE_GUARDED_BY(mu_);
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// ---- The channel choice ----------------------------------------------------------------------
// The owned range when the focused field allows it, else the keyboard-event channel; never
// fails. The decision is logged with its reason.
base::Result<std::shared_ptr<DictationTextSession>> NewPlatformDictationTextSession();
// The SendInput fallback of another platform: here always ErrSendInputFallbackWindowsOnly.
// Takes the text already applied, which a fallback channel would start from.
base::Result<std::shared_ptr<DictationTextSession>> NewPlatformSendInputFallbackTextSession(
    std::string_view applied_text);

extern base::Hook<base::Result<std::shared_ptr<DictationTextSession>>()>
    NewDictationTextSessionHook;
extern base::Hook<base::Result<std::shared_ptr<DictationTextSession>>(std::string_view)>
    NewSendInputFallbackTextSessionHook;

}  // namespace korvalune::core::text
