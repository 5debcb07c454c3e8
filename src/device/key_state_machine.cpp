/*
 * Turns one key's presses and releases into gesture callbacks. A press arms the long-press timer;
 * the release stops it and decides whether the hold was long. A short hold is reported at once or,
 * when a double-click callback is installed, kept as a pending first click until a second release
 * or the click timer settles it. Timer firings and key handlers meet in the shared state under its
 * lock, and the first to take it settles the gesture. The three-key machine at the end routes
 * events by button.
 */
#include "device/key_state_machine.h"

#include "base/mutex.h"

namespace korvalune::device {

// Every field is guarded by mu. Callbacks are taken under the lock and run after it is
// released, so a callback may call back into the machine. Each armed timer carries the
// generation it was armed with; stopping a timer or resolving its gesture moves the generation
// on, so a timer that fires too late finds a different generation and does nothing.
struct KeyStateMachine::State : std::enable_shared_from_this<State> {
  explicit State(base::Clock& clock) : sequence("com.pravnet.korvalune.keys", clock) {}

  base::Mutex mu;
  // Its queued firings find the state gone once the machine goes; when a firing holds the last
  // reference, the sequence goes from its own task.
  base::Sequence sequence;
  // The thresholds carry no guard because the constructor writes them before any timer exists, and
  // nothing writes them afterwards.
  base::Duration click_threshold;
  base::Duration long_press_threshold;
  base::SteadyTime press_time KORVALUNE_GUARDED_BY(mu){};
  bool pressed KORVALUNE_GUARDED_BY(mu) = false;
  std::shared_ptr<base::Timer> long_press_timer KORVALUNE_GUARDED_BY(mu);
  std::shared_ptr<base::Timer> click_timer KORVALUNE_GUARDED_BY(mu);
  std::uint64_t long_press_generation KORVALUNE_GUARDED_BY(mu) = 0;
  std::uint64_t click_generation KORVALUNE_GUARDED_BY(mu) = 0;
  // A short first click has ended and waits for a second. It stays true while the second press is
  // held, even with the click timer stopped.
  bool pending_click KORVALUNE_GUARDED_BY(mu) = false;
  bool long_press_fired KORVALUNE_GUARDED_BY(mu) = false;
  bool long_press_enabled KORVALUNE_GUARDED_BY(mu) = true;
  Callback on_click KORVALUNE_GUARDED_BY(mu);
  Callback on_double_click KORVALUNE_GUARDED_BY(mu);
  Callback on_long_press KORVALUNE_GUARDED_BY(mu);
  Callback on_long_press_start KORVALUNE_GUARDED_BY(mu);
  Callback on_long_press_end KORVALUNE_GUARDED_BY(mu);
  Callback on_press KORVALUNE_GUARDED_BY(mu);

  // The count moves on even if Stop comes too late: a firing armed with 4 that is already waiting
  // for mu then finds 5 and returns.
  void StopLongPressTimer() KORVALUNE_REQUIRES(mu) {
    ++long_press_generation;
    if (long_press_timer) long_press_timer->Stop();
  }
  void StopClickTimer() KORVALUNE_REQUIRES(mu) {
    ++click_generation;
    if (click_timer) click_timer->Stop();
  }

  void StartLongPressTimer() KORVALUNE_REQUIRES(mu) {
    const std::uint64_t gen = ++long_press_generation;
    // A strong pointer here would let a queued timer keep the state alive inside the sequence that
    // the state itself owns.
    std::weak_ptr<State> weak = weak_from_this();
    long_press_timer = sequence.PostDelayed(long_press_threshold, [weak, gen] {
      if (auto s = weak.lock()) s->LongPressFired(gen);
    });
  }

  void StartClickTimer() KORVALUNE_REQUIRES(mu) {
    const std::uint64_t gen = ++click_generation;
    std::weak_ptr<State> weak = weak_from_this();
    click_timer = sequence.PostDelayed(click_threshold, [weak, gen] {
      if (auto s = weak.lock()) s->ClickFired(gen);
    });
  }

  void LongPressFired(std::uint64_t gen) {
    Callback start, long_press;
    {
      base::MutexLock lock(mu);
      // If the release took the lock first, it moved the generation on and cleared pressed, and it
      // judges the hold by its length instead.
      if (gen != long_press_generation || !pressed) return;
      long_press_fired = true;
      start = on_long_press_start;
      long_press = on_long_press;
    }
    if (start) start();
    if (long_press) long_press();
  }

