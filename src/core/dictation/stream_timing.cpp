/*
 * Decides which byte range of the recording is recognised next, how long a release waits, and how
 * fast text is typed. The window functions share the caller's DictationWindowState: both ways of
 * taking a window end in one helper that advances it, so every successful call consumes a window.
 * The remaining functions keep no state.
 */
#include "core/dictation/stream_timing.h"

#include <algorithm>

namespace korvalune::core {

bool DictationWindowReady(const DictationWindowState& s, std::int64_t length) {
  if (length <= 0) return false;
  if (s.window_seq == 0) return length >= kDictationFirstWindowBytes;
  if (!s.prefix_phase_done) return length >= s.last_window_end + kDictationPrefixStepBytes;
  return length >= s.next_window_start + kDictationSlidingWindowBytes;
}

namespace {

std::optional<DictationWindow> TakeFrom(DictationWindowState& s, std::int64_t length, bool final) {
  const std::int64_t start = s.prefix_phase_done ? s.next_window_start : 0;
  // Returns before any field changes, so a call without new audio leaves the schedule intact.
  if (start >= length) return std::nullopt;
  const DictationWindow w{start, length, final};
  const bool sliding = s.prefix_phase_done;
  s.last_window_start = w.start;
  s.last_window_end = w.end;
  s.last_window_final = final;
  ++s.window_seq;
  if (sliding) {
    // Advances by the fixed step although the window runs to the buffer's end, so late calls yield
    // windows longer than 3 s.
    s.next_window_start += kDictationSlidingStepBytes;
  } else if (final) {
    s.prefix_phase_done = true;
    s.next_window_start = w.end;
  } else if (w.end >= kDictationSlidingWindowBytes) {
    s.prefix_phase_done = true;
    // The first sliding window overlaps this one by 2 s: an end at 96000 gives start 32000, ready
    // at 128000.
    s.next_window_start = w.end - kDictationSlidingOverlapBytes;
  }
  return w;
}

}  // namespace

std::optional<DictationWindow> TakeDictationWindow(DictationWindowState& s, std::int64_t length,
                                                   bool final, bool inserted) {
  if (length <= 0) return std::nullopt;
  if (!final && !DictationWindowReady(s, length)) return std::nullopt;
  // The limit is inclusive: with the last end at 96000, a length of 112000 is still skipped.
  if (final && inserted && length - s.last_window_end <= kDictationMinTailBytes) {
    return std::nullopt;
  }
  return TakeFrom(s, length, final);
}

std::optional<DictationWindow> TakePendingDictationWindow(DictationWindowState& s,
                                                          std::int64_t length) {
  return TakeFrom(s, length, true);
}

base::Duration FinalWaitBudget(std::int64_t pending_bytes) {
  using std::chrono::nanoseconds;
  constexpr base::Duration kBase = std::chrono::seconds(5);
  constexpr base::Duration kCap = std::chrono::seconds(12);
  const std::int64_t pending = std::max<std::int64_t>(pending_bytes, 0);
  // Bytes beyond the cap would overflow the multiplication and change nothing.
  constexpr std::int64_t kCapBytes = 7 * kDictationBytesPerSecond;
  if (pending >= kCapBytes) return kCap;
  // 64000 pending bytes add 2 s, giving 7 s.
  const base::Duration budget =
      kBase + nanoseconds(pending * 1'000'000'000 / kDictationBytesPerSecond);
  return std::min(budget, kCap);
}

bool TailAppendFreshEnough(bool closed, base::SteadyTime closed_at, base::SteadyTime now,
                           base::Duration budget) {
  return closed && now - closed_at <= budget;
}

DictationPaceStep DictationPaceStepFor(std::int64_t remaining, base::Duration left, bool flush) {
  if (remaining <= 0) return {};
  if (flush) return {remaining, base::Duration{0}};
  // The floor keeps the divisor positive once the deadline has passed.
  const base::Duration d = std::max(left, kDictationPaceMinStep);
  const base::Duration per = d / remaining;
  if (per >= kDictationPaceMinStep) return {1, std::min(per, kDictationPaceMaxStep)};
  // ceil(40 ms * remaining / d), in whole nanoseconds.
  const std::int64_t min_step = kDictationPaceMinStep.count();
  // 100 code points in 1200 ms: 12 ms each is too short, so ceil(3.33) = 4 go per 40 ms step.
  const std::int64_t runes = (min_step * remaining + d.count() - 1) / d.count();
  return {std::min({runes, kDictationPaceMaxRunesPerStep, remaining}), kDictationPaceMinStep};
}

}  // namespace korvalune::core
