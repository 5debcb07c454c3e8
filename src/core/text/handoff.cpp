#include "core/text/handoff.h"

#include <functional>
#include <string_view>

#include "base/sync.h"
#include "log/vlog.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

namespace {
// Long enough to mean "until the writes in flight are done": a hand-off never advances the
// counter in the middle of a write.
constexpr auto kHandoffWaitLimit = std::chrono::hours(1);
}  // namespace

namespace {

// Told of the first counted input ("key" or "mouse") on the thread that delivered it, before
// the watch ends: it must not block (on X11 that thread also carries this program's posts).
using DictationUserInputSeen = std::function<void(std::string_view status)>;

// A watch of the platform's input taps: its tap is in place from ArmPlatformWatch on, and what
// it counted is kept until WaitPlatformWatch takes the tap away.
struct PlatformWatch {
  platform::Desktop* desktop = nullptr;
  int tap = 0;
  base::Mutex mu;
  base::CondVar cv;
  int result KORVALUNE_GUARDED_BY(mu) = 0;  // 1 key, 2 mouse
  int ignored_self KORVALUNE_GUARDED_BY(mu) = 0;
  // Set by this program's own first input when the watch counts only what comes after it.
  bool armed KORVALUNE_GUARDED_BY(mu) = true;
  // Cleared as the watch ends: a callback still running on another thread (the desktop may
  // call a tap just after its removal) no longer reaches `seen`.
  bool open KORVALUNE_GUARDED_BY(mu) = true;
};

// Puts a tap on the user's input into the target now; none without a target process or when
// the desktop has no taps.
std::shared_ptr<PlatformWatch> ArmPlatformWatch(platform::Desktop& desktop,
                                                const TextTarget& target,
                                                const DictationUserInputSeen& seen,
                                                bool after_own_input) {
  const auto pid = static_cast<std::int32_t>(target.process_id);
  if (pid <= 0) return nullptr;
  const std::int32_t own = desktop.OwnPid();
  const platform::KeyTarget keys = target.Keys();
  auto state = std::make_shared<PlatformWatch>();
  state->desktop = &desktop;
  {
    base::MutexLock lock(state->mu);
    state->armed = !after_own_input;
  }
  // Whether the input went to the target (platform::JudgeTarget): a key to the window in front,
  // its title where the target pins one, and its object where the target names one, as its
  // application's events told it (a tap must not wait for an application); a click to the window
  // under the pointer (the one in front where the desktop does not tell) with its title: where
  // in the window it lands, and whether it moves the focus there, is not known yet, and a click
  // into the target's window is the user's hand on the target.
  const auto went_to_target = [&desktop, keys](std::uint64_t clicked, bool key) {
    platform::TargetSight seen;
    if (clicked != 0) {
      // A window belongs to one process: the click's window names the target's or another.
      seen.pid = clicked == keys.window ? keys.pid : -1;
      seen.window = clicked;
    } else {
      std::optional<platform::DesktopProcess> now = desktop.Frontmost();
      if (!now) return false;
      seen.pid = now->pid;
      seen.start_time_us = now->start_time_us;
      // A desktop that does not tell the window in front leaves the process to decide.
      seen.window = now->window != 0 ? now->window : keys.window;
    }
    if (keys.element == 0 && keys.title) {
      seen.title = desktop.TitleForTarget(seen.window, *keys.title);
    }
    if (key && keys.element != 0) {
      if (std::optional<platform::ElementFocus> known = desktop.KnownFocusOf(keys.element)) {
        seen.field_asked = true;
        seen.field = known;
      }
    }
    return platform::JudgeTarget(keys, seen) == platform::TargetVerdict::kHolds;
  };
  std::optional<int> tap =
      desktop.AddInputTap([state, own, keys, went_to_target, seen](const platform::InputEvent& e) {
        if (e.source_pid == own) {
          base::MutexLock lock(state->mu);
          ++state->ignored_self;
          state->armed = true;
          return;
        }
        {
          // The desktop delivers input in the order the display server took it: the user's input
          // before this program's first key (a click placing the caret) is not counted.
          base::MutexLock lock(state->mu);
          if (!state->armed) return;
        }
        // Keys go to the window in front; a click to the window under the pointer, which becomes
        // the one in front (another window of the same application is another target).
        int result = 0;
        if (e.type == platform::InputEventType::kKeyDown) {
          if (e.key_code == platform::kKeyCodeEscape || !went_to_target(0, true)) return;
          result = 1;
        } else {
          if (!went_to_target(keys.window != 0 ? e.window : 0, false)) return;
          result = 2;
        }
        base::MutexLock lock(state->mu);
        if (state->result != 0 || !state->open) return;
        state->result = result;
        // Told at once, on this thread: the hand-off must not wait for the watch's worker.
        if (seen) seen(result == 1 ? "key" : "mouse");
        state->cv.NotifyAll();
      });
  if (!tap) return nullptr;
  state->tap = *tap;
  return state;
}

// Waits for the armed watch's first counted input, the time-out or the end of ctx, then takes
// its tap away.
DictationUserInputWatchResult WaitPlatformWatch(PlatformWatch& state, const base::Context& ctx,
                                                base::Duration timeout) {
  auto [wctx, cancel] = base::WithTimeout(ctx, timeout);
  {
    base::ContextWait wait(wctx, state.mu, state.cv);
    base::MutexLock lock(state.mu);
    wait.Until(state.mu, [&]() KORVALUNE_REQUIRES(state.mu) { return state.result != 0; });
  }
  cancel();
  int result = 0;
  {
    base::MutexLock lock(state.mu);
    state.open = false;
    result = state.result;
  }
  state.desktop->RemoveInputTap(state.tap);
  int ignored = 0;
  {
    base::MutexLock lock(state.mu);
    ignored = state.ignored_self;
  }
  switch (result) {
    case 1:
      return {"key", ignored};
    case 2:
      return {"mouse", ignored};
    default:
      return {"none", ignored};
  }
}

}  // namespace

