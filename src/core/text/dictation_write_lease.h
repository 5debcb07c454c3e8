// The dictation write lease: any number of writers of recognised text hold it at once; the
// exclusive side (shutdown's drain, the user's hand-off) waits for them to finish and, while
// it waits, lets no new writer in (writer-preferring, so steady typing cannot starve it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/shared/lock_order.h"
#include "core/shared/shutdown_flag.h"

namespace korvalune::core {

// "dictation text session expired": the one error value of an ended write session; callers
// compare it by identity (base::Is).
const base::Error& ErrDictationTextSessionExpired();

// The writers' side of the lease, as the components that type recognised text see it.
// Any thread; none of it is called with a component's own lock held.
class DictationWriteAccess : public ShutdownFlag {
 public:
  // Gives the lease back; calling it more than once gives it back once.
  using Release = std::function<void()>;

  // A lease, or ErrDictationTextSessionExpired once shutting down is marked. Waits while the
  // exclusive side is held or wanted.
  [[nodiscard]] virtual base::Result<Release> Acquire() = 0;
  // The same error once shutting down is marked; takes no lock.
  [[nodiscard]] virtual base::Error CheckAllowed() const = 0;
  // Whether shutting down is marked; takes no lock.
  bool ShuttingDown() const override = 0;

 protected:
  ~DictationWriteAccess() = default;
};

class DictationWriteLease final : public DictationWriteAccess {
 public:
  using Release = DictationWriteAccess::Release;

  DictationWriteLease() = default;
  DictationWriteLease(const DictationWriteLease&) = delete;
  DictationWriteLease& operator=(const DictationWriteLease&) = delete;

  // A lease, or ErrDictationTextSessionExpired once shutting down is marked. Waits while the
  // exclusive side is held or wanted.
  [[nodiscard]] base::Result<Release> Acquire() override;
  // The same error once shutting down is marked; takes no lock.
  [[nodiscard]] base::Error CheckAllowed() const override;

  // Marks shutting down (never cleared); true only for the call that marked it.
  bool MarkShuttingDown();
  bool ShuttingDown() const override { return shutting_down_.load(std::memory_order_acquire); }

  // Takes the exclusive side once every held lease is back, or once `limit` has passed on the
  // clock; true when the leases drained. Release it with UnlockExclusive.
  bool LockExclusive(base::Clock& clock, base::Duration limit);
  void UnlockExclusive();

  // Leases held now.
  int Holders() const;

 private:
  void ReleaseRead();

  std::atomic<bool> shutting_down_{false};
  mutable base::Mutex mu_{base::LockRank::kLeaf, "DictationWriteLease::mu_"};  // the counts
  base::CondVar cv_;
  int readers_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int writers_waiting_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool writer_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace korvalune::core
