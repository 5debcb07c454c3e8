// Locks whose use the compiler checks (see thread_annotations.h): a mutex, a writer-preferring
// reader/writer mutex, their scoped holders, and a condition variable that waits with them.
//
//   base::Mutex mu_;
//   bool done_ KORVALUNE_GUARDED_BY(mu_) = false;
//   base::CondVar cv_;
//
//   base::MutexLock lock(mu_);
//   while (!done_) cv_.Wait(mu_);
//
// A wait predicate runs with the lock held, but clang analyses a lambda on its own: one that
// reads guarded members says so, cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return done_; }),
// or the wait is written as the loop above. A predicate reads state only: no call that can run
// callbacks or take another lock.
//
// A lock that takes part in the runtime's lock order is built with its rank and name
// (base/lock_rank.h, which also says what the check does with same-rank locks, waits, unlocks
// out of order, TryLock and readers). The check exists only where KORVALUNE_LOCK_RANKS is
// defined (debug and sanitizer builds); elsewhere a ranked lock is the same plain lock as an
// unranked one.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/lock_rank.h"
#include "base/thread_annotations.h"

namespace korvalune::base {

class CondVar;

// An exclusive lock. Not recursive.
class KORVALUNE_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  // A lock of the runtime's lock order; `name` (a literal) names it when the check fails.
#if defined(KORVALUNE_LOCK_RANKS)
  constexpr Mutex(LockRank rank, const char* name) : rank_(rank), name_(name) {}
#else
  constexpr Mutex(LockRank, const char*) {}
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

#if defined(KORVALUNE_LOCK_RANKS)
  void Lock() KORVALUNE_ACQUIRE() {
    if (rank_ != kUnranked) lock_rank::Acquire(this, rank_, name_);
    mu_.lock();
  }
  // The record goes first: once unlocked, the mutex may be gone (its owner may have been
  // waiting for it to destroy it).
  void Unlock() KORVALUNE_RELEASE() {
    if (rank_ != kUnranked) lock_rank::Released(this);
    mu_.unlock();
  }
  bool TryLock() KORVALUNE_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    if (rank_ != kUnranked) lock_rank::Acquired(this, rank_, name_);
    return true;
  }
#else
  void Lock() KORVALUNE_ACQUIRE() { mu_.lock(); }
  void Unlock() KORVALUNE_RELEASE() { mu_.unlock(); }
  bool TryLock() KORVALUNE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
#endif
  // For the analysis only: the caller knows the lock is held (a callback run under it).
  void AssertHeld() const KORVALUNE_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
#if defined(KORVALUNE_LOCK_RANKS)
  const LockRank rank_ = kUnranked;
  const char* const name_ = nullptr;
#endif
};

// A reader/writer lock that prefers writers: once a writer waits, new readers wait behind it,
// so a steady stream of readers cannot starve a writer. A reader must not take the lock again
// while it holds it (a waiting writer would deadlock both).
class KORVALUNE_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex();
  // A lock of the runtime's lock order (see Mutex).
  SharedMutex(LockRank rank, const char* name);
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() KORVALUNE_ACQUIRE();
  void Unlock() KORVALUNE_RELEASE();
  bool TryLock() KORVALUNE_TRY_ACQUIRE(true);
  void ReaderLock() KORVALUNE_ACQUIRE_SHARED();
  void ReaderUnlock() KORVALUNE_RELEASE_SHARED();
  bool TryReaderLock() KORVALUNE_TRY_ACQUIRE_SHARED(true);
  void AssertHeld() const KORVALUNE_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const KORVALUNE_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t rw_;
#if defined(KORVALUNE_LOCK_RANKS)
  const LockRank rank_ = kUnranked;
  const char* const name_ = nullptr;
#endif
};

// Holds a Mutex from construction to destruction. Unlock and Lock let a scope step out of the
// lock (to run a callback, say) and back in; the destructor unlocks only when held.
class KORVALUNE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KORVALUNE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KORVALUNE_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KORVALUNE_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() KORVALUNE_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared (ReaderLock) or exclusively (WriterLock) for its lifetime.
class KORVALUNE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KORVALUNE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderLock() KORVALUNE_RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Unlock and Lock let a writer step out of the lock (to report a change, say) and back in.
class KORVALUNE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KORVALUNE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() KORVALUNE_RELEASE() {
    if (held_) mu_.Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() KORVALUNE_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() KORVALUNE_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex. Every wait releases the mutex while it blocks and holds it
// again when it returns, including on a spurious wake-up: wait in a loop or with a predicate.
// A ranked mutex stays among the thread's held locks across the wait, and taking it back is
// not checked against the order: the thread held it before and holds the same locks after.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mu) KORVALUNE_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // The predicate forms call pred with mu held; the analysis cannot match a lambda's
  // KORVALUNE_REQUIRES(mu_) to the parameter here, so it checks the callers, not these bodies.
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) KORVALUNE_REQUIRES(mu) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(mu);
  }

  // False when the time came first (for the predicate forms: the predicate's last value).
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& t) KORVALUNE_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& t, Pred pred)
      KORVALUNE_REQUIRES(mu) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!WaitUntil(mu, t)) return pred();
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred pred)
      KORVALUNE_REQUIRES(mu) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace korvalune::base
