/*
 * Turns the user's first keys after a dictation into one quality event. Starting an observation
 * cancels the one before, takes a new generation number and posts a worker; the worker taps
 * keyboard input, polls the frontmost application until a signal, the deadline or a newer
 * generation, then emits the result. The generation stops the polling loop, while the context,
 * checked afterwards, makes a cancelled run report "superseded" whatever it saw. mu_ guards the
 * current cancel function and session; each run's tap and worker share a separate locked state.
 */
#include "core/text/edit_observer.h"

#include "core/trace/voice_trace.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

namespace {

// Bounds how long a cancel or an application switch without a key goes unnoticed: neither notifies
// the condition variable, so the loop finds them by polling.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Only a window that ran to its end counts as "not_observed"; "focus_changed" and "superseded" say
// nothing about edits, so they fall under "unavailable".
std::string_view OutcomeFor(std::string_view status) {
  if (status == "observed") return "observed";
  if (status == "completed") return "not_observed";
  return "unavailable";
}

}  // namespace

VoiceEditObserver::VoiceEditObserver(platform::Desktop& desktop)
    : VoiceEditObserver(desktop, Options{}) {}

VoiceEditObserver::VoiceEditObserver(platform::Desktop& desktop, Options options)
    : desktop_(desktop), options_(std::move(options)) {
  if (!options_.emit) options_.emit = EmitKorvaluneQualityEvent;
  if (options_.install) {
    installed_.emplace(StartVoiceEditObservationHook().Replace(
        [this](std::uint64_t session_id) { DefaultStartVoiceEditObservation(session_id); }));
  }
}

VoiceEditObserver::~VoiceEditObserver() {
  // The order matters: the hook goes first so that it starts no new observation, then the cancel
  // lets the worker leave its loop early, and the join comes before the members it uses are
  // destroyed.
  installed_.reset();
  CancelVoiceEditObservation();
  workers_.Join();
}

void VoiceEditObserver::DefaultStartVoiceEditObservation(std::uint64_t session_id) {
  base::Context ctx = base::Context::Background();
  std::int64_t generation;
  {
    base::MutexLock lock(mu_);
    // The running observation ends as superseded; the new one gets the next generation in the
    // same step, so nothing can slip in between and end the new one too.
    base::CancelFunc previous = std::exchange(cancel_, nullptr);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    if (previous) previous();
    // fetch_add returns the old value, hence the + 1: with the counter at 4, this run gets 5 and a
    // run still holding 4 sees the mismatch and stops.
    generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    ctx = c;
    cancel_ = cancel;
    session_id_ = session_id;
  }
  workers_.Post([this, ctx, generation, session_id] {
    const VoiceEditObservation r = ObservePlatformVoiceEdit(ctx, options_.window, generation);
    QualityEventInput event;
    event.event_type = "voice_edit_observation_closed";
    event.subject = std::to_string(session_id);
    event.dimensions["observerStatus"] = r.status;
    event.metrics["observationWindowMs"] = std::int64_t{10000};
    // The delay is left out unless an edit was seen, so a 0 is not mistaken for an instant edit.
    if (r.status == "observed") event.metrics["firstEditSignalDelayMs"] = r.first_edit_delay_ms;
    event.outcome = std::string(OutcomeFor(r.status));
    event.occurred_at = options_.clock->WallNow();
    options_.emit(event);
    base::MutexLock lock(mu_);
    // A newer session may have stored its own cancel function by now; clearing that would leave it
    // impossible to cancel.
    if (session_id_ == session_id) {
      cancel_ = nullptr;
      session_id_ = 0;
    }
  });
}

