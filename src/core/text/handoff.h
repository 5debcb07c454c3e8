// The user's hand-off after key release: once the dictation key is released the engine still
// writes (the audio tail, the final pass, a replacement), and when the user starts typing or
// clicking in the target application, or presses the mouse's Return/send action, the dictation
// must stop touching the text.
//
// DictationHandoff holds the process-wide hand-off counter. A hand-off advances the counter,
// then takes the exclusive side of the dictation write lease (so it returns only once every
// write in flight is done); every dictation whose baseline was noted before the advance counts
// as handed off: a write in flight stops at its next keystroke post (each post checks the
// hand-off under the lease first), and each later write is refused by its WriteGate
// with ErrDictationInputHandedOff. The post-release watch listens to the user's input in the
// target application for 15 s through a listen-only tap and hands off on a key other than Escape
// or a mouse-down (the left, right or middle button: on X11 the middle one pastes; the wheel is
// not input); the tap itself advances the counter as it sees that input, so the user's key is
// known before this program's next post.
//
// Threads: HandOffDictationInput from any thread; a gate is used by one dictation's writers;
// the watch runs on a worker the DictationHandoff owns and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/text/dictation_write_lease.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"

namespace korvalune::core::text {

// How a post-release watch ended (DictationHandoff::StartPostReleaseWatch).
struct DictationUserInputWatchResult {
  std::string status;  // "key", "mouse", "none" or "unavailable"
  int ignored_self = 0;
};

// A running watch of the user's input: it ends when the last copy goes (or at its own bound).
using InputWatchHandle = std::shared_ptr<void>;
// The handle that ends the watch `cancel` ends.
InputWatchHandle InputWatchUntilReleased(base::CancelFunc cancel);

// The hand-off counters a gate compares with its baseline. Any thread; takes no lock.
class HandoffCounters {
 public:
  // Moves each time the user takes over a dictation's target, and with every newer recording.
  virtual std::uint64_t HandoffEpoch() const = 0;
  // Moves each time a new recording takes over from the writers still finishing.
  virtual std::uint64_t SupersedeEpoch() const = 0;

 protected:
  ~HandoffCounters() = default;
};

class WriteGate;

class DictationHandoff final : public HandoffCounters {
 public:
  // The watches listen on desktop's input taps; lease, desktop and clock must outlive it.
  DictationHandoff(DictationWriteLease& lease, platform::Desktop& desktop,
                   base::Clock& clock = base::RealClock());
  // Joins the watches still running (each ends at its context or its time-out).
  ~DictationHandoff();

  // The user has taken over: advances the counter, then waits for the writes in flight (each
  // stops at its next post).
  void HandOffDictationInput();
  // A new recording takes over from the dictations still finishing: the same, and the
  // supersede counter moves too (such a dictation's final text goes to the copy card).
  void HandOffForNewRecording();
  std::uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }
  std::uint64_t HandoffEpoch() const override { return Epoch(); }
  std::uint64_t SupersedeEpoch() const override {
    return superseded_.load(std::memory_order_acquire);
  }

  // Watches the user's input into `target` through a listen-only tap, on a worker, for
  // `timeout` or until ctx ends; the first counted input hands off, the counter moving as the
  // tap sees it, and the watch's end is logged (the input and how many of this program's own
  // events it ignored). What counts is a key other than Escape while the target's window is in
  // front, and a click into that window (the target's process in front, where the click's window
  // is not told), from the moment the watch begins, whichever window is in front then, and every
  // time the user leaves the target and comes back. Input into any other window, of the target's
  // application or another, is not counted; events this process posted are only counted as
  // ignored. A writer starts it once its text stands in the target or is about to be written, so
  // a click before that (the user placing the caret while the key is held) is never seen. The
  // tap is in place when this returns; with after_own_input it counts only what comes after this
  // program's own first input (a writer that arms the watch before its first key). Without a
  // target process or without taps the watch is unavailable (a warning; nothing hands off).
  void StartPostReleaseWatch(std::uint64_t session_id, const TextTarget& target, base::Context ctx,
                             base::Duration timeout = std::chrono::seconds(15),
                             bool after_own_input = false);

 private:
  // Returns once no write holds the lease (every write that began before it is done).
  void AwaitWritesInFlight();
  // A watch's end: a counted input (the counter moved by its tap) waits for the writes in
  // flight and is logged.
  void EndWatch(std::uint64_t session_id, const DictationUserInputWatchResult& r);

  DictationWriteLease& lease_;
  platform::Desktop& desktop_;
  base::Clock& clock_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> superseded_{0};
  base::BlockingPool watches_;
};

// The one gate of every writer of recognised text into another application: the stream's
// typing, corrections and final pass, a recording recognised in one piece, a spoken
// translation, a spoken local command, the owned range's mutations. A writer notes its baseline
// (the hand-off counters) when its text becomes its own to write: the stream at its first write
// or its release, a recording recognised in one piece at its release, a translation or a local
// command at its key press. From then on it writes nothing once
//   - shutting down has begun (the write lease's refusal),
//   - the user took over the target (their own key or click there, the mouse's send action), or
//   - a newer recording began (a press after this writer's own supersedes it),
// and each run of keys checks the gate again under the lease, so a write in flight stops at its
// next run. A plain value: copies share the baseline.
class WriteGate {
 public:
  // Notes the baseline now. writes and counters must outlive every copy.
  WriteGate(DictationWriteAccess& writes, const HandoffCounters& counters);

  // The refusal of a write now: the lease's once shutting down, ErrDictationInputHandedOff
  // once handed off or superseded since the baseline.
  [[nodiscard]] base::Error Check() const;
  // The write lease, unless Check refuses (then none is held). The caller writes, then
  // releases.
  [[nodiscard]] base::Result<DictationWriteAccess::Release> Acquire() const;
  // Check, as the guard the typing runs before every run, deletion and selection.
  DictationWriteGuard Guard() const;

  // A hand-off (the user's or a newer recording's) since the baseline.
  bool HandedOff() const;
  // A newer recording since the baseline.
  bool Superseded() const;

 private:
  DictationWriteAccess* writes_;
  const HandoffCounters* counters_;
  std::uint64_t epoch_;
  std::uint64_t superseded_;
};

}  // namespace korvalune::core::text
