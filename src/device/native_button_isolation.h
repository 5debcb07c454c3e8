// Native-button isolation: the mouse's voice key also reaches the system as the ordinary mouse
// button 4. While the voice key is bound, a native button-4 event counts as the voice key's only
// when the device's own press confirms it within 150 ms; otherwise it is replayed unchanged, so
// an ordinary mouse with a fifth button keeps working.
//
// Two halves: NativeButtonTap owns the event tap on a thread of its own, holds back and replays
// events and asks for a decision on every button event; NativeButtonIsolation is the state
// machine that decides, fed by the tap on one side and by the device's verified key events on
// the other.
//
// Lock order: the machine's lock, then the tap's lock. The machine switches the native
// suppression while holding its lock, so the native side always follows the machine's latest
// state; the tap never calls the machine while holding its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "device/mouse_device.h"
#include "platform/system_event_tap.h"

namespace korvalune::device {

inline constexpr std::int64_t kIsolatedNativeButton = 4;
inline constexpr std::int64_t kNativeReplayMarker = 0x4E424953;

// Decision codes for the tap.
enum class NativeDecision : int { kPass = 0, kHold = 1, kSwallow = 2 };

// The native half, over the platform's event tap.
class NativeButtonTap {
 public:
  // What the tap asks the state machine, synchronously on the tap thread (tap_disabled must
  // return at once).
  struct Machine {
    std::function<NativeDecision(std::int64_t button, bool down)> decision;
    std::function<void(std::int64_t button, bool down)> event_held;
    std::function<void()> tap_disabled;
  };

  NativeButtonTap(platform::EventTapBackend& backend, Machine machine);
  // Stops the tap's loop and joins its thread.
  ~NativeButtonTap();

  // Listening and posting are both allowed.
  bool EventAccess();
  // Makes sure the tap exists (made once, on its own thread); false when it cannot be made.
  bool Start();
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  // Swallow every event of the isolated button outright, or stop doing so.
  void SetSuppressed(bool suppressed);
  // Takes the held events out, replays them (press first, marked) when asked; bit 1: a press
  // was held, bit 2: a release was held.
  int ResolvePending(bool replay);

 private:
  platform::TapVerdict Callback(const platform::TapEvent& event);
  int Hold(const platform::TapEvent& event, bool down);

  platform::EventTapBackend& backend_;
  const Machine machine_;
  std::atomic<bool> enabled_{false};

  base::Mutex mu_;  // the native lock: guards the held events and the suppressed button
  std::optional<platform::TapEvent> held_down_ KORVALUNE_GUARDED_BY(mu_);
  std::optional<platform::TapEvent> held_up_ KORVALUNE_GUARDED_BY(mu_);
  std::int64_t held_button_ KORVALUNE_GUARDED_BY(mu_) = -1;
  std::int64_t suppressed_button_ KORVALUNE_GUARDED_BY(mu_) = -1;

  base::Mutex start_mu_;  // guards the start state below; taken alone
  base::CondVar start_cv_;
  bool starting_ KORVALUNE_GUARDED_BY(start_mu_) = false;
  bool done_ KORVALUNE_GUARDED_BY(start_mu_) = false;
  bool created_ KORVALUNE_GUARDED_BY(start_mu_) = false;
  base::NamedThread thread_;  // the tap's run loop, while the tap lives
};

// The isolation's windows, with the product values.
struct NativeButtonIsolationTiming {
  base::Duration hold = std::chrono::milliseconds(150);             // a native press waits
  base::Duration preconfirmation = std::chrono::milliseconds(150);  // a device press waits
  base::Duration ignore = std::chrono::milliseconds(150);           // after a replay
  base::Duration retry = std::chrono::seconds(2);  // re-enable after the system disabled the tap
};

class NativeButtonIsolation {
 public:
  struct Ops {
    std::function<void(base::Duration, std::function<void()>)> schedule;
    std::function<bool()> start_native_tap;
    std::function<void(bool)> set_native;
    std::function<void(bool)> set_suppressed;
    std::function<int(bool replay)> resolve_pending;
    std::function<bool()> event_access;
  };
  using Timing = NativeButtonIsolationTiming;

  explicit NativeButtonIsolation(Ops ops, Timing timing = Timing());

  void SetEnabled(bool enabled);
  void Deactivate(bool replay, bool keep_desired);
  NativeDecision Decision(std::int64_t button, bool down);
  void EventHeld(std::int64_t button, bool down);
  void Observe(ButtonEvent event);
  void ExpirePending(std::uint64_t gen);
  void ExpirePreconfirmation(std::uint64_t gen);
  void ExpireIgnoreVerified(std::uint64_t gen);
  void TapDisabled();

  bool Enabled() const { return enabled_.load(); }

 private:
  void Schedule(base::Duration d, void (NativeButtonIsolation::*expire)(std::uint64_t),
                std::uint64_t gen);

  const Ops ops_;
  const Timing timing_;
  // Read without the lock by the decision's fast path; written under it.
  std::atomic<bool> enabled_{false};

  base::Mutex mu_;  // guards the flags below; taken before the tap's lock
  bool desired_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool pending_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool preconfirmed_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool suppressing_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool ignore_verified_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::uint64_t generation_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool tap_started_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool retry_scheduled_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// A machine wired to a tap over backend, with its timers on clock. The timed work and the
// handling of a disabled tap run on a sequence of the stack's own. The tap and the machine live
// as long as the returned object.
struct NativeButtonIsolationStack {
  std::unique_ptr<NativeButtonTap> tap;
  std::unique_ptr<NativeButtonIsolation> machine;
};
std::unique_ptr<NativeButtonIsolationStack> NewNativeButtonIsolation(
    platform::EventTapBackend& backend, base::Clock& clock,
    NativeButtonIsolationTiming timing = {});

// The runtime's entry points. The hooks act on the process's isolation for the voice key; a
// test or a platform without isolation can replace them.
extern base::Hook<void(Button, bool)> SetNativeButtonIsolationHook;
extern base::Hook<void(ButtonEvent)> ObserveButtonEventHook;
void SetNativeButtonIsolationEnabled(Button button, bool enabled);
void ObserveNativeButtonEvent(ButtonEvent event);

}  // namespace korvalune::device
