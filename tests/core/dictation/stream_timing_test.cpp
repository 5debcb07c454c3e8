/*
 * Checks the timing rules of streamed dictation as pure calls with literal byte counts and
 * durations, so no test waits on a real clock. Positions are byte offsets into the recording, at
 * 32000 bytes a second. Window tests pass one mutable state through successive calls, since each
 * cut decides when and where the next begins. The wait budget, tail freshness and typing pace
 * depend on their arguments alone. The last test drives the scheduler that owns the audio and must
 * keep the flush position fixed while more arrives.
 */
#include "core/dictation/stream_timing.h"

#include <string>

#include "core/dictation/window_scheduler.h"

#include <gtest/gtest.h>

namespace korvalune::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// State partway through the prefix phase: windows still start at byte 0, and the next is due 16000
// bytes past last_end, so 32000 gives 48000.
DictationWindowState Prefix(std::int64_t last_end) {
  DictationWindowState s;
  s.window_seq = 1;
  s.last_window_end = last_end;
  return s;
}

// State after the prefix phase. A regular window is due once 96000 bytes follow next: with next at
// 32000, a length of 127999 yields nothing and 128000 yields a cut.
DictationWindowState Sliding(std::int64_t next, std::int64_t last_end) {
  DictationWindowState s;
  s.window_seq = 5;
  s.prefix_phase_done = true;
  s.next_window_start = next;
  s.last_window_end = last_end;
  return s;
}

TEST(TakeDictationWindow, Schedule) {
  struct Case {
    const char* name;
    DictationWindowState state;
    std::int64_t length;
    // inserted matters for a short final tail: 16000 bytes past the last window are dropped once
    // text is typed, but still recognised when nothing is, so a dictation does not end empty.
    bool final, inserted;
    std::optional<DictationWindow> want;
    bool prefix_done_after;
    // A regular window that ends the prefix leaves 64000 bytes of overlap (120000 gives 56000). A
    // sliding window moves its start on by 32000, even when final.
    std::int64_t next_after;
  } cases[] = {
      {"empty final", {}, 0, true, false, std::nullopt, false, 0},
      {"first not ready", {}, 31999, false, false, std::nullopt, false, 0},
      {"first ready", {}, 32000, false, false, DictationWindow{0, 32000, false}, false, 0},
      {"prefix not ready", Prefix(32000), 47999, false, false, std::nullopt, false, 0},
      {"prefix ready", Prefix(32000), 48000, false, false, DictationWindow{0, 48000, false}, false,
       0},
      {"prefix reaches 3 s", Prefix(80000), 96000, false, false, DictationWindow{0, 96000, false},
       true, 32000},
      {"late worker, longer window", Prefix(80000), 120000, false, false,
       DictationWindow{0, 120000, false}, true, 56000},
      {"final ends prefix", Prefix(32000), 40000, true, false, DictationWindow{0, 40000, true},
       true, 40000},
      {"sliding not ready", Sliding(32000, 96000), 127999, false, false, std::nullopt, true, 32000},
      {"sliding ready", Sliding(32000, 96000), 128000, false, false,
       DictationWindow{32000, 128000, false}, true, 64000},
      {"short tail after text", Sliding(64000, 128000), 144000, true, true, std::nullopt, true,
       64000},
      {"tail worth a window", Sliding(64000, 128000), 144001, true, true,
       DictationWindow{64000, 144001, true}, true, 96000},
      {"short tail, nothing typed yet", Sliding(64000, 128000), 144000, true, false,
       DictationWindow{64000, 144000, true}, true, 96000},
      {"start at the end", Sliding(144000, 160000), 144000, true, false, std::nullopt, true,
       144000},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call, which advances window_seq in the same state.
    const std::int64_t seq = c.state.window_seq;
    EXPECT_EQ(TakeDictationWindow(c.state, c.length, c.final, c.inserted), c.want);
    EXPECT_EQ(c.state.prefix_phase_done, c.prefix_done_after);
    EXPECT_EQ(c.state.next_window_start, c.next_after);
    if (c.want) {
      EXPECT_EQ(c.state.window_seq, seq + 1);
      EXPECT_EQ(c.state.last_window_start, c.want->start);
      EXPECT_EQ(c.state.last_window_end, c.want->end);
      EXPECT_EQ(c.state.last_window_final, c.want->final);
    } else {
      // A refused cut must not use up a sequence number.
      EXPECT_EQ(c.state.window_seq, seq);
    }
  }
}

