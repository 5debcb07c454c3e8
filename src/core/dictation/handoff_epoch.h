// The dictation hand-off counter. A dictation notes its value at release; once it moves, the
// dictation writes nothing more (its final pass keeps what stands typed, a late background
// result goes to the copy card). It moves when the user takes over after a release, and when a
// new recording starts, so that an earlier dictation still finalising in the background never
// writes into (or deletes from) the new one's text.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "core/write_lease.h"

namespace korvalune::core {

class DictationHandoffEpoch {
 public:
  std::uint64_t Current() const { return epoch_.load(std::memory_order_acquire); }
  // Moves with every hand-off made for a new recording.
  std::uint64_t Superseded() const { return superseded_.load(std::memory_order_acquire); }

  // Moves the counter while no write is in flight: takes the lease's exclusive side (waiting
  // at most `limit` for the writes holding it), bumps, and lets writers in again. Call it
  // before taking the recording's lock, since the writes it waits for may need that lock's
  // holders to progress. True when the writes drained within the limit (the counter moves
  // either way).
  bool HandOff(DictationWriteLease& lease, base::Clock& clock, base::Duration limit) {
    const bool drained = lease.LockExclusive(clock, limit);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    lease.UnlockExclusive();
    return drained;
  }
  // The same for a new recording: the supersede counter moves too.
  bool Supersede(DictationWriteLease& lease, base::Clock& clock, base::Duration limit) {
    const bool drained = lease.LockExclusive(clock, limit);
    superseded_.fetch_add(1, std::memory_order_acq_rel);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    lease.UnlockExclusive();
    return drained;
  }

 private:
  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<std::uint64_t> superseded_{0};
};

}  // namespace korvalune::core
