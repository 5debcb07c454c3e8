// The time- and size-dependent decisions of the dictation stream engine as pure functions of
// explicit values: the window schedule over the PCM buffer, the final wait budget, the pacer's
// step and the freshness of a late tail append. The session calls them under its lock.
//
// Audio is 16 kHz, 16-bit little-endian mono PCM: 32000 bytes are one second, and every
// position is a byte offset into the recording.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace korvalune::core {

inline constexpr std::int64_t kDictationBytesPerSecond = 32000;
inline constexpr std::int64_t kDictationFirstWindowBytes = 32000;
inline constexpr std::int64_t kDictationPrefixStepBytes = 16000;
inline constexpr std::int64_t kDictationSlidingWindowBytes = 96000;
inline constexpr std::int64_t kDictationSlidingStepBytes = 32000;
inline constexpr std::int64_t kDictationSlidingOverlapBytes = 64000;
inline constexpr std::int64_t kDictationMinTailBytes = 16000;
inline constexpr std::int64_t kDictationStreamFeedBytes = 6400;

// ---- Window schedule -------------------------------------------------------------------

// The schedule state of one session. The first window covers the first second; each further
// prefix window covers everything from byte 0 once another half second arrived; from the
// first window that reaches 3 s on, windows of at least 3 s start 1 s apart.
struct DictationWindowState {
  std::int64_t window_seq = 0;  // windows taken
  bool prefix_phase_done = false;
  std::int64_t next_window_start = 0;  // sliding phase only
  std::int64_t last_window_start = 0;
  std::int64_t last_window_end = 0;
  bool last_window_final = false;
};

struct DictationWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool final = false;
  bool operator==(const DictationWindow&) const = default;
};

// Enough audio arrived for the next window.
bool DictationWindowReady(const DictationWindowState& s, std::int64_t length);

// Takes the next window over a buffer of `length` bytes and notes it in `s`. A final window
// (the run worker's final pass) is taken without waiting for readiness, except that a short
// tail after text was already typed is not worth a recognition.
std::optional<DictationWindow> TakeDictationWindow(DictationWindowState& s, std::int64_t length,
                                                   bool final, bool inserted);
// The release flush: one final window from the schedule's start to the end of the buffer.
std::optional<DictationWindow> TakePendingDictationWindow(DictationWindowState& s,
                                                          std::int64_t length);

// ---- Release ---------------------------------------------------------------------------

// How long the release waits for the final pass: 5 s plus the audio not yet recognised
// (pending bytes at one second per 32000), at most 12 s. This bounds only the wait: after it
// the release may still run the calibration (up to 4 s) and type the final text.
base::Duration FinalWaitBudget(std::int64_t pending_bytes);

// A calibrated tail may still be appended after release while the release is recent enough.
bool TailAppendFreshEnough(bool closed, base::SteadyTime closed_at, base::SteadyTime now,
                           base::Duration budget);

// ---- Pacer -----------------------------------------------------------------------------

inline constexpr base::Duration kDictationPaceMinStep = std::chrono::milliseconds(40);
inline constexpr base::Duration kDictationPaceMaxStep = std::chrono::milliseconds(300);
inline constexpr std::int64_t kDictationPaceMaxRunesPerStep = 4;
inline constexpr base::Duration kDictationPaceDefaultBudget = std::chrono::milliseconds(1200);

struct DictationPaceStep {
  std::int64_t runes = 0;  // code points to type now
  base::Duration wait{0};  // then wait this long (0: next round at once)
  bool operator==(const DictationPaceStep&) const = default;
};

// One step of the pacer: `remaining` code points to type with `left` until the deadline
// (negative when past it). Spreads the text evenly, one code point per step down to 40 ms
// steps, then up to 4 code points per 40 ms step; a flush types everything at once.
DictationPaceStep DictationPaceStepFor(std::int64_t remaining, base::Duration left, bool flush);

}  // namespace korvalune::core
