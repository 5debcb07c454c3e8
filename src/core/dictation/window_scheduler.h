// The audio side of a dictation stream session: the recording's PCM, the schedule of the
// recognition windows cut from it (taken, pending, their sequence numbers), and what the
// windows brought back: the merged whole-utterance hypothesis, the previous window that the
// next one is merged into, the silent gap between them, and the latest window from byte 0.
//
// A plain value without a lock of its own: the session keeps it under its state lock and
// calls it only while holding that lock (every method is a short update or read; nothing here
// recognises, types or waits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictation/stream_text.h"
#include "core/dictation/stream_timing.h"

namespace korvalune::core {

// A window taken from the schedule and its audio.
struct DictationWindowCut {
  DictationWindow window;
  std::string pcm;
};

// A window whose text did not merge: what to recognise again instead.
struct DictationRewindow {
  std::int64_t failures = 0;  // merge failures in a row, this one included
  // The audio from the previous window's start to this window's end (empty: none).
  std::string pcm;
  std::int64_t start = 0;
  // The whole recording, recognised from byte 0 after repeated failures (empty: none).
  std::string resync;
};

class DictationWindowScheduler {
 public:
  // ---- Audio ----
  void Append(std::string_view pcm) { pcm_.append(pcm); }
  const std::string& pcm() const { return pcm_; }
  std::int64_t length() const { return static_cast<std::int64_t>(pcm_.size()); }
  // The first `bytes` of the recording (all of it when shorter).
  std::string Prefix(std::int64_t bytes) const;
  // Audio after the last window (or after the last byte fed to a stream).
  std::int64_t UnrecognisedBytes() const { return length() - state_.last_window_end; }

  // ---- Schedule ----
  const DictationWindowState& state() const { return state_; }
  // Enough audio arrived for the next window.
  bool Ready() const { return DictationWindowReady(state_, length()); }
  std::optional<DictationWindowCut> Take(bool final, bool inserted);
  // The release flush's one final window over the audio not yet recognised when the flush was
  // asked for (the release): audio that came after it, while the worker was busy, is the tail's.
  std::optional<DictationWindowCut> TakePending();
  // The release asked for the pending flush; the run worker takes the request once.
  bool pending_flush() const { return pending_flush_; }
  void RequestFlush() {
    pending_flush_ = true;
    flush_end_ = length();
  }
  bool TakeFlushRequest();
  // The next recognition's sequence number (1, 2, ...).
  std::int64_t NextChunk() { return ++chunk_seq_; }

  // ---- Window results ----
  // A window from byte 0 recognised as `text` (trimmed); a final one may stand for the whole
  // recording's calibration.
  void NoteWholeWindow(std::string_view text, std::int64_t end, bool final);
  // The recogniser found no speech in [start, end): the next window is joined across the gap.
  void NoteSilentWindow(std::int64_t start, std::int64_t end);
  // What the merge of the next window needs.
  DictationWindowContext MergeContext() const;
  // The window [start, end) did not merge: counts the failure and says what to recognise again.
  DictationRewindow NoteMergeFailure(std::int64_t start, std::int64_t end, bool final);
  // The window [start, end) with `text` merged into `merged`: it becomes the previous window
  // and `merged` the hypothesis. Returns the hypothesis before.
  std::string AcceptMerge(std::int64_t start, std::int64_t end, const std::string& text,
                          const std::string& merged);
  // The hypothesis and where it last changed, with the schedule's phase, for the stable text.
  void FillStableInput(DictationStableInput& in) const;

  const std::string& hypothesis() const { return merge_.hypothesis; }
  std::int64_t hypothesis_since() const { return hypothesis_since_; }
  std::int64_t reconcile_failures() const { return reconcile_failures_; }
  // The hypothesis when it has stood unchanged for a second of audio up to `end`.
  std::optional<std::string> IdleSettledHypothesis(std::int64_t end) const;

  // ---- Calibration reads ----
  // The text of the final window from byte 0 when it covered exactly `bytes`.
  std::optional<std::string> WholeRecordingText(std::int64_t bytes) const;
  // The best text for the audio up to target_bytes: the text of a window from byte 0 that
  // reaches it, else the merged hypothesis (trimmed).
  std::string BestText(std::int64_t target_bytes) const;
  // A window from byte 0 covered the first `bytes`, or one still to come (the pending flush,
  // the final pass) will: a calibration flight over them would recognise the same audio twice.
  bool FinalWindowCovers(std::int64_t bytes, bool closed, bool inserted) const;

  // ---- Realtime streaming ----
  // The audio from `fed` on, handed to a stream: the schedule counts it as recognised.
  std::string FeedFrom(std::int64_t fed);
  // The stream's hypothesis became `text` at `fed` bytes; returns the one before when it
  // changed.
  std::optional<std::string> ReviseHypothesis(const std::string& text, std::int64_t fed);
  // The stream failed: windows start again from byte 0 with no hypothesis.
  void RestartFromZero();

 private:
  std::string pcm_;
  DictationWindowState state_;
  std::int64_t chunk_seq_ = 0;
  bool pending_flush_ = false;
  std::optional<std::int64_t> flush_end_;  // the audio there was when the flush was asked for

  // The hypothesis, the previous window and the silent gap: what a window's text merges with.
  DictationWindowContext merge_;
  std::int64_t hypothesis_since_ = 0;  // the window end (or fed bytes) of its last change
  std::int64_t align_failures_ = 0;
  std::int64_t reconcile_failures_ = 0;

  // The final window from byte 0 and its end (the whole recording when nothing followed).
  std::string full_chunk_text_;
  bool full_chunk_text_ready_ = false;
  std::int64_t full_chunk_pcm_bytes_ = 0;
  // The latest window from byte 0 (final or not) and its end.
  std::string whole_window_text_;
  std::int64_t whole_window_end_ = 0;
};

}  // namespace korvalune::core
