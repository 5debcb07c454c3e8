/*
 * Keeps the system from also acting on a mouse button press that the device reports by its own
 * channel. The tap, on a thread of its own, asks the machine for a verdict on native button events
 * and holds a press that is still in doubt. The machine pairs it with the device's report,
 * whichever comes first, and has the tap discard the held events on a match or replay them when
 * time runs out. The machine may call the tap with its own lock held, so the tap must call the
 * machine without holding its lock.
 */
#include "device/native_button_isolation.h"

#include <system_error>
#include <utility>

#include "base/sequence.h"
#include "base/thread.h"
#include "log/plain.h"

namespace korvalune::device {

using platform::TapEvent;
using platform::TapVerdict;

NativeButtonTap::NativeButtonTap(platform::EventTapBackend& backend, Machine machine)
    : backend_(backend), machine_(std::move(machine)) {}

// A start in progress is waited for, because created_ does not tell before then whether there is a
// tap to stop. The join keeps the thread from outliving the object it uses.
NativeButtonTap::~NativeButtonTap() {
  base::NamedThread t;
  {
    base::MutexLock lock(start_mu_);
    start_cv_.Wait(start_mu_, [&]() KORVALUNE_REQUIRES(start_mu_) { return !starting_; });
    if (created_) backend_.StopTap();
    t = std::move(thread_);
  }
  t.Join();
}

// Posting is needed besides listening, because a held click that finds no match is posted again.
bool NativeButtonTap::EventAccess() {
  return backend_.PreflightListen() && backend_.PreflightPost();
}

// Callers that come while a start is in progress wait for that attempt and share its result. After
// a failure the next call tries again with a new thread.
bool NativeButtonTap::Start() {
  base::MutexLock lock(start_mu_);
  if (created_) return true;
  if (!starting_) {
    // A failed attempt's thread has already finished.
    thread_.Join();
    starting_ = true;
    done_ = false;
    try {
      thread_ = base::NamedThread("button-tap", [this] {
        const bool ok =
            backend_.CreateTap([this](const TapEvent& event) { return Callback(event); });
        {
          base::MutexLock start(start_mu_);
          created_ = ok;
          starting_ = false;
          done_ = true;
        }
        start_cv_.NotifyAll();
        if (!ok) return;
        backend_.EnableTap(true);
        backend_.RunTap();
      });
    } catch (const std::system_error&) {
      starting_ = false;
      done_ = true;
      start_cv_.NotifyAll();
      return false;
    }
  }
  start_cv_.Wait(start_mu_, [&]() KORVALUNE_REQUIRES(start_mu_) { return done_; });
  return created_;
}

// Covers a release that the machine told the tap to hold just before the device's report matched
// its press: Hold then swallows it, since its press is being discarded.
void NativeButtonTap::SetSuppressed(bool suppressed) {
  base::MutexLock lock(mu_);
  suppressed_button_ = suppressed ? kIsolatedNativeButton : -1;
}

// Both events are taken out under the lock, so two callers cannot settle the same one, and then go
// to the backend in order, press before release. The result has bit 1 for a press and bit 2 for a
// release, so a whole click gives 3.
int NativeButtonTap::ResolvePending(bool replay) {
  std::optional<TapEvent> down, up;
  {
    base::MutexLock lock(mu_);
    down = std::exchange(held_down_, std::nullopt);
    up = std::exchange(held_up_, std::nullopt);
    held_button_ = -1;
  }
  for (auto* e : {&down, &up}) {
    if (!*e) continue;
    if (!replay) {
      backend_.Discard(**e);
      continue;
    }
    TapEvent marked = **e;
    // Callback passes events with this marker; without it the tap could hold its own replay again.
    marked.user_data = kNativeReplayMarker;
    backend_.Post(marked);
  }
  return (down ? 1 : 0) | (up ? 2 : 0);
}

TapVerdict NativeButtonTap::Callback(const TapEvent& event) {
  if (event.type == platform::kEventTapDisabledByTimeout ||
      event.type == platform::kEventTapDisabledByUserInput) {
    // With enabled_ cleared first, events go through untouched once the tap is back on, until the
    // machine switches isolation on again.
    enabled_.store(false);
    if (machine_.tap_disabled) machine_.tap_disabled();
    backend_.EnableTap(true);
    return TapVerdict::kPass;
  }
  if (!enabled_.load()) return TapVerdict::kPass;
  if (event.user_data == kNativeReplayMarker) return TapVerdict::kPass;
  if (event.type != platform::kEventOtherMouseDown && event.type != platform::kEventOtherMouseUp) {
    return TapVerdict::kPass;
  }
  const bool down = event.type == platform::kEventOtherMouseDown;
  switch (machine_.decision(event.button, down)) {
    case NativeDecision::kSwallow:
      return TapVerdict::kSwallow;
    case NativeDecision::kHold:
      switch (Hold(event, down)) {
        case 1:
          // The event is stored before this call, because the machine may resolve it at once and
          // ResolvePending has to find it.
          machine_.event_held(event.button, down);
          return TapVerdict::kHold;
        case 2:
          return TapVerdict::kSwallow;
        default:
          return TapVerdict::kPass;
      }
    default:
      return TapVerdict::kPass;
  }
}

// Returns 1 when the event is stored, 2 to swallow it and 0 to let it pass. There is room for one
// press and its release; a second press while one is held passes.
int NativeButtonTap::Hold(const TapEvent& event, bool down) {
  base::MutexLock lock(mu_);
  if (!enabled_.load()) return 0;
  if (event.button == suppressed_button_) return 2;
  if (down && !held_down_) {
    held_down_ = event;
    held_button_ = event.button;
    return 1;
  }
  if (!down && held_down_ && held_button_ == event.button && !held_up_) {
    held_up_ = event;
    return 1;
  }
  return 0;
}

NativeButtonIsolation::NativeButtonIsolation(Ops ops, Timing timing)
    : ops_(std::move(ops)), timing_(timing) {}

// Timers are not cancelled but outdated: one armed with generation 7 does nothing once a match has
// made it 8. Without a scheduler a waiting state does not expire.
void NativeButtonIsolation::Schedule(base::Duration d,
                                     void (NativeButtonIsolation::*expire)(std::uint64_t),
                                     std::uint64_t gen) {
  if (ops_.schedule) ops_.schedule(d, [this, expire, gen] { (this->*expire)(gen); });
}

void NativeButtonIsolation::SetEnabled(bool enabled) {
  if (!enabled) {
    Deactivate(true, false);
    return;
  }
  bool started;
  {
    base::MutexLock lock(mu_);
    desired_ = true;
    if (enabled_.load()) return;
    started = tap_started_;
  }
  if (!ops_.event_access || !ops_.event_access()) {
    log::Print("macOS 绑定按键原生点击隔离未启用: 缺少事件监听或回放权限");
    return;
  }
  if (!started && (!ops_.start_native_tap || !ops_.start_native_tap())) {
    log::Print("macOS 绑定按键原生点击隔离未启用: 系统事件入口不可用");
    return;
  }
  {
    base::MutexLock lock(mu_);
    // The lock was free while the tap started, so a call to disable, or another call to enable,
    // may have gone through meanwhile.
    if (!desired_ || enabled_.load()) return;
    tap_started_ = true;
    enabled_.store(true);
    ++generation_;
    retry_scheduled_ = false;
  }
  if (ops_.set_native) ops_.set_native(true);
  log::Print("macOS 绑定按键原生点击隔离已启用: button=voice mapping=verified");
}

// The order matters: the tap is first told to stop holding, then the held events are resolved. The
// other way round, an event held in between could be left with nothing to resolve it.
void NativeButtonIsolation::Deactivate(bool replay, bool keep_desired) {
  bool was;
  {
    base::MutexLock lock(mu_);
    was = enabled_.load();
    if (!keep_desired) {
      desired_ = false;
      retry_scheduled_ = false;
    }
    enabled_.store(false);
    pending_ = preconfirmed_ = suppressing_ = ignore_verified_ = false;
    ++generation_;
    if (ops_.set_suppressed) ops_.set_suppressed(false);
  }
  if (ops_.set_native) ops_.set_native(false);
  if (ops_.resolve_pending) (void)ops_.resolve_pending(replay);  // the held events' bits
  if (was) log::Print("macOS 绑定按键原生点击隔离已停用");
}

// A press without a match is held. A release is held only while its press is pending; if that
// press went through or was replayed, the release must go through too.
NativeDecision NativeButtonIsolation::Decision(std::int64_t button, bool down) {
  if (button != kIsolatedNativeButton || !enabled_.load()) return NativeDecision::kPass;
  base::MutexLock lock(mu_);
  if (!enabled_.load()) return NativeDecision::kPass;
  if (suppressing_) {
    if (!down) {
      suppressing_ = false;
      ++generation_;
      if (ops_.set_suppressed) ops_.set_suppressed(false);
    }
    return NativeDecision::kSwallow;
  }
  if (preconfirmed_ && down) {
    preconfirmed_ = false;
    suppressing_ = true;
    ++generation_;
    if (ops_.set_suppressed) ops_.set_suppressed(true);
    return NativeDecision::kSwallow;
  }
  if (down) return NativeDecision::kHold;
  return pending_ ? NativeDecision::kHold : NativeDecision::kPass;
}

void NativeButtonIsolation::EventHeld(std::int64_t button, bool down) {
  if (button != kIsolatedNativeButton) return;
  enum class Next { kReplay, kDrop, kWait } next;
  std::uint64_t gen = 0;
  {
    base::MutexLock lock(mu_);
    if (!enabled_.load()) {
      next = Next::kReplay;
    } else if (!down) {
      return;  // a held release waits with its press
    } else if (preconfirmed_) {
      // The device's press came between the decision and now.
      pending_ = preconfirmed_ = false;
      suppressing_ = true;
      ++generation_;
      if (ops_.set_suppressed) ops_.set_suppressed(true);
      next = Next::kDrop;
    } else {
      // A new press ends the ignore window, so the device's report of it can count.
      ignore_verified_ = false;
      pending_ = true;
      gen = ++generation_;
      next = Next::kWait;
    }
  }
  switch (next) {
    case Next::kReplay:
    case Next::kDrop:
      // The bits of what was held change nothing here.
      if (ops_.resolve_pending) (void)ops_.resolve_pending(next == Next::kReplay);
      return;
    case Next::kWait:
      Schedule(timing_.hold, &NativeButtonIsolation::ExpirePending, gen);
      return;
  }
}

void NativeButtonIsolation::Observe(ButtonEvent event) {
  if (event.button != Button::kVoice || event.action != Action::kPress) return;
  if (!enabled_.load()) return;
  bool drop = false;
  std::uint64_t gen = 0;
  {
    base::MutexLock lock(mu_);
    // In the ignore window this is taken as the late report of a click already replayed; accepting
    // it could swallow the next native press.
    if (!enabled_.load() || ignore_verified_) return;
    if (pending_) {
      pending_ = false;
      suppressing_ = true;
      ++generation_;
      if (ops_.set_suppressed) ops_.set_suppressed(true);
      drop = true;
    } else {
      preconfirmed_ = true;
      gen = ++generation_;
    }
  }
  if (!drop) {
    Schedule(timing_.preconfirmation, &NativeButtonIsolation::ExpirePreconfirmation, gen);
    return;
  }
  // With 1 the release is still missing, so the suppression stays on to swallow it; with 3 the
  // suppression is ended here.
  const int held = ops_.resolve_pending ? ops_.resolve_pending(false) : 0;
  if (held & 2) {
    // The native click is already over: nothing more will come to swallow.
    base::MutexLock lock(mu_);
    if (suppressing_) {
      suppressing_ = false;
      ++generation_;
      if (ops_.set_suppressed) ops_.set_suppressed(false);
    }
  }
}

// No report came in time, so the click is handed back to the system, and late reports are ignored
// for a while.
void NativeButtonIsolation::ExpirePending(std::uint64_t gen) {
  std::uint64_t next;
  {
    base::MutexLock lock(mu_);
    if (!enabled_.load() || generation_ != gen || !pending_) return;
    pending_ = false;
    ignore_verified_ = true;
    next = ++generation_;
    if (ops_.set_suppressed) ops_.set_suppressed(false);
  }
  if (ops_.resolve_pending) (void)ops_.resolve_pending(true);  // replayed, whatever was held
  Schedule(timing_.ignore, &NativeButtonIsolation::ExpireIgnoreVerified, next);
}

// Without this limit, a report with no native press behind it would swallow some later, unrelated
// click.
void NativeButtonIsolation::ExpirePreconfirmation(std::uint64_t gen) {
  base::MutexLock lock(mu_);
  if (!enabled_.load() || generation_ != gen || !preconfirmed_) return;
  preconfirmed_ = false;
  ++generation_;
}

void NativeButtonIsolation::ExpireIgnoreVerified(std::uint64_t gen) {
  base::MutexLock lock(mu_);
  if (!enabled_.load() || generation_ != gen || !ignore_verified_) return;
  ignore_verified_ = false;
  ++generation_;
}

void NativeButtonIsolation::TapDisabled() {
  bool desired;
  {
    base::MutexLock lock(mu_);
    desired = desired_;
  }
  Deactivate(true, true);
  if (!desired) return;
  std::uint64_t gen;
  {
    base::MutexLock lock(mu_);
    if (retry_scheduled_) return;
    retry_scheduled_ = true;
    gen = generation_;
  }
  if (!ops_.schedule) return;
  ops_.schedule(timing_.retry, [this, gen] {
    {
      base::MutexLock lock(mu_);
      if (!desired_ || !retry_scheduled_ || generation_ != gen) return;
      retry_scheduled_ = false;
    }
    SetEnabled(true);
  });
}

namespace {

// The stack's timed work: delayed tasks of a sequence of its own, posted against a token that
// goes with the last holder (the tap's and the machine's callbacks), so what has not started by
// then is skipped, and the task that runs is waited for.
class IsolationTimers {
 public:
  explicit IsolationTimers(base::Clock& clock)
      : alive_(std::make_shared<int>(0)), sequence_("com.pravnet.korvalune.isolation", clock) {}
  ~IsolationTimers() { alive_.reset(); }  // then the sequence joins its running task

