#include "core/dictation/window_scheduler.h"

#include <algorithm>

#include "base/text.h"

namespace korvalune::core {

std::string DictationWindowScheduler::Prefix(std::int64_t bytes) const {
  return pcm_.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)));
}

namespace {

std::optional<DictationWindowCut> CutOf(const std::string& pcm,
                                        const std::optional<DictationWindow>& w) {
  if (!w) return std::nullopt;
  return DictationWindowCut{*w, pcm.substr(static_cast<std::size_t>(w->start),
                                           static_cast<std::size_t>(w->end - w->start))};
}

}  // namespace

std::optional<DictationWindowCut> DictationWindowScheduler::Take(bool final, bool inserted) {
  return CutOf(pcm_, TakeDictationWindow(state_, length(), final, inserted));
}

std::optional<DictationWindowCut> DictationWindowScheduler::TakePending() {
  return CutOf(pcm_, TakePendingDictationWindow(state_, length()));
}

bool DictationWindowScheduler::TakeFlushRequest() {
  const bool flush = pending_flush_;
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
  if (silent_gap_valid_ && start <= silent_gap_end_) {
    silent_gap_end_ = std::max(silent_gap_end_, end);
    return;
  }
  silent_gap_valid_ = true;
  silent_gap_start_ = start;
  silent_gap_end_ = end;
}

DictationWindowContext DictationWindowScheduler::MergeContext() const {
  DictationWindowContext c;
  c.hypothesis = hypothesis_;
  c.prev_window_text = prev_window_text_;
  c.prev_window_start = prev_window_start_;
  c.prev_window_end = prev_window_end_;
  c.silent_gap_valid = silent_gap_valid_;
  c.silent_gap_start = silent_gap_start_;
  c.silent_gap_end = silent_gap_end_;
  return c;
}

DictationRewindow DictationWindowScheduler::NoteMergeFailure(std::int64_t start, std::int64_t end,
                                                             bool final) {
  DictationRewindow r;
  r.failures = ++align_failures_;
  ++reconcile_failures_;
  if (start > prev_window_start_ && end <= length()) {
    r.start = prev_window_start_;
    r.pcm = pcm_.substr(static_cast<std::size_t>(prev_window_start_),
                        static_cast<std::size_t>(end - prev_window_start_));
  }
  if (r.pcm.empty() && !final && start > 0 && align_failures_ >= 2) r.resync = pcm_;
  return r;
}

std::string DictationWindowScheduler::AcceptMerge(std::int64_t start, std::int64_t end,
                                                  const std::string& text,
                                                  const std::string& merged) {
  std::string old = hypothesis_;
  prev_window_start_ = start;
  prev_window_end_ = end;
  prev_window_text_ = text;
  align_failures_ = 0;
  silent_gap_valid_ = false;
  if (!DictationStreamSameNormalized(hypothesis_, merged)) hypothesis_since_ = end;
  hypothesis_ = merged;
  return old;
}

void DictationWindowScheduler::FillStableInput(DictationStableInput& in) const {
  in.hypothesis = hypothesis_;
  in.hypothesis_since = hypothesis_since_;
  in.prefix_phase_done = state_.prefix_phase_done;
  in.next_window_start = state_.next_window_start;
}

std::optional<std::string> DictationWindowScheduler::IdleSettledHypothesis(std::int64_t end) const {
  if (!DictationHypothesisIdleSettled(hypothesis_, hypothesis_since_, end)) return std::nullopt;
  return hypothesis_;
}

std::optional<std::string> DictationWindowScheduler::WholeRecordingText(std::int64_t bytes) const {
  if (full_chunk_text_ready_ && full_chunk_pcm_bytes_ == bytes) return full_chunk_text_;
  return std::nullopt;
}

std::string DictationWindowScheduler::BestText(std::int64_t target_bytes) const {
  if (!whole_window_text_.empty() && whole_window_end_ >= target_bytes) return whole_window_text_;
  return std::string(base::TrimSpace(hypothesis_));
}

bool DictationWindowScheduler::FinalWindowCovers(std::int64_t bytes, bool closed,
                                                 bool inserted) const {
  const DictationWindowState& w = state_;
  if (w.last_window_final && w.last_window_start == 0 && w.last_window_end == bytes) return true;
  const std::int64_t total = length();
  if (total == 0 || bytes != total) return false;
  if (w.prefix_phase_done && w.next_window_start != 0) return false;
  if (pending_flush_ && !closed) return true;
  if (closed && w.last_window_end < total) {
    return !(inserted && total - w.last_window_end <= kDictationMinTailBytes);
  }
  return false;
}

std::string DictationWindowScheduler::FeedFrom(std::int64_t fed) {
  std::string pcm = pcm_.substr(static_cast<std::size_t>(fed));
  state_.last_window_end = length();
  return pcm;
}

std::optional<std::string> DictationWindowScheduler::ReviseHypothesis(const std::string& text,
                                                                      std::int64_t fed) {
  if (text == hypothesis_) return std::nullopt;
  std::string old = hypothesis_;
  if (!DictationStreamSameNormalized(hypothesis_, text)) hypothesis_since_ = fed;
  hypothesis_ = text;
  return old;
}

void DictationWindowScheduler::RestartFromZero() {
  state_.last_window_end = 0;
  hypothesis_.clear();
  hypothesis_since_ = 0;
}

}  // namespace korvalune::core
