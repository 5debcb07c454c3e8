#include "core/text/handoff.h"

#include "base/sync.h"
#include "base/text.h"
#include "log/vlog.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

namespace {
// Long enough to mean "until the writes in flight are done": a hand-off never advances the
// counter in the middle of a write.
constexpr auto kHandoffWaitLimit = std::chrono::hours(1);
}  // namespace

DictationUserInputWatchResult WatchPlatformDictationUserInput(platform::Desktop& desktop,
                                                              const base::Context& ctx,
                                                              base::Duration timeout,
                                                              const DictationUserInputSeen& seen) {
  std::optional<platform::DesktopProcess> front = desktop.Frontmost();
  if (!front || front->pid <= 0) return {"unavailable", 0};
  const std::int32_t own = desktop.OwnPid();
  const std::int32_t target = front->pid;

  struct State {
    base::Mutex mu;
    base::CondVar cv;
    int result KORVALUNE_GUARDED_BY(mu) = 0;  // 1 key, 2 mouse
    int ignored_self KORVALUNE_GUARDED_BY(mu) = 0;
    // Cleared as the watch ends: a callback still running on another thread (the desktop may
    // call a tap just after its removal) no longer reaches `seen`.
    bool open KORVALUNE_GUARDED_BY(mu) = true;
  };
  auto state = std::make_shared<State>();
  std::optional<int> tap =
      desktop.AddInputTap([state, own, target, &desktop, seen](const platform::InputEvent& e) {
        if (e.source_pid == own) {
          base::MutexLock lock(state->mu);
          ++state->ignored_self;
          return;
        }
        std::optional<platform::DesktopProcess> now = desktop.Frontmost();
        if (!now || now->pid != target) return;
        int result = 0;
        if (e.type == platform::InputEventType::kKeyDown) {
          if (e.key_code == platform::kKeyCodeEscape) return;
          result = 1;
        } else {
          result = 2;
        }
        base::MutexLock lock(state->mu);
        if (state->result != 0 || !state->open) return;
        state->result = result;
        // Told at once, on this thread: the hand-off must not wait for the watch's worker.
        if (seen) seen(result == 1 ? "key" : "mouse");
        state->cv.NotifyAll();
      });
  if (!tap) return {"unavailable", 0};

  auto [wctx, cancel] = base::WithTimeout(ctx, timeout);
  int result = 0;
  {
    base::ContextWait wait(wctx, state->mu, state->cv);
    base::MutexLock lock(state->mu);
    wait.Until(state->mu, [&]() KORVALUNE_REQUIRES(state->mu) { return state->result != 0; });
  }
  cancel();
  {
    base::MutexLock lock(state->mu);
    state->open = false;
    result = state->result;
  }
  desktop.RemoveInputTap(*tap);
  int ignored = 0;
  {
    base::MutexLock lock(state->mu);
    ignored = state->ignored_self;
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

InputWatchHandle InputWatchUntilReleased(base::CancelFunc cancel) {
  return InputWatchHandle(nullptr, [cancel = std::move(cancel)](void*) { cancel(); });
}

std::string HandedOffCalibrationReason(std::string_view old_reason) {
  constexpr std::string_view kNote = "松键后用户已发送，放弃收尾改写";
  if (base::TrimSpace(old_reason).empty()) return std::string(kNote);
  return std::string(old_reason) + "；" + std::string(kNote);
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

WriteGate DictationHandoff::GateFromNow() { return WriteGate(lease_, *this); }

void DictationHandoff::AwaitWritesInFlight() {
  (void)lease_.LockExclusive(clock_, kHandoffWaitLimit);
  lease_.UnlockExclusive();
}

void DictationHandoff::StartPostReleaseWatch(std::uint64_t session_id, base::Context ctx,
                                             DictationUserInputWatch watch,
                                             base::Duration timeout) {
  watches_.Post([this, session_id, ctx = std::move(ctx), watch = std::move(watch), timeout] {
    WatchUserInputAfterRelease(session_id, ctx, watch, timeout);
  });
}

void DictationHandoff::WatchUserInputAfterRelease(std::uint64_t session_id,
                                                  const base::Context& ctx,
                                                  const DictationUserInputWatch& watch,
                                                  base::Duration timeout) {
  // The input that takes over moves the counter from the tap, as it is seen: a write in flight
  // stops at its next post instead of typing on until this worker runs.
  std::atomic<bool> moved{false};
  const DictationUserInputSeen seen = [this, &moved](std::string_view) {
    if (!moved.exchange(true, std::memory_order_acq_rel)) {
      epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  const DictationUserInputWatchResult r =
      watch ? watch(ctx, timeout, seen)
            : WatchPlatformDictationUserInput(desktop_, ctx, timeout, seen);
  if (r.status == "key" || r.status == "mouse") {
    if (moved.load(std::memory_order_acquire)) {
      AwaitWritesInFlight();
    } else {
      HandOffDictationInput();  // a watch that does not tell its taps' input
    }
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