  void ClickFired(std::uint64_t gen) {
    Callback click;
    {
      base::MutexLock lock(mu);
      if (gen != click_generation || !pending_click) return;
      pending_click = false;
      ++click_generation;
      click = on_click;
    }
    if (click) click();
  }
};

KeyStateMachine::KeyStateMachine(std::int64_t click_threshold_ms,
                                 std::int64_t long_press_threshold_ms, base::Clock& clock)
    : state_(std::make_shared<State>(clock)) {
  state_->click_threshold = std::chrono::milliseconds(click_threshold_ms);
  state_->long_press_threshold = std::chrono::milliseconds(long_press_threshold_ms);
}

// A firing that already holds its own reference to the state may still finish its callbacks after
// the destructor returns.
KeyStateMachine::~KeyStateMachine() {
  base::MutexLock lock(state_->mu);
  state_->StopLongPressTimer();
  state_->StopClickTimer();
}

void KeyStateMachine::OnClick(Callback cb) {
  base::MutexLock lock(state_->mu);
  state_->on_click = std::move(cb);
}
void KeyStateMachine::OnDoubleClick(Callback cb) {
  base::MutexLock lock(state_->mu);
  state_->on_double_click = std::move(cb);
}
void KeyStateMachine::OnLongPress(Callback cb) {
  base::MutexLock lock(state_->mu);
  state_->on_long_press = std::move(cb);
}
void KeyStateMachine::OnLongPressStart(Callback cb) {
  base::MutexLock lock(state_->mu);
  state_->on_long_press_start = std::move(cb);
}
void KeyStateMachine::OnLongPressEnd(Callback cb) {
  base::MutexLock lock(state_->mu);
  state_->on_long_press_end = std::move(cb);
}
void KeyStateMachine::OnPress(Callback cb) {
  base::MutexLock lock(state_->mu);
  state_->on_press = std::move(cb);
}

// Switching off in mid-hold makes the coming release a click, however long the key was down.
// Switching on in mid-hold arms no timer, but the release is still measured against the threshold.
void KeyStateMachine::SetLongPressEnabled(bool enabled) {
  base::MutexLock lock(state_->mu);
  state_->long_press_enabled = enabled;
  if (!enabled) {
    state_->StopLongPressTimer();
    state_->long_press_timer.reset();
  }
  state_->long_press_fired = false;
}

void KeyStateMachine::HandlePress() {
  Callback press;
  {
    State& s = *state_;
    base::MutexLock lock(s.mu);
    if (s.pressed) return;
    s.pressed = true;
    s.long_press_fired = false;
    s.press_time = s.sequence.GetClock().Now();
    press = s.on_press;
    // A pending first click stays pending: the coming release decides between a double click
    // and a long press.
    if (s.pending_click && s.on_double_click && s.click_timer) s.StopClickTimer();
    if (s.long_press_timer) s.StopLongPressTimer();
    if (s.long_press_enabled) s.StartLongPressTimer();
  }
  if (press) press();
}

// Take thresholds of 300 ms for clicks and 500 ms for long presses. A press at 0 released at 100
// leaves a click pending until 400; a second press at 250 stops that timer, and its release at 350
// reports the double click. If the second press is held until 800 instead, it lasted 550 ms, so
// the pending click is dropped and the release reports a long-press end.
void KeyStateMachine::HandleRelease() {
  State& s = *state_;
  Callback click, double_click, long_press_end;
  bool is_long;
  {
    base::MutexLock lock(s.mu);
    if (!s.pressed) return;
    s.pressed = false;
    const base::Duration held = s.sequence.GetClock().Now() - s.press_time;
    // The length test covers a release that takes the lock before a due timer firing. The end is
    // then reported without a start.
    is_long = s.long_press_enabled && (s.long_press_fired || held >= s.long_press_threshold);
    click = s.on_click;
    double_click = s.on_double_click;
    long_press_end = s.on_long_press_end;
    if (s.long_press_timer) s.StopLongPressTimer();
    if (is_long && s.pending_click) {
      // The earlier first click is dropped: neither a click nor a double click.
      s.pending_click = false;
      s.StopClickTimer();
    }
  }
  if (is_long) {
    if (long_press_end) long_press_end();
    return;
  }
  if (!double_click) {
    if (click) click();
    return;
  }
  {
    base::MutexLock lock(s.mu);
    if (s.pending_click) {
      s.pending_click = false;
      s.StopClickTimer();
      lock.Unlock();
      double_click();
      return;
    }
    s.pending_click = true;
    s.StartClickTimer();
  }
}

base::Sequence& KeyStateMachine::TimerSequence() { return state_->sequence; }

// After a reset in mid-hold the release is ignored, since pressed is false, and no long-press end
// is reported.
void KeyStateMachine::Reset() {
  base::MutexLock lock(state_->mu);
  state_->StopLongPressTimer();
  state_->StopClickTimer();
  state_->press_time = {};
  state_->pressed = false;
  state_->pending_click = false;
  state_->long_press_fired = false;
}

ButtonStateMachine::ButtonStateMachine(std::int64_t click_threshold_ms,
                                       std::int64_t long_press_threshold_ms, base::Clock& clock)
    : ai_key(click_threshold_ms, long_press_threshold_ms, clock),
      b_key(click_threshold_ms, long_press_threshold_ms, clock),
      m_key(click_threshold_ms, long_press_threshold_ms, clock) {}

// The pointer is to a member of this object and is good for as long as the object lives.
KeyStateMachine* ButtonStateMachine::Key(Button button) {
  switch (button) {
    case Button::kAI:
      return &ai_key;
    case Button::kVoice:
      return &b_key;
    case Button::kM:
      return &m_key;
  }
  return nullptr;
}

void ButtonStateMachine::HandleEvent(ButtonEvent event) {
  KeyStateMachine* key = Key(event.button);
  if (!key) return;
  if (event.action == Action::kPress) {
    key->HandlePress();
  } else if (event.action == Action::kRelease) {
    key->HandleRelease();
  }
}

void ButtonStateMachine::Reset() {
  ai_key.Reset();
  b_key.Reset();
  m_key.Reset();
}

}  // namespace korvalune::device
