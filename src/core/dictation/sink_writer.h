// The written side of a dictation stream session: the write channel (the sink) and its state,
// the text written so far and the part of it the target is known to show, the input outcome,
// the commit plan's hold count, and (in its cursor part, DictationCursorTargets) where text
// typed at the cursor goes and went.
//
// A plain value without a lock of its own: the session keeps it under its state lock and
// calls it only while holding that lock. The channel is called outside that lock, through the
// pointer the session takes from here; the few reads of the channel made here (can it append,
// rewrite, which process holds its text) only ask it what it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/dictation/cursor_targets.h"
#include "core/dictation/engine_host.h"
#include "core/dictation/stream_text.h"
#include "core/trace/dictation_fallback_reason.h"
#include "core/trace/voice_input_outcome.h"

namespace korvalune::core {

// What one write starts from.
struct DictationWriteStart {
  bool ended = false;  // no write types anything more
  std::string written;
  std::shared_ptr<DictationTextSink> sink;
  bool closed_channel = false;  // the channel fell back or committed its final text
  bool begun = false;
  DictationTextSessionMode known_mode = DictationTextSessionMode::kNone;
  base::Error init_err;
};

// A commit plan against the written text, with what it was planned from.
struct DictationCommitStep {
  std::string committed;  // the written text, or the pacer's target while it types
  DictationStreamCommitPlan plan;
  std::int64_t holds = 0;    // plans held in a row before this one
  bool record_only = false;  // nothing more goes into the target
  bool appends = false;      // typing at the cursor, or a channel that appends
};

class DictationSinkWriter {
 public:
  // A channel whose opening failed arrives as init_err with no sink. press_target is the
  // process in front at the press (the channel's own when it has one): the only process text
  // typed at the cursor ever goes to.
  DictationSinkWriter(std::shared_ptr<DictationTextSink> sink, base::Error init_err,
                      std::optional<TextTarget> press_target = std::nullopt);

  // ---- Reads ----
  const std::shared_ptr<DictationTextSink>& sink() const { return sink_; }
  const base::Error& init_err() const { return init_err_; }
  bool inserted() const { return inserted_; }
  const std::string& text() const { return text_; }
  const std::string& applied_text() const { return applied_text_; }
  VoiceInputOutcome input_outcome() const { return input_outcome_; }
  // The outcome, applied or unknown by whether anything was written when none was reported.
  VoiceInputOutcome InputOutcomeOrDefault() const;
  bool has_channel() const { return sink_ != nullptr || static_cast<bool>(init_err_); }
  bool fallback() const { return fallback_; }
  DictationFallbackReason fallback_reason() const { return fallback_reason_; }
  bool done() const { return done_; }
  bool owned_range() const { return owned_range_; }
  bool writes_ended() const { return writes_ended_->load(std::memory_order_acquire); }
  // The same flag, for a guard that reads it without the session's lock.
  std::shared_ptr<const std::atomic<bool>> writes_ended_flag() const { return writes_ended_; }
  // Typing at the cursor failed and no channel remains: nothing can be written any more.
  bool InputDead() const { return cursor_.input_failed() && sink_ == nullptr; }
  // A channel is open: neither fallen back nor done.
  bool ChannelOpen() const { return sink_ != nullptr && !fallback_ && !done_; }
  // Only the recognised text is recorded; nothing more goes into the target.
  bool RecordOnly() const;
  // Text goes in at the cursor (typed, or through a channel that appends).
  bool AtCursor() const { return sink_ == nullptr || sink_->CanAppend(); }
  // The realtime hypothesis may be followed into the target, rewrites included.
  bool CanFollowRealtime() const;
  // What the target shows once the pacer is done: its target, else the written text.
  std::string Committed(std::string_view pace_target) const;

  // ---- Commit plan ----
  // Plans the commit of stable (whole_words: cut back to a word boundary) and counts the holds.
  DictationCommitStep PlanCommit(std::string_view pace_target, std::string_view stable,
                                 std::string_view whole_words);

  // ---- Writes through the channel ----
  DictationWriteStart WriteStart() const;
  void set_text(std::string text) { text_ = std::move(text); }
  // A channel that appends typed `written`.
  void NoteAppended(const std::string& written);
  // The channel applied (or committed) `text`.
  void NoteMutationApplied(std::string_view text, const DictationTextMutationResult& result,
                           bool committed);
  // The channel refused a mutation.
  void NoteMutationFailed(const DictationTextMutationResult& result);
  // The channel took `text` without applying it yet.
  void NoteMutationPending(std::string_view text, const DictationTextMutationResult& result,
                           bool begun, DictationTextSessionMode known_mode);
  // The channel committed the final text; returns the merged outcome.
  VoiceInputOutcome NoteCommitted(const std::string& final_text, VoiceInputOutcome channel_outcome);
  // The channel cannot be used any more; the first reason stands.
  void MarkFallback(DictationFallbackReason reason);

  // ---- Typing at the cursor ----
  // Where typing at the cursor goes and went.
  DictationCursorTargets& cursor() { return cursor_; }
  // `delta` was typed into `into`, making `written` the written text.
  void NoteCursorTyped(const std::optional<TextTarget>& into, std::string_view delta,
                       const std::string& written);
  // A tail rewrite made `text` the written text (through the channel when through_channel).
  void NoteRewritten(std::string_view text, bool through_channel);
  // The final text was typed (a tail appended at the cursor).
  void NoteFinalTyped(const std::string& final_text);
  // The final text replaced what was typed at the cursor.
  void NoteReplaced(const std::string& final_text);

  // ---- Release and demotion ----
  // After a demotion with no channel: the release still has to pin the cursor's process.
  bool NeedsCursorPin() const {
    return demoted_ && sink_ == nullptr && !cursor_.pinned_at_release();
  }
  // The demotion's first step: the applied text's code points, with the channel's process
  // pinned (unknown_target when the channel cannot tell). None when no channel is open.
  std::optional<std::int64_t> PinDemotionTarget(bool* unknown_target);
  // Drops the channel for typing at the cursor from the applied text; returns the channel
  // (nullptr when none is open any more).
  std::shared_ptr<DictationTextSink> Demote();
  // Installs a replacement channel unless a newer state won.
  bool InstallReplacement(std::shared_ptr<DictationTextSink> sink);
  void EndWrites() { writes_ended_->store(true, std::memory_order_release); }
  // Ends the channel and the writes; returns the channel to abandon (nullptr when it was done).
  std::shared_ptr<DictationTextSink> Abandon();

 private:
  std::shared_ptr<DictationTextSink> sink_;
  base::Error init_err_;
  DictationTextSessionMode mode_ = DictationTextSessionMode::kNone;
  bool begun_ = false;
  bool done_ = false;
  bool fallback_ = false;
  DictationFallbackReason fallback_reason_ = DictationFallbackReason::kNone;
  // The channel is the owned range (a mutation said so): it is never demoted, and only a commit
  // it read back counts as written.
  bool owned_range_ = false;
  bool demoted_ = false;
  std::shared_ptr<std::atomic<bool>> writes_ended_ = std::make_shared<std::atomic<bool>>(false);

  bool inserted_ = false;
  std::string text_;          // written (or recorded) so far
  std::string applied_text_;  // what the target is known to show
  VoiceInputOutcome input_outcome_ = VoiceInputOutcome::kNone;
  std::int64_t commit_holds_ = 0;

  DictationCursorTargets cursor_;
};

}  // namespace korvalune::core
