#include "base/mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/stacktrace.h"

namespace korvalune::base {
namespace {

// Errors here are misuse (a thread taking a lock it holds) or exhausted resources.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::system_category(), what);
}

void InitWriterPreferring(pthread_rwlock_t* rw) {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
#if defined(__GLIBC__)
  // glibc prefers readers unless told otherwise; other systems prefer writers already.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
#endif
  const int rc = pthread_rwlock_init(rw, &attr);
  pthread_rwlockattr_destroy(&attr);
  Check(rc, "pthread_rwlock_init");
}
}  // namespace

SharedMutex::SharedMutex() { InitWriterPreferring(&rw_); }
#if defined(KORVALUNE_LOCK_RANKS)
SharedMutex::SharedMutex(LockRank rank, const char* name) : rank_(rank), name_(name) {
  InitWriterPreferring(&rw_);
}
// The rank check's calls in the members below, with `this` the lock.
#define KORVALUNE_RANK_ACQUIRE_()                                   \
  do {                                                              \
    if (rank_ != kUnranked) lock_rank::Acquire(this, rank_, name_); \
  } while (false)
#define KORVALUNE_RANK_ACQUIRED_()                                   \
  do {                                                               \
    if (rank_ != kUnranked) lock_rank::Acquired(this, rank_, name_); \
  } while (false)
#define KORVALUNE_RANK_RELEASED_()                     \
  do {                                                 \
    if (rank_ != kUnranked) lock_rank::Released(this); \
  } while (false)
#else
SharedMutex::SharedMutex(LockRank, const char*) { InitWriterPreferring(&rw_); }
#define KORVALUNE_RANK_ACQUIRE_() static_cast<void>(0)
#define KORVALUNE_RANK_ACQUIRED_() static_cast<void>(0)
#define KORVALUNE_RANK_RELEASED_() static_cast<void>(0)
#endif

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::Lock() {
  KORVALUNE_RANK_ACQUIRE_();
  Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock");
}
// As in Mutex: the record goes before the lock, which may be gone once unlocked.
void SharedMutex::Unlock() {
  KORVALUNE_RANK_RELEASED_();
  Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock");
}
bool SharedMutex::TryLock() {
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_rwlock_trywrlock");
  KORVALUNE_RANK_ACQUIRED_();
  return true;
}
void SharedMutex::ReaderLock() {
  KORVALUNE_RANK_ACQUIRE_();
  Check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock");
}
void SharedMutex::ReaderUnlock() {
  KORVALUNE_RANK_RELEASED_();
  Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock");
}
bool SharedMutex::TryReaderLock() {
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_rwlock_tryrdlock");
  KORVALUNE_RANK_ACQUIRED_();
  return true;
}

#undef KORVALUNE_RANK_ACQUIRE_
#undef KORVALUNE_RANK_ACQUIRED_
#undef KORVALUNE_RANK_RELEASED_

namespace lock_rank {
namespace {

struct Held {
  const void* lock;
  LockRank rank;
  const char* name;
};

// The ranked locks this thread holds, in the order taken. A thread holds a few at most, so a
// scan is cheaper than anything keyed; plain arrays, as they must outlive every other
// thread-local object whose destructor might still take a lock.
constexpr int kMaxHeld = 32;
thread_local Held held_locks[kMaxHeld];
thread_local int held_count = 0;

const char* NameOf(const char* name) { return name != nullptr ? name : "(unnamed)"; }

// Ends the process after a violation's headline: the locks this thread holds, then abort.
// Straight to stderr: the logger has locks of its own, and nothing runs after this.
[[noreturn]] void Die(const void* lock) {
  std::fprintf(stderr, "  held by this thread, in the order taken:");
  for (int i = 0; i < held_count; ++i) {
    const Held& h = held_locks[i];
    std::fprintf(stderr, " %s (rank %d)%s", NameOf(h.name), static_cast<int>(h.rank),
                 h.lock == lock ? " [the same lock]" : "");
  }
  std::fprintf(stderr, "\n%s", CurrentStack().c_str());
  std::fflush(stderr);
  std::abort();
}

void Push(const void* lock, LockRank rank, const char* name) {
  if (held_count == kMaxHeld) {
    std::fprintf(stderr, "lock ranks: more than %d ranked locks held, taking %s\n", kMaxHeld,
                 NameOf(name));
    Die(lock);
  }
  held_locks[held_count++] = {lock, rank, name};
}

}  // namespace

void Acquire(const void* lock, LockRank rank, const char* name) {
  const Held* top = nullptr;
  for (int i = 0; i < held_count; ++i) {
    if (top == nullptr || held_locks[i].rank > top->rank) top = &held_locks[i];
  }
  if (top != nullptr && top->rank >= rank) {
    std::fprintf(stderr, "lock order violated: taking %s (rank %d) while holding %s (rank %d)\n",
                 NameOf(name), static_cast<int>(rank), NameOf(top->name),
                 static_cast<int>(top->rank));
    Die(lock);
  }
  Push(lock, rank, name);
}

void Acquired(const void* lock, LockRank rank, const char* name) { Push(lock, rank, name); }

void Released(const void* lock) {
  // The latest entry first: locks are mostly given back in the reverse order.
  for (int i = held_count - 1; i >= 0; --i) {
    if (held_locks[i].lock == lock) {
      for (int j = i + 1; j < held_count; ++j) held_locks[j - 1] = held_locks[j];
      --held_count;
      return;
    }
  }
}

int HeldCount() { return held_count; }

}  // namespace lock_rank

}  // namespace korvalune::base
