// The write channel of one dictation as the dictation engine drives it: Begin, Update, Commit
// and Abandon, with the optional abilities Freeze (pin the target at key release), Append (type
// only what follows the written text at the cursor) and RewriteTail (correct the end of the
// written text), each offered by answering true to its Can... question.
//
// The channels of this folder implement it (the owned range in owned_range.h, the keyboard-event
// channel in text_session.h); the engine (core/dictation/) and its tests' scripted channel use
// it as it is. The channel's errors are the sentinels of text_target.h.
//
// Threads: a channel's writes are serialised by the engine; see each channel for its locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "core/trace/voice_input_outcome.h"

namespace korvalune::core::text {

enum class DictationTextSessionMode : std::uint8_t { kNone = 0, kOwnedRange = 1, kCursor = 2 };

enum class DictationTextMutationOutcome : std::uint8_t {
  kNotApplied = 0,
  kApplied = 1,    // the text stands in the target; the channel stays open
  kCommitted = 2,  // the final text stands in the target; the channel is closed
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

struct DictationCursorAppendMutation {
  std::string written;  // what stands written after the append
  std::string delta;    // what this append typed
  std::int64_t common_prefix_runes = 0;
  std::int64_t anchor_runes = 0;
  std::string mode;  // "prefix_append", "committed_boundary_append" or "deferred_correction"
};

class DictationTextSink {
 public:
  virtual ~DictationTextSink() = default;

  // Closes the channel without touching the text already written.
  virtual base::Error Abandon() = 0;
  // Every write carries its writer's guard, checked before each run, deletion and selection.
  // The first write of a dictation.
  virtual DictationTextMutation Begin(std::string_view text, const DictationWriteGuard& guard) = 0;
  // The final write; the channel is closed afterwards.
  virtual DictationTextMutation Commit(std::string_view text, const DictationWriteGuard& guard) = 0;
  // A later provisional write.
  virtual DictationTextMutation Update(std::string_view text, const DictationWriteGuard& guard) = 0;

  // Optional abilities; a channel offers one by answering true.
  virtual bool CanFreeze() const { return false; }
  // Pins the write target at key release.
  [[nodiscard]] virtual base::Error Freeze() { return {}; }

  virtual bool CanAppend() const { return false; }
  // Types what follows `written` at the cursor so that `next` stands (see
  // DecideDictationStreamAppend).
  virtual base::Result<DictationCursorAppendMutation> Append(std::string_view /*written*/,
                                                             std::string_view /*next*/,
                                                             bool /*allow_boundary*/,
                                                             const DictationWriteGuard& /*guard*/) {
    return std::unexpected(base::Error("append not offered"));
  }

  virtual bool CanGateCommitFreshness() const { return false; }
  // Whether the final commit may still replace the text, `budget` after the release (a channel
  // whose target may have moved on by then answers false).
  virtual bool CommitFreshWithin(base::Duration /*budget*/) { return true; }

  // The target the channel's text goes into, captured at the press, when the channel knows it;
  // the whole capture (TextTarget), so every part of it is checked wherever the dictation types
  // later (after a demotion, the batch fallback).
  virtual std::optional<TextTarget> WriteTarget() const { return std::nullopt; }

  virtual bool CanRewriteTail() const { return false; }
  // Replaces the end of the written text (`old_text`) by `new_text`.
  [[nodiscard]] virtual base::Error RewriteTail(std::string_view /*old_text*/,
                                                std::string_view /*new_text*/,
                                                const DictationWriteGuard& /*guard*/) {
    return base::Error("rewrite not offered");
  }
};

}  // namespace korvalune::core::text
