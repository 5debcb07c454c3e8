// The dictation hand-off counter. A dictation notes its value at release; once it moves, the
// dictation writes nothing more (its final pass keeps what stands typed, a late background
// result goes to the copy card). It moves when the user takes over after a release, and when a
// new recording starts, so that an earlier dictation still finalising in the background never
// writes into (or deletes from) the new one's text.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "core/text/dictation_write_lease.h"

namespace korvalune::core {

class DictationHandoffEpoch {
 public:
  std::uint64_t Current() const { return epoch_.load(std::memory_order_acquire); }
  // Moves with every hand-off made for a new recording.
  std::uint64_t Superseded() const { return superseded_.load(std::memory_order_acquire); }

  // Moves the counter, then waits (at most `limit`) until no write holds the lease: a write in
  // flight stops at its next post, which checks the counter first. Call it before taking the
  // recording's lock, since the writes it waits for may need that lock's holders to progress.
  // True when the writes drained within the limit (the counter moves either way).
  bool HandOff(DictationWriteLease& lease, base::Clock& clock, base::Duration limit) {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    return AwaitWrites(lease, clock, limit);
  }
  // The same for a new recording: the supersede counter moves too (first, so that whoever sees
  // the hand-off also sees why).
  bool Supersede(DictationWriteLease& lease, base::Clock& clock, base::Duration limit) {
    superseded_.fetch_add(1, std::memory_order_acq_rel);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    return AwaitWrites(lease, clock, limit);
  }

 private:
  static bool AwaitWrites(DictationWriteLease& lease, base::Clock& clock, base::Duration limit) {
    const bool drained = lease.LockExclusive(clock, limit);
    lease.UnlockExclusive();
    return drained;
  }

  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<std::uint64_t> superseded_{0};
};

}  // namespace korvalune::core
