// The user's hand-off after key release: once the dictation key is released the engine still
// writes (the audio tail, the final pass, a replacement), and when the user starts typing or
// clicking in the target application, or presses the mouse's Return/send action, the dictation
// must stop touching the text.
//
// DictationHandoff holds the process-wide hand-off counter. A hand-off advances the counter,
// then takes the exclusive side of the dictation write lease (so it returns only once every
// write in flight is done); every dictation whose baseline was noted before the advance counts
// as handed off: a write in flight stops at its next keystroke post (each post checks the
// hand-off under the lease first), and each later write is refused by HandoffGate::AcquireWrite
// with ErrDictationInputHandedOff. The post-release watch listens to the user's input in the
// target application for 15 s through a listen-only tap and hands off on a key other than Escape
// or a mouse-down; the tap itself advances the counter as it sees that input, so the user's key
// is known before this program's next post.
//
// Threads: HandOffDictationInput from any thread; a gate is used by one dictation's writers;
// the watch runs on a worker the DictationHandoff owns and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/text/dictation_write_lease.h"
#include "core/text/typing.h"

namespace korvalune::core::text {

struct DictationUserInputWatchResult {
  std::string status;  // "key", "mouse", "none" or "unavailable"
  int ignored_self = 0;
};

// Told of the first counted input ("key" or "mouse") on the thread that delivered it, before
// the watch returns: it must not block (on X11 that thread also carries this program's posts).
using DictationUserInputSeen = std::function<void(std::string_view status)>;

using DictationUserInputWatch = std::function<DictationUserInputWatchResult(
    const base::Context&, base::Duration, const DictationUserInputSeen&)>;

// Watches the input of the desktop's frontmost application until the first counted event, the
// time-out or the end of ctx; `seen` (when set) hears of that event from the tap, and never
// after the watch has returned. Events this process posted are counted in ignored_self only;
// Escape and input while another application is frontmost are not counted.
DictationUserInputWatchResult WatchPlatformDictationUserInput(
    platform::Desktop& desktop, const base::Context& ctx, base::Duration timeout,
    const DictationUserInputSeen& seen = {});

// The calibration reason of a final pass that gave up because the user took over.
std::string HandedOffCalibrationReason(std::string_view old_reason);

class DictationHandoff {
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
  std::uint64_t SupersedeEpoch() const { return superseded_.load(std::memory_order_acquire); }
  DictationWriteLease& Lease() { return lease_; }

  // Runs the watch of a dictation's user input on a worker: watch (or the platform watch on the
  // desktop when empty) for `timeout`; a counted input hands off, the counter moving as the watch's
  // tap sees it. While `released` (when set) says the key is still held, a click is not counted and
  // the watch goes on.
  void StartPostReleaseWatch(std::uint64_t session_id, base::Context ctx,
                             DictationUserInputWatch watch,
                             base::Duration timeout = std::chrono::seconds(15),
                             std::function<bool()> released = {});
  // The same on the calling thread.
  void WatchUserInputAfterRelease(std::uint64_t session_id, const base::Context& ctx,
                                  const DictationUserInputWatch& watch, base::Duration timeout,
                                  const std::function<bool()>& released = {});

 private:
  // Returns once no write holds the lease (every write that began before it is done).
  void AwaitWritesInFlight();

  DictationWriteLease& lease_;
  platform::Desktop& desktop_;
  base::Clock& clock_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> superseded_{0};
  base::BlockingPool watches_;
};

// One dictation's view of the hand-off: its baseline, noted at key release, and the write gate
// of every engine write after the first.
class HandoffGate {
 public:
  explicit HandoffGate(DictationHandoff& handoff) : handoff_(handoff) {}

  void NoteHandoffBaseline();
  // Never before the baseline: nothing is handed off while the key is held.
  bool HandedOff() const;
  // The write lease, unless the dictation was handed off (ErrDictationInputHandedOff) or
  // shutdown has begun (the lease's refusal). The caller writes and then releases.
  [[nodiscard]] base::Result<DictationWriteLease::Release> AcquireWrite();

 private:
  DictationHandoff& handoff_;
  mutable base::Mutex mu_;  // a leaf lock
  std::uint64_t baseline_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool baseline_set_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace korvalune::core::text
