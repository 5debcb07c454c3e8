#include "base/mutex.h"

#include <cerrno>
#include <system_error>

namespace korvalune::base {
namespace {

// Errors here are misuse (a thread taking a lock it holds) or exhausted resources.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::system_category(), what);
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
#if defined(__GLIBC__)
  // glibc prefers readers unless told otherwise; other systems prefer writers already.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
#endif
  const int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  Check(rc, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::Lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
void SharedMutex::Unlock() { Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }
bool SharedMutex::TryLock() {
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_rwlock_trywrlock");
  return true;
}
void SharedMutex::ReaderLock() { Check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock"); }
void SharedMutex::ReaderUnlock() { Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }
bool SharedMutex::TryReaderLock() {
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_rwlock_tryrdlock");
  return true;
}

}  // namespace korvalune::base
