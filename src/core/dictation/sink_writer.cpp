/*
 * Keeps the record of what a dictation has written and answers from it whether and how more text
 * may go into the target. Writers take a snapshot with WriteStart, write, and report back through
 * the Note methods, which move text_, applied_text_ and the merged outcome. The two texts part
 * while a write is pending; Demote goes back to applied_text_ and continues at the cursor. Once
 * fallback_ or done_ is set, nothing here clears it, so the channel stays closed.
 */
#include "core/dictation/sink_writer.h"

#include "base/text.h"

namespace korvalune::core {

namespace {

std::int64_t RuneLength(std::string_view s) {
  return static_cast<std::int64_t>(base::RuneCount(s));
}

}  // namespace

DictationSinkWriter::DictationSinkWriter(std::shared_ptr<DictationTextSink> sink,
                                         base::Error init_err,
                                         std::optional<TextTarget> press_target)
    : sink_(std::move(sink)), init_err_(std::move(init_err)), cursor_(std::move(press_target)) {}

VoiceInputOutcome DictationSinkWriter::InputOutcomeOrDefault() const {
  if (input_outcome_ != VoiceInputOutcome::kNone) return input_outcome_;
  return inserted_ ? VoiceInputOutcome::kApplied : VoiceInputOutcome::kUnknown;
}

bool DictationSinkWriter::RecordOnly() const {
  // A missing sink alone does not stop writing, since text can then be typed at the cursor; a
  // missing sink with an opening error does.
  return fallback_ || done_ || (sink_ == nullptr && init_err_);
}

bool DictationSinkWriter::CanFollowRealtime() const {
  if (sink_ == nullptr) return !init_err_;
  if (fallback_ || done_) return false;
  // A channel that appends must also be able to rewrite its tail, as the service may revise words
  // already typed. Other channels are given the new text whole, so a revision needs no extra
  // ability.
  if (sink_->CanAppend()) return sink_->CanRewriteTail();
  return true;
}

std::string DictationSinkWriter::Committed(std::string_view pace_target) const {
  // While the pacer types, text_ lags behind its target: with "ab" written and "abcd" queued,
  // planning starts from "abcd", so "cd" is not planned twice.
  return pace_target.empty() ? text_ : std::string(pace_target);
}

DictationCommitStep DictationSinkWriter::PlanCommit(std::string_view pace_target,
                                                    std::string_view stable,
                                                    std::string_view whole_words) {
  DictationCommitStep s;
  s.committed = Committed(pace_target);
  s.record_only = RecordOnly();
  s.appends = AtCursor();
  s.holds = commit_holds_;
  s.plan = PlanDictationStreamCommit(s.committed, s.record_only ? stable : whole_words, s.holds);
  // The step keeps the count from before this plan: hold, hold, append report 0, 1 and 2, and the
  // counter is then back at 0.
  commit_holds_ = s.plan.mode == DictationStreamCommitMode::kHold ? commit_holds_ + 1 : 0;
  return s;
}

DictationWriteStart DictationSinkWriter::WriteStart() const {
  DictationWriteStart s;
  s.ended = writes_ended();
  s.written = text_;
  s.sink = sink_;
  s.closed_channel = fallback_ || done_;
  s.begun = begun_;
  s.known_mode = mode_;
  s.init_err = init_err_;
  return s;
}

void DictationSinkWriter::NoteAppended(const std::string& written) {
  mode_ = DictationTextSessionMode::kCursor;
  begun_ = true;
  // An empty text counts as nothing inserted, which lets the session's result carry its first
  // error.
  inserted_ = !written.empty();
  applied_text_ = written;
  text_ = written;
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, VoiceInputOutcome::kApplied);
}

void DictationSinkWriter::NoteMutationApplied(std::string_view text,
                                              const DictationTextMutationResult& result,
                                              bool committed) {
  begun_ = true;
  // kNone means the result names no mode, so the one already known stays.
  if (result.mode != DictationTextSessionMode::kNone) mode_ = result.mode;
  if (result.mode == DictationTextSessionMode::kOwnedRange) owned_range_ = true;
  inserted_ = true;
  applied_text_ = std::string(text);
  text_ = std::string(text);
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, result.input_outcome);
  if (committed) done_ = true;
}

