/*
 * Keeps a growing PCM buffer and answers, in byte offsets into it, which audio to recognise next
 * and which text stands for it. Take() and TakePending() copy out windows. Their results come back
 * through NoteWholeWindow(), NoteSilentWindow(), AcceptMerge() or NoteMergeFailure(), and
 * MergeContext() supplies what the next merge builds on. A realtime stream uses FeedFrom() and
 * ReviseHypothesis() instead, sharing the same hypothesis and last_window_end.
 */
#include "core/dictation/window_scheduler.h"

#include <algorithm>

#include "base/text.h"

namespace korvalune::core {

std::string DictationWindowScheduler::Prefix(std::int64_t bytes) const {
  // A negative count cast to size_t would become huge and return the whole recording, hence the
  // clamp to 0.
  return pcm_.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)));
}

namespace {

std::optional<DictationWindowCut> CutOf(const std::string& pcm,
                                        const std::optional<DictationWindow>& w) {
  if (!w) return std::nullopt;
  // A window is half-open: start 32000 and end 96000 copy 64000 bytes. A start beyond the buffer
  // would make substr throw.
  return DictationWindowCut{*w, pcm.substr(static_cast<std::size_t>(w->start),
                                           static_cast<std::size_t>(w->end - w->start))};
}

}  // namespace

std::optional<DictationWindowCut> DictationWindowScheduler::Take(bool final, bool inserted) {
  return CutOf(pcm_, TakeDictationWindow(state_, length(), final, inserted));
}

std::optional<DictationWindowCut> DictationWindowScheduler::TakePending() {
  const std::int64_t end = flush_end_.value_or(length());
  // The saved end serves one call; without a new RequestFlush() the next call runs to the current
  // length.
  flush_end_.reset();
  return CutOf(pcm_, TakePendingDictationWindow(state_, end));
}

bool DictationWindowScheduler::TakeFlushRequest() {
  const bool flush = pending_flush_;
  // Clears only the flag: flush_end_ stays for TakePending() to use.
  pending_flush_ = false;
  return flush;
}

void DictationWindowScheduler::NoteWholeWindow(std::string_view text, std::int64_t end,
                                               bool final) {
  whole_window_text_ = std::string(base::TrimSpace(text));
  whole_window_end_ = end;
  if (final) {
    full_chunk_text_ = whole_window_text_;
    full_chunk_text_ready_ = true;
    full_chunk_pcm_bytes_ = end;
  }
}

void DictationWindowScheduler::NoteSilentWindow(std::int64_t start, std::int64_t end) {
  // Touching or overlapping silence extends the gap: [100, 200) then [200, 300) gives [100, 300).
  // A start of 250 would replace it instead.
  if (merge_.silent_gap_valid && start <= merge_.silent_gap_end) {
    merge_.silent_gap_end = std::max(merge_.silent_gap_end, end);
    return;
  }
  merge_.silent_gap_valid = true;
  merge_.silent_gap_start = start;
  merge_.silent_gap_end = end;
}

DictationWindowContext DictationWindowScheduler::MergeContext() const { return merge_; }

DictationRewindow DictationWindowScheduler::NoteMergeFailure(std::int64_t start, std::int64_t end,
                                                             bool final) {
  DictationRewindow r;
  r.failures = ++align_failures_;
  ++reconcile_failures_;
  // With a previous window from 100 and this one at [200, 300), the retry covers [100, 300). A
  // window that starts no later than the previous one would gain no earlier audio.
  if (start > merge_.prev_window_start && end <= length()) {
    r.start = merge_.prev_window_start;
    r.pcm = pcm_.substr(static_cast<std::size_t>(merge_.prev_window_start),
                        static_cast<std::size_t>(end - merge_.prev_window_start));
  }
  // The costlier full pass needs a second failure in a row and no rewindow audio. AcceptMerge()
  // resets align_failures_, while reconcile_failures_ keeps the running total.
  if (r.pcm.empty() && !final && start > 0 && align_failures_ >= 2) r.resync = pcm_;
  return r;
}