void VoiceEditObserver::CancelVoiceEditObservation() {
  base::MutexLock lock(mu_);
  base::CancelFunc cancel = std::exchange(cancel_, nullptr);
  session_id_ = 0;
  // With nothing running the generation stays as it is, so repeated calls have no effect.
  if (!cancel) return;
  cancel();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

VoiceEditObservation VoiceEditObserver::ObservePlatformVoiceEdit(const base::Context& ctx,
                                                                 base::Duration window,
                                                                 std::int64_t generation) {
  const base::SteadyTime start = options_.clock->Now();
  base::SteadyTime signal_at = start;
  const EditSignal r = ObserveEditSignal(start, window, generation, &signal_at);
  // Cancellation outranks the signal: an edit caught just before the cancel is still reported as
  // superseded.
  if (ctx.Done()) return {"superseded", 0};
  switch (r) {
    case EditSignal::kObserved:
      return {"observed", std::chrono::duration<double, std::milli>(signal_at - start).count()};
    case EditSignal::kCompleted:
      return {"completed", 0};
    case EditSignal::kFocusChanged:
      return {"focus_changed", 0};
    case EditSignal::kSuperseded:
      return {"superseded", 0};
    default:
      return {"unavailable", 0};
  }
}

EditSignal VoiceEditObserver::ObserveEditSignal(base::SteadyTime start, base::Duration window,
                                                std::int64_t generation,
                                                base::SteadyTime* signal_at) {
  platform::Desktop& desktop = desktop_;
  std::optional<platform::DesktopProcess> front = desktop.Frontmost();
  if (!front || front->pid <= 0) return EditSignal::kUnavailable;
  const std::int32_t target = front->pid;
  const std::int32_t own = desktop.OwnPid();
  base::Clock& clock = *options_.clock;

  struct State {
    base::Mutex mu;
    base::CondVar cv;
    int signal KORVALUNE_GUARDED_BY(mu) = 0;  // 1 edit, 2 focus changed
    base::SteadyTime at KORVALUNE_GUARDED_BY(mu);
  };
  // Shared with the tap's callback, so the state outlives this call if a callback is still running
  // as it returns.
  auto state = std::make_shared<State>();
  std::optional<int> tap = desktop.AddInputTap(
      [this, state, target, own, generation, &desktop, &clock](const platform::InputEvent& e) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        if (e.type != platform::InputEventType::kKeyDown || e.source_pid == own) return;
        int signal = 0;
        std::optional<platform::DesktopProcess> now = desktop.Frontmost();
        // Focus is judged before the key: a Backspace typed in another application is a focus
        // change, not an edit.
        if (!now || now->pid != target) {
          signal = 2;
        } else if (e.key_code == platform::kKeyCodeDelete ||
                   e.key_code == platform::kKeyCodeForwardDelete ||
                   (e.key_code == platform::kKeyCodeZ &&
                    (e.flags & (platform::kFlagCommand | platform::kFlagControl)) != 0)) {
          signal = 1;
        }
        if (signal == 0) return;
        base::MutexLock lock(state->mu);
        // The first signal wins, so later keys can't move the recorded time.
        if (state->signal == 0) {
          state->signal = signal;
          state->at = clock.Now();
        }
        state->cv.NotifyAll();
      });
  if (!tap) return EditSignal::kUnavailable;

  // The window counts from the observation's start, as the first edit's delay does, not from
  // whenever the tap came up.
  const base::SteadyTime deadline = start + window;
  int signal = 0;
  while (true) {
    if (generation_.load(std::memory_order_acquire) != generation) break;
    {
      base::MutexLock lock(state->mu);
      // Read before the deadline test, so an edit that arrived during the last slice still counts.
      if (state->signal != 0) {
        signal = state->signal;
        *signal_at = state->at;
        break;
      }
    }
    if (clock.Now() >= deadline) break;
    std::optional<platform::DesktopProcess> now = desktop.Frontmost();
    if (!now || now->pid != target) {
      signal = 2;
      break;
    }
    // One slice of the run loop: wakes early on a signal.
    base::MutexLock lock(state->mu);
    state->cv.WaitFor(state->mu, kSlice,
                      [&]() KORVALUNE_REQUIRES(state->mu) { return state->signal != 0; });
  }
  // Every way out of the loop is a break, so the tap is removed on all of them.
  desktop.RemoveInputTap(*tap);
  if (generation_.load(std::memory_order_acquire) != generation) return EditSignal::kSuperseded;
  if (signal == 1) return EditSignal::kObserved;
  if (signal == 2) return EditSignal::kFocusChanged;
  return EditSignal::kCompleted;
}

}  // namespace korvalune::core::text
