// The runtime's lock order, as ranks. A thread that holds ranked locks takes another ranked lock
// only when its rank is above every rank it holds; debug and sanitizer builds (where CMake
// defines KORVALUNE_LOCK_RANKS) check that on every Lock and abort on the first lock taken out
// of order, naming both locks. Release builds carry no rank and check nothing.
//
// A lock takes part by naming its rank and itself where it is declared:
//
//   base::Mutex settings_mu_{base::LockRank::kAppSettings, "App::settings_mu_"};
//
// Locks declared without a rank (the default) take no part: the locks of base, net, device and
// agent, which are taken inside their own calls and never held while calling back into the
// runtime, and the runtime's locks private to one object (a stream session's pacer, a test's
// fixture). Where two ranked locks sit in one class, KORVALUNE_ACQUIRED_AFTER on the member says
// the same as the ranks, for clang's analysis.
//
// The rules the check applies (see base/mutex.h for the lock types):
// - Two locks of one rank are never held together by one thread: the second is refused like a
//   lower one. (No rank allows it today; one that needs it would have to say how the two are
//   ordered among themselves.)
// - A condition-variable wait gives the lock up and takes it back inside the wait: the lock
//   keeps its place among the held ones throughout, and taking it back is not checked.
// - Locks may be given back in any order: an unlock removes that lock wherever it sits.
// - TryLock is not checked (it cannot wait, so it cannot close a cycle) but a lock it takes is
//   held like any other, and what is taken after it is checked against it.
// - A reader lock of a SharedMutex is checked and held like the writer lock.
#pragma once

#include <cstdint>

namespace korvalune::base {

enum class LockRank : std::uint8_t {
  kUnranked = 0,  // takes no part in the check

  // The mouse settings and the live configuration.
  kAppSettings,  // App::settings_mu_: one settings change with its speech-client rebuild and
                 // key rebinding; held while it rebinds (KeyBinding::bind_mu_)
  kAppConfig,    // App::config_mu_: the live configuration (reader/writer)

  // The devices and the keys.
  kDeviceMouse,     // DeviceSession::mouse_mu_: the current mouse (reader/writer)
  kDeviceFailover,  // DeviceSession::failover_mu_: switch flags, arbitration, the standby link;
                    // held while the current device tells its connection kind only
  kKeyBinding,      // KeyBinding::bind_mu_: one gesture binding at a time
  kKeyStart,        // a key's start lock: one start of a voice session per key

  // The recording and the dictation's text.
  kVoiceRecording,       // VoiceRecording::mu_: the recording
  kDictationWrite,       // a dictation stream session's write lock: one write at a time
  kTranslationDelivery,  // the spoken translation's delivery lock, held while it types
  kDictationState,       // a dictation stream session's state lock

  // The agent runtime and its task cards.
  kAgentLoops,        // AgentRuntime::loops_mu_: held while Stop joins the loop workers
  kTaskCardsStop,     // TaskCards::stop_mu_: one Stop at a time, held while it joins the worker
  kTaskCardsHandler,  // TaskCards::handler_mu_
  kTaskCardsPopup,    // TaskCards::popup_mu_

  // Locks held only around their own fields: nothing ranked is taken while one is held, and
  // nothing is called that could take one.
  kLeaf,
};

namespace lock_rank {

// What the lock types call in builds with the check; a lock is named by its address.
// Before taking `lock` in a way that waits: aborts when `rank` is not above every rank the
// thread holds; otherwise records it as held.
void Acquire(const void* lock, LockRank rank, const char* name);
// After TryLock took `lock`: records it as held, unchecked.
void Acquired(const void* lock, LockRank rank, const char* name);
// After unlocking `lock`: removes it from the held ones, wherever it sits.
void Released(const void* lock);
// The ranked locks this thread holds now (for tests).
int HeldCount();

}  // namespace lock_rank
}  // namespace korvalune::base