TEST(TakeDictationWindow, SixSecondsOfSpeechStayWithinTheWindowBound) {
  // Fed in 20 ms chunks with an instant recogniser: windows at 1, 1.5, 2, 2.5, 3 s from byte 0,
  // then one window per second sliding by 1 s with 2 s of overlap.
  DictationWindowState s;
  std::vector<DictationWindow> windows;
  // Both 32000 and 48000 are multiples of 640, so each threshold is met exactly and no window runs
  // long.
  for (std::int64_t length = 640; length <= 6 * 32000; length += 640) {
    if (auto w = TakeDictationWindow(s, length, false, false)) windows.push_back(*w);
  }
  const std::vector<DictationWindow> want = {
      {0, 32000, false}, {0, 48000, false},      {0, 64000, false},      {0, 80000, false},
      {0, 96000, false}, {32000, 128000, false}, {64000, 160000, false}, {96000, 192000, false},
  };
  EXPECT_EQ(windows, want);
  // The release flush: one final window from the next start to the end.
  EXPECT_EQ(TakePendingDictationWindow(s, 200000), (DictationWindow{128000, 200000, true}));
  EXPECT_EQ(s.next_window_start, 160000);
  DictationWindowState empty;
  EXPECT_EQ(TakePendingDictationWindow(empty, 0), std::nullopt);
  // A pending cut ignores the 32000-byte minimum for a first window, but with no audio there is
  // still nothing to cut.
  EXPECT_EQ(TakePendingDictationWindow(empty, 20000), (DictationWindow{0, 20000, true}));
  EXPECT_TRUE(empty.prefix_phase_done);
}

// Each pending byte adds 31250 ns, so 64000 bytes add 2 s and the cap is reached at 224000.
// Negative counts add nothing.
TEST(FinalWaitBudget, FiveSecondsPlusPendingAudioCappedAtTwelve) {
  struct Case {
    std::int64_t pending;
    base::Duration want;
  } cases[] = {
      {-5000, seconds(5)},
      {0, seconds(5)},
      {1, seconds(5) + std::chrono::nanoseconds(31250)},
      {16000, milliseconds(5500)},
      {64000, seconds(7)},
      {224000, seconds(12)},
      {224001, seconds(12)},
      {std::int64_t{1} << 62, seconds(12)},  // no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    EXPECT_EQ(FinalWaitBudget(c.pending), c.want);
  }
}

// The limit is inclusive: exactly 5 s after the close passes, one nanosecond more fails.
TEST(TailAppendFreshEnough, OnlyAfterCloseAndWithinBudget) {
  const base::SteadyTime closed{seconds(100)};
  EXPECT_TRUE(TailAppendFreshEnough(true, closed, closed + seconds(5), seconds(5)));
  EXPECT_FALSE(TailAppendFreshEnough(
      true, closed, closed + seconds(5) + std::chrono::nanoseconds(1), seconds(5)));
  EXPECT_FALSE(TailAppendFreshEnough(false, closed, closed, seconds(5)));
}

// A step is a count of code points and the delay that goes with it. Time left is shared evenly,
// with delays held between 40 and 300 ms: 10 in 1200 ms gives one per 120 ms. Below 40 ms each,
// the count grows instead, up to 4: 60 in 1200 ms would need 20 ms each, so 2 go per 40 ms.
TEST(DictationPaceStepFor, Table) {
  struct Case {
    std::int64_t remaining;
    base::Duration left;
    bool flush;
    DictationPaceStep want;
  } cases[] = {
      {0, seconds(1), false, {0, base::Duration{0}}},
      {-3, seconds(1), true, {0, base::Duration{0}}},
      {10, milliseconds(1200), false, {1, milliseconds(120)}},
      {60, milliseconds(1200), false, {2, milliseconds(40)}},
      {200, milliseconds(300), false, {4, milliseconds(40)}},
      {3, seconds(2), false, {1, milliseconds(300)}},
      {2, milliseconds(80), true, {2, base::Duration{0}}},
      {5, milliseconds(-500), false, {4, milliseconds(40)}},  // past the deadline: d = 40 ms
      {1, milliseconds(-500), false, {1, milliseconds(40)}},
      {2, milliseconds(50), false, {2, milliseconds(40)}},     // never more than remaining
      {30, milliseconds(1200), false, {1, milliseconds(40)}},  // exactly 40 ms per code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.remaining << " in " << c.left.count());
    EXPECT_EQ(DictationPaceStepFor(c.remaining, c.left, c.flush), c.want);
  }
}

// The release flush's window ends where the audio stood when the release asked for it: the tail
// that arrives while the worker is still busy is not in it (a loaded machine).
TEST(DictationWindowScheduler, TheReleaseFlushEndsWhereTheReleaseWas) {
  DictationWindowScheduler w;
  // 28800 bytes are short of a first regular window, so only the flush can cut this audio.
  w.Append(std::string(28800, '\0'));
  w.RequestFlush();
  w.Append(std::string(640, '\0'));  // the tail's first chunk, before the worker runs
  ASSERT_TRUE(w.TakeFlushRequest());
  const std::optional<DictationWindowCut> cut = w.TakePending();
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->window.start, 0);
  EXPECT_EQ(cut->window.end, 28800);
  // The audio handed over must match the window's bounds, without the 640 bytes appended later.
  EXPECT_EQ(cut->pcm.size(), 28800u);
}

}  // namespace
}  // namespace korvalune::core
