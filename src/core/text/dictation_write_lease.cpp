#include "core/text/dictation_write_lease.h"

#include <memory>

#include "core/shared/lock_order.h"

namespace korvalune::core {
namespace {

// The lease is a lock of the runtime's order (base/lock_rank.h): both sides wait, so both are
// checked like a Mutex where the check is built in, and held until given back on the same
// thread.
constexpr const char* kLeaseName = "DictationWriteLease";
void RankAcquire([[maybe_unused]] const DictationWriteLease* lease) {
#if defined(KORVALUNE_LOCK_RANKS)
  base::lock_rank::Acquire(lease, base::LockRank::kDictationWriteLease, kLeaseName);
#endif
}
void RankReleased([[maybe_unused]] const DictationWriteLease* lease) {
#if defined(KORVALUNE_LOCK_RANKS)
  base::lock_rank::Released(lease);
#endif
}

}  // namespace

const base::Error& ErrDictationTextSessionExpired() {
  static const base::Error err("dictation text session expired");
  return err;
}

base::Result<DictationWriteLease::Release> DictationWriteLease::Acquire() {
  if (ShuttingDown()) return std::unexpected(ErrDictationTextSessionExpired());
  RankAcquire(this);
  {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  if (ShuttingDown()) {
    ReleaseRead();
    return std::unexpected(ErrDictationTextSessionExpired());
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return Release([this, released] {
    if (!released->exchange(true)) ReleaseRead();
  });
}

base::Error DictationWriteLease::CheckAllowed() const {
  if (ShuttingDown()) return ErrDictationTextSessionExpired();
  return {};
}

bool DictationWriteLease::MarkShuttingDown() {
  return !shutting_down_.exchange(true, std::memory_order_acq_rel);
}

void DictationWriteLease::ReleaseRead() {
  RankReleased(this);
  base::MutexLock lock(mu_);
  --readers_;
  if (readers_ == 0) cv_.NotifyAll();
}

bool DictationWriteLease::LockExclusive(base::Clock& clock, base::Duration limit) {
  RankAcquire(this);
  // New leases queue behind this drain from here on, before the deadline timer exists.
  {
    base::MutexLock lock(mu_);
    ++writers_waiting_;
  }
  // The deadline comes from the clock as a timer, so a test's clock decides when it passes.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock.AfterFunc(limit, [this, expired] {
    expired->store(true);
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  bool drained;
  {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) {
      return (readers_ == 0 && !writer_) || expired->load();
    });
    --writers_waiting_;
    drained = readers_ == 0 && !writer_;
    // When the limit passed with writers still inside, the exclusive side is taken anyway: no
    // new lease starts until UnlockExclusive, and the stuck writers finish on their own.
    writer_ = true;
  }
  timer->Stop();
  return drained;
}

void DictationWriteLease::UnlockExclusive() {
  RankReleased(this);
  base::MutexLock lock(mu_);
  writer_ = false;
  cv_.NotifyAll();
}

int DictationWriteLease::Holders() const {
  base::MutexLock lock(mu_);
  return readers_;
}

}  // namespace korvalune::core