std::string DictationWindowScheduler::AcceptMerge(std::int64_t start, std::int64_t end,
                                                  const std::string& text,
                                                  const std::string& merged) {
  std::string old = merge_.hypothesis;
  merge_.prev_window_start = start;
  merge_.prev_window_end = end;
  merge_.prev_window_text = text;
  align_failures_ = 0;
  merge_.silent_gap_valid = false;
  // Must run before the assignment below, which overwrites the old text. A merge that is equal
  // after normalisation keeps the earlier time, so the idle clock runs on.
  if (!DictationStreamSameNormalized(merge_.hypothesis, merged)) hypothesis_since_ = end;
  merge_.hypothesis = merged;
  return old;
}

void DictationWindowScheduler::FillStableInput(DictationStableInput& in) const {
  in.hypothesis = merge_.hypothesis;
  in.hypothesis_since = hypothesis_since_;
  in.prefix_phase_done = state_.prefix_phase_done;
  in.next_window_start = state_.next_window_start;
}

std::optional<std::string> DictationWindowScheduler::IdleSettledHypothesis(std::int64_t end) const {
  if (!DictationHypothesisIdleSettled(merge_.hypothesis, hypothesis_since_, end))
    return std::nullopt;
  return merge_.hypothesis;
}

std::optional<std::string> DictationWindowScheduler::WholeRecordingText(std::int64_t bytes) const {
  // The ready flag tells a final window with empty text from no final window at all.
  if (full_chunk_text_ready_ && full_chunk_pcm_bytes_ == bytes) return full_chunk_text_;
  return std::nullopt;
}

std::string DictationWindowScheduler::BestText(std::int64_t target_bytes) const {
  // A whole window ending at 64000 serves a target of 48000 but not 80000.
  if (!whole_window_text_.empty() && whole_window_end_ >= target_bytes) return whole_window_text_;
  return std::string(base::TrimSpace(merge_.hypothesis));
}

bool DictationWindowScheduler::FinalWindowCovers(std::int64_t bytes, bool closed,
                                                 bool inserted) const {
  const DictationWindowState& w = state_;
  if (w.last_window_final && w.last_window_start == 0 && w.last_window_end == bytes) return true;
  const std::int64_t total = length();
  // A window still to come can only vouch for the full current length, not for a shorter prefix.
  if (total == 0 || bytes != total) return false;
  // Past the prefix phase, the next window no longer starts at byte 0 unless next_window_start is
  // 0.
  if (w.prefix_phase_done && w.next_window_start != 0) return false;
  if (pending_flush_ && !closed) return true;
  if (closed && w.last_window_end < total) {
    // Once text is inserted, a leftover of at most kDictationMinTailBytes does not count as a
    // coming final window.
    return !(inserted && total - w.last_window_end <= kDictationMinTailBytes);
  }
  return false;
}

std::string DictationWindowScheduler::FeedFrom(std::int64_t fed) {
  // fed may equal the length, giving an empty string, but substr throws beyond it.
  std::string pcm = pcm_.substr(static_cast<std::size_t>(fed));
  state_.last_window_end = length();
  return pcm;
}

std::optional<std::string> DictationWindowScheduler::ReviseHypothesis(const std::string& text,
                                                                      std::int64_t fed) {
  if (text == merge_.hypothesis) return std::nullopt;
  std::string old = merge_.hypothesis;
  // Text that differs only before normalisation is stored and reported as a change, yet does not
  // restart the idle clock.
  if (!DictationStreamSameNormalized(merge_.hypothesis, text)) hypothesis_since_ = fed;
  merge_.hypothesis = text;
  return old;
}

void DictationWindowScheduler::RestartFromZero() {
  // pcm_ is kept, so UnrecognisedBytes() reports the full recording again.
  state_.last_window_end = 0;
  merge_.hypothesis.clear();
  hypothesis_since_ = 0;
}

}  // namespace korvalune::core
