// Lock contracts the compiler checks: which mutex guards a member, which lock a function needs
// or must not hold, and in which order locks are taken. clang verifies them with
// -Wthread-safety (and the lock order with -Wthread-safety-beta, see scripts/thread-safety.sh);
// on other compilers the macros expand to nothing.
//
//   mutable base::Mutex mu_;
//   std::map<std::string, Slot> slots_ KORVALUNE_GUARDED_BY(mu_);
//   void SaveLocked() KORVALUNE_REQUIRES(mu_);
//   base::Mutex audio_mu_ KORVALUNE_ACQUIRED_AFTER(mu_);
#pragma once

#if defined(__clang__)
#define KORVALUNE_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KORVALUNE_THREAD_ANNOTATION_(x)
#endif

// A type that is a lock ("mutex", "shared mutex").
#define KORVALUNE_CAPABILITY(name) KORVALUNE_THREAD_ANNOTATION_(capability(name))
// An RAII type that holds a lock for its lifetime.
#define KORVALUNE_SCOPED_CAPABILITY KORVALUNE_THREAD_ANNOTATION_(scoped_lockable)

// The member is read and written only with the lock held (reads: at least shared).
#define KORVALUNE_GUARDED_BY(x) KORVALUNE_THREAD_ANNOTATION_(guarded_by(x))
// What the pointer member points to is guarded by the lock (the pointer itself is not).
#define KORVALUNE_PT_GUARDED_BY(x) KORVALUNE_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order: this lock is taken only after (before) the named ones, never the other way.
#define KORVALUNE_ACQUIRED_AFTER(...) KORVALUNE_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define KORVALUNE_ACQUIRED_BEFORE(...) KORVALUNE_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// The caller holds the lock exclusively (shared) when it calls the function.
#define KORVALUNE_REQUIRES(...) KORVALUNE_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define KORVALUNE_REQUIRES_SHARED(...) \
  KORVALUNE_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))

// The function takes (gives back) the lock; with no argument on a member of a lock or scoped
// type, the lock is the object itself.
#define KORVALUNE_ACQUIRE(...) KORVALUNE_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define KORVALUNE_ACQUIRE_SHARED(...) \
  KORVALUNE_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define KORVALUNE_RELEASE(...) KORVALUNE_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define KORVALUNE_RELEASE_SHARED(...) \
  KORVALUNE_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define KORVALUNE_RELEASE_GENERIC(...) \
  KORVALUNE_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns the given value.
#define KORVALUNE_TRY_ACQUIRE(...) KORVALUNE_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define KORVALUNE_TRY_ACQUIRE_SHARED(...) \
  KORVALUNE_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it itself, or calls out).
#define KORVALUNE_EXCLUDES(...) KORVALUNE_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held from here on (checked at run time by the callee, if at all).
#define KORVALUNE_ASSERT_CAPABILITY(x) KORVALUNE_THREAD_ANNOTATION_(assert_capability(x))
#define KORVALUNE_ASSERT_SHARED_CAPABILITY(x) \
  KORVALUNE_THREAD_ANNOTATION_(assert_shared_capability(x))
// The function returns a reference to the named lock.
#define KORVALUNE_RETURN_CAPABILITY(x) KORVALUNE_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why next to it.
#define KORVALUNE_NO_THREAD_SAFETY_ANALYSIS KORVALUNE_THREAD_ANNOTATION_(no_thread_safety_analysis)