void DictationSinkWriter::NoteMutationFailed(const DictationTextMutationResult& result) {
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, result.input_outcome);
  if (result.mode == DictationTextSessionMode::kOwnedRange) owned_range_ = true;
}

void DictationSinkWriter::NoteMutationPending(std::string_view text,
                                              const DictationTextMutationResult& result, bool begun,
                                              DictationTextSessionMode known_mode) {
  begun_ = true;
  // The reported mode counts just for a session that had not begun; after that, or when none is
  // reported, known_mode stands.
  mode_ = begun || result.mode == DictationTextSessionMode::kNone ? known_mode : result.mode;
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, result.input_outcome);
  // applied_text_ and inserted_ stay as they were, so a later Demote can drop this unconfirmed
  // text.
  text_ = std::string(text);
}

VoiceInputOutcome DictationSinkWriter::NoteCommitted(const std::string& final_text,
                                                     VoiceInputOutcome channel_outcome) {
  done_ = true;
  inserted_ = true;
  applied_text_ = final_text;
  text_ = final_text;
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, channel_outcome);
  return input_outcome_;
}

void DictationSinkWriter::MarkFallback(DictationFallbackReason reason) {
  if (!fallback_) fallback_reason_ = reason;
  fallback_ = true;
}

void DictationSinkWriter::NoteCursorTyped(const std::optional<TextTarget>& into,
                                          std::string_view delta, const std::string& written) {
  cursor_.NoteTyped(into, delta);
  inserted_ = true;
  applied_text_ = written;
  text_ = written;
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, VoiceInputOutcome::kApplied);
}

void DictationSinkWriter::NoteRewritten(std::string_view text, bool through_channel) {
  // A rewrite typed at the cursor has no channel session to begin, so mode_ and begun_ stay.
  if (through_channel) {
    mode_ = DictationTextSessionMode::kCursor;
    begun_ = true;
  }
  inserted_ = !text.empty();
  applied_text_ = std::string(text);
  text_ = std::string(text);
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, VoiceInputOutcome::kApplied);
}

void DictationSinkWriter::NoteFinalTyped(const std::string& final_text) {
  inserted_ = true;
  applied_text_ = final_text;
  text_ = final_text;
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, VoiceInputOutcome::kApplied);
}

void DictationSinkWriter::NoteReplaced(const std::string& final_text) {
  applied_text_ = final_text;
  text_ = final_text;
}

std::optional<std::int64_t> DictationSinkWriter::PinDemotionTarget(bool* unknown_target) {
  // *unknown_target is left untouched on this path, so the caller must check the returned value
  // first.
  if (!ChannelOpen()) return std::nullopt;
  const std::int64_t applied_chars = RuneLength(applied_text_);
  // Typing at the cursor goes on in the channel's process, also when nothing stands there yet;
  // when neither the press nor the channel can tell which one that is, nothing more is typed
  // (the copy fallback follows).
  *unknown_target = !cursor_.PinChannelProcess(sink_->WriteTarget());
  return applied_chars;
}

std::shared_ptr<DictationTextSink> DictationSinkWriter::Demote() {
  if (!ChannelOpen()) return nullptr;
  demoted_ = true;
  // Typing at the cursor goes on from what stands in the target, not from the text the failed
  // write recorded.
  text_ = applied_text_;
  std::shared_ptr<DictationTextSink> old = std::move(sink_);
  sink_ = nullptr;
  // begun_ described the dropped channel; a replacement starts unbegun.
  begun_ = false;
  return old;
}

bool DictationSinkWriter::InstallReplacement(std::shared_ptr<DictationTextSink> sink) {
  if (sink_ != nullptr || done_ || fallback_) return false;
  sink_ = std::move(sink);
  return true;
}

std::shared_ptr<DictationTextSink> DictationSinkWriter::Abandon() {
  std::shared_ptr<DictationTextSink> sink = std::move(sink_);
  sink_ = nullptr;
  // Read before done_ is set, or the channel would never be returned. A second call finds done_
  // set and gets nullptr.
  const bool was_done = done_;
  done_ = true;
  EndWrites();
  return was_done ? nullptr : sink;
}

}  // namespace korvalune::core
