/*
 * Lets one waiter sleep for a bounded time without missing a release. Unlock frees mu_, then
 * counts the release and notifies. LockWithin only tries mu_ and sleeps on the signal until that
 * count moves or its timer marks the wait as expired, with one last try after expiry.
 */
#include "core/dictation/write_lock.h"

#include <algorithm>

namespace korvalune::core {

void DictationWriteLock::Unlock() KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  mu_.Unlock();
  {
    base::MutexLock lock(signal_->mu);
    ++signal_->releases;
  }
  signal_->cv.NotifyAll();
}

bool DictationWriteLock::LockWithin(base::Duration d,
                                    base::Clock& clock) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  std::uint64_t seen = 0;
  std::uint64_t wait = 0;
  {
    base::MutexLock lock(signal_->mu);
    // Read before the first try, so a release between that try and the sleep still differs from
    // seen and ends the sleep.
    seen = signal_->releases;
    wait = ++signal_->waits_armed;
  }
  if (mu_.TryLock()) return true;
  if (d <= base::Duration{0}) return false;
  const std::shared_ptr<base::Timer> timer = clock.AfterFunc(d, [signal = signal_, wait] {
    {
      base::MutexLock lock(signal->mu);
      signal->waits_expired = std::max(signal->waits_expired, wait);
    }
    signal->cv.NotifyAll();
  });
  bool taken = false;
  for (;;) {
    bool expired = false;
    {
      base::MutexLock lock(signal_->mu);
      signal_->cv.Wait(signal_->mu, [&]() KORVALUNE_REQUIRES(signal_->mu) {
        return signal_->releases != seen || signal_->waits_expired >= wait;
      });
      seen = signal_->releases;
      expired = signal_->waits_expired >= wait;
    }
    // Released since the last try; another writer may have taken it first, then the wait
    // goes on.
    if (mu_.TryLock()) {
      taken = true;
      break;
    }
    if (expired) break;
  }
  timer->Stop();
  return taken;
}

}  // namespace korvalune::core
