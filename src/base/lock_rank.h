// Lock ranks: the check that a thread takes the runtime's locks in order. A thread that holds
// ranked locks takes another ranked lock only when its rank is above every rank it holds;
// debug and sanitizer builds (where CMake defines KORVALUNE_LOCK_RANKS) check that on every
// lock taken and abort on the first one out of order, naming both locks and printing the held
// ones with the stack. Release builds carry no rank and check nothing.
//
// The ranks are the runtime's to list: base only declares the type, and core/shared/lock_order.h
// defines it, lowest first. A lock takes part by naming its rank and itself where it is
// declared:
//
//   base::Mutex settings_mu_{base::LockRank::kAppSettings, "App::settings_mu_"};
//
// A lock declared without a rank (rank 0, kUnranked) takes no part.
//
// The rules the check applies (see base/mutex.h for the lock types):
// - Two locks of one rank are never held together by one thread: the second is refused like a
//   lower one (the same lock taken twice is such a pair, and would deadlock).
// - A condition-variable wait gives the lock up and takes it back inside the wait: the lock
//   keeps its place among the held ones throughout, and taking it back is not checked.
// - Locks may be given back in any order: an unlock removes that lock wherever it sits.
// - TryLock is not checked (it cannot wait, so it cannot close a cycle), but a lock it takes is
//   held like any other, and what is taken after it is checked against it.
// - A reader lock of a SharedMutex is checked and held like the writer lock.
#pragma once

#include <cstdint>

namespace korvalune::base {

// Defined in core/shared/lock_order.h; 0 is "unranked" everywhere.
enum class LockRank : std::uint8_t;
inline constexpr LockRank kUnranked{0};

namespace lock_rank {

// What the lock types call in builds with the check; a lock is named by its address. A lock
// of another kind that waits (a lease, say) may take part through them too.
// Before taking `lock` in a way that waits: aborts when `rank` is not above every rank the
// thread holds; otherwise records it as held.
void Acquire(const void* lock, LockRank rank, const char* name);
// After TryLock took `lock`: records it as held, unchecked.
void Acquired(const void* lock, LockRank rank, const char* name);
// As `lock` is given back (before, as the lock may be destroyed as soon as it is): removes it
// from the held ones, wherever it sits.
void Released(const void* lock);
// The ranked locks this thread holds now.
int HeldCount();

}  // namespace lock_rank
}  // namespace korvalune::base