  // A timer that is never stopped.
  void After(base::Duration d, std::function<void()> fn) {
    (void)sequence_.PostDelayed(d, alive_, std::move(fn));
  }

 private:
  std::shared_ptr<int> alive_;
  base::Sequence sequence_;
};

}  // namespace

// The tap and the machine reach each other through the stack's address, so both must stay in this
// stack object. The tap can be built before the machine because its callbacks look the machine up
// when called, and starting the tap is left to the machine.
std::unique_ptr<NativeButtonIsolationStack> NewNativeButtonIsolation(
    platform::EventTapBackend& backend, base::Clock& clock, NativeButtonIsolationTiming timing) {
  auto stack = std::make_unique<NativeButtonIsolationStack>();
  NativeButtonIsolationStack* s = stack.get();
  auto timers = std::make_shared<IsolationTimers>(clock);
  stack->tap = std::make_unique<NativeButtonTap>(
      backend,
      NativeButtonTap::Machine{
          [s](std::int64_t button, bool down) { return s->machine->Decision(button, down); },
          [s](std::int64_t button, bool down) { s->machine->EventHeld(button, down); },
          // On the stack's sequence: the tap thread returns at once.
          [s, timers] {
            timers->After(base::Duration::zero(), [s] { s->machine->TapDisabled(); });
          }});
  NativeButtonIsolation::Ops ops;
  ops.schedule = [timers](base::Duration d, std::function<void()> fn) {
    timers->After(d, std::move(fn));
  };
  ops.start_native_tap = [s] { return s->tap->Start(); };
  ops.set_native = [s](bool on) { s->tap->SetEnabled(on); };
  ops.set_suppressed = [s](bool on) { s->tap->SetSuppressed(on); };
  ops.resolve_pending = [s](bool replay) { return s->tap->ResolvePending(replay); };
  ops.event_access = [s] { return s->tap->EventAccess(); };
  stack->machine = std::make_unique<NativeButtonIsolation>(std::move(ops), timing);
  return stack;
}

namespace {

// The process's isolation, over the system's event tap; made on first use, kept for the process.
NativeButtonIsolation& ProcessIsolation() {
  // Never destroyed, so no destructor stops the tap or joins its thread at process exit.
  static auto* stack =
      NewNativeButtonIsolation(platform::SystemEventTap(), base::RealClock()).release();
  return *stack->machine;
}

}  // namespace

base::Hook<void(Button, bool)> SetNativeButtonIsolationHook([](Button button, bool enabled) {
  if (button == Button::kVoice) ProcessIsolation().SetEnabled(enabled);
});
// A report arriving before isolation was enabled builds the stack but starts no tap, and Observe
// returns at once.
base::Hook<void(ButtonEvent)> ObserveButtonEventHook([](ButtonEvent event) {
  ProcessIsolation().Observe(event);
});

void SetNativeButtonIsolationEnabled(Button button, bool enabled) {
  SetNativeButtonIsolationHook(button, enabled);
}

void ObserveNativeButtonEvent(ButtonEvent event) { ObserveButtonEventHook(event); }

}  // namespace korvalune::device
