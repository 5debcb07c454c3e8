// One write at a time for a dictation: a mutex whose every release is signalled, so the one
// bounded wait for it (the final commit's, behind a pacer write still in flight) sleeps on a
// condition and is timed by the injected clock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"

namespace korvalune::core {

class KORVALUNE_CAPABILITY("mutex") DictationWriteLock {
 public:
  DictationWriteLock(base::LockRank rank, const char* name) : mu_(rank, name) {}
  DictationWriteLock(const DictationWriteLock&) = delete;
  DictationWriteLock& operator=(const DictationWriteLock&) = delete;

  void Lock() KORVALUNE_ACQUIRE() KORVALUNE_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  // Releases the lock and wakes a bounded wait for it.
  void Unlock() KORVALUNE_RELEASE();
  // Takes the lock, waiting at most d on clock for the writer holding it; false when the wait
  // ran out (the lock is not held then).
  bool LockWithin(base::Duration d, base::Clock& clock) KORVALUNE_TRY_ACQUIRE(true);

 private:
  // The releases and the timer's expiry, shared with the clock's timer, which may fire after
  // the lock is gone.
  struct Signal {
    base::Mutex mu;
    base::CondVar cv;
    std::uint64_t releases KORVALUNE_GUARDED_BY(mu) = 0;
    std::uint64_t waits_armed KORVALUNE_GUARDED_BY(mu) = 0;
    std::uint64_t waits_expired KORVALUNE_GUARDED_BY(mu) = 0;
  };

  base::Mutex mu_;
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
};

// Holds a DictationWriteLock from construction to destruction.
class KORVALUNE_SCOPED_CAPABILITY DictationWriteLockHold {
 public:
  explicit DictationWriteLockHold(DictationWriteLock& lock) KORVALUNE_ACQUIRE(lock) : lock_(lock) {
    lock_.Lock();
  }
  ~DictationWriteLockHold() KORVALUNE_RELEASE() { lock_.Unlock(); }
  DictationWriteLockHold(const DictationWriteLockHold&) = delete;
  DictationWriteLockHold& operator=(const DictationWriteLockHold&) = delete;

 private:
  DictationWriteLock& lock_;
};

}  // namespace korvalune::core