InputWatchHandle InputWatchUntilReleased(base::CancelFunc cancel) {
  return InputWatchHandle(nullptr, [cancel = std::move(cancel)](void*) { cancel(); });
}

DictationHandoff::DictationHandoff(DictationWriteLease& lease, platform::Desktop& desktop,
                                   base::Clock& clock)
    : lease_(lease), desktop_(desktop), clock_(clock) {}

DictationHandoff::~DictationHandoff() { watches_.Join(); }

void DictationHandoff::HandOffDictationInput() {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  AwaitWritesInFlight();
}

void DictationHandoff::HandOffForNewRecording() {
  // The supersede counter first: whoever sees the hand-off also sees why.
  superseded_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  AwaitWritesInFlight();
}

void DictationHandoff::AwaitWritesInFlight() {
  (void)lease_.LockExclusive(clock_, kHandoffWaitLimit);
  lease_.UnlockExclusive();
}

void DictationHandoff::StartPostReleaseWatch(std::uint64_t session_id, const TextTarget& target,
                                             base::Context ctx, base::Duration timeout,
                                             bool after_own_input) {
  // The input that takes over moves the counter from the tap, as it is seen: a write in flight
  // stops at its next post instead of typing on until the watch's worker runs.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  const DictationUserInputSeen move = [this, moved](std::string_view) {
    if (!moved->exchange(true, std::memory_order_acq_rel)) {
      epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  // The tap goes in place now, on the writer's thread, not when the worker runs: the user's
  // click as soon as the writer's first text shows must not come before the tap.
  std::shared_ptr<PlatformWatch> armed = ArmPlatformWatch(desktop_, target, move, after_own_input);
  watches_.Post([this, session_id, ctx = std::move(ctx), timeout, armed] {
    EndWatch(session_id, armed ? WaitPlatformWatch(*armed, ctx, timeout)
                               : DictationUserInputWatchResult{"unavailable", 0});
  });
}

void DictationHandoff::EndWatch(std::uint64_t session_id, const DictationUserInputWatchResult& r) {
  if (r.status == "key" || r.status == "mouse") {
    AwaitWritesInFlight();
    log::Info("语音输入松键后检测到用户输入，已交接", "session", session_id, "input", r.status,
              "ignoredSelfEvents", r.ignored_self);
  } else if (r.status == "unavailable") {
    log::Warn("语音输入松键后用户输入监听不可用，仅鼠标回车/发送可交接", "session", session_id);
  } else {
    log::Debug("语音输入松键后未检测到用户输入", "session", session_id, "input", r.status,
               "ignoredSelfEvents", r.ignored_self);
  }
}

WriteGate::WriteGate(DictationWriteAccess& writes, const HandoffCounters& counters)
    : writes_(&writes),
      counters_(&counters),
      epoch_(counters.HandoffEpoch()),
      superseded_(counters.SupersedeEpoch()) {}

bool WriteGate::HandedOff() const { return counters_->HandoffEpoch() != epoch_; }

bool WriteGate::Superseded() const { return counters_->SupersedeEpoch() != superseded_; }

base::Error WriteGate::Check() const {
  if (base::Error err = writes_->CheckAllowed()) return err;
  if (HandedOff()) return ErrDictationInputHandedOff();
  return {};
}

base::Result<DictationWriteAccess::Release> WriteGate::Acquire() const {
  base::Result<DictationWriteAccess::Release> release = writes_->Acquire();
  if (!release) return release;
  if (HandedOff()) {
    (*release)();
    return std::unexpected(ErrDictationInputHandedOff());
  }
  return release;
}

DictationWriteGuard WriteGate::Guard() const {
  return [gate = *this] { return gate.Check(); };
}

}  // namespace korvalune::core::text
