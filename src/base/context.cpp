/*
 * Implements cancellation as a state shared by the copies of a Context. End is the single
 * transition: the first reason stays, waiters wake, and callbacks run on the ending thread.
 * WithCancel hooks a child to its parent through OnDone, so an end travels down the tree, and
 * WithDeadline adds a timer that calls End. Queries and waits check the deadline themselves, so
 * they can report it before End has run. Timers, cancel functions and parent links hold weak
 * pointers and keep no context alive.
 */
#include "base/context.h"

#include <map>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace korvalune::base {

using SteadyClock = std::chrono::steady_clock;

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  Mutex mu;
  CondVar cv;
  Error err KORVALUNE_GUARDED_BY(mu);
  bool never_ends = false;  // set before the state is shared
  std::optional<SteadyTime> deadline KORVALUNE_GUARDED_BY(mu);
  std::map<std::uint64_t, std::function<void()>> callbacks KORVALUNE_GUARDED_BY(mu);
  std::uint64_t next_id KORVALUNE_GUARDED_BY(mu) = 1;
  // Zero while no callback runs, which is why ids start at 1.
  std::uint64_t running_id KORVALUNE_GUARDED_BY(mu) = 0;
  std::thread::id running_thread KORVALUNE_GUARDED_BY(mu);
  Registration parent_link KORVALUNE_GUARDED_BY(mu);
  std::shared_ptr<Timer> timer KORVALUNE_GUARDED_BY(mu);

  // The error the context has ended with, or reports because its deadline has passed while
  // the timer that ends it has yet to run.
  Error ErrLocked() const KORVALUNE_REQUIRES(mu) {
    if (err) return err;
    if (deadline && SteadyClock::now() >= *deadline) return ErrDeadlineExceeded();
    return {};
  }

  // Ends the context and runs its callbacks on this thread. Called only by the canceller, the
  // deadline's timer and the end of the parent: never by a query or a wait.
  void End(Error reason) KORVALUNE_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (err) return;
    // A context past its deadline has been reporting that already: it keeps that reason.
    if (Error expired = ErrLocked()) reason = std::move(expired);
    err = std::move(reason);
    cv.NotifyAll();
    // Starts again from begin() each time, since registrations may be dropped while the lock is
    // released. No callback is added once err is set, so the loop ends.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.Unlock();
      fn();
      lock.Lock();
      running_id = 0;
      cv.NotifyAll();
    }
    // Moved out because dropping the link locks the parent and may wait for its running callback,
    // which itself needs this lock to end this context.
    Registration link = std::move(parent_link);
    std::shared_ptr<Timer> t = std::move(timer);
    lock.Unlock();
    if (t) t->Stop();
    // `link` drops here, outside the lock.
  }
};

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration, whose callback is removed, or waited for, when this goes
    // out of scope.
    Registration dropped(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// Once this returns, the callback is neither pending nor running, so what it uses may be
// destroyed. The exception is a drop on the thread that runs the callbacks.
Context::Registration::~Registration() {
  if (!state_ || id_ == 0) return;
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.callbacks.erase(id_) > 0) return;
  // A callback that drops its own registration would otherwise wait for itself.
  if (s.running_thread == std::this_thread::get_id()) return;
  while (s.running_id == id_) s.cv.Wait(s.mu);
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(root);
}

Error Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->ErrLocked();
}

std::optional<SteadyTime> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

bool Context::Wait() const { return WaitUntil(SteadyTime::max()); }

bool Context::WaitFor(Duration d) const {
  const auto now = SteadyClock::now();
  if (d <= Duration::zero()) return Done();
  // Guards the sum below against overflow: a duration past the clock's range becomes a wait
  // without a time limit.
  const auto limit = SteadyTime::max() - now;
  return WaitUntil(d >= limit ? SteadyTime::max()
                              : now + std::chrono::duration_cast<SteadyClock::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  State& s = *state_;
  MutexLock lock(s.mu);
  for (;;) {
    if (s.ErrLocked()) return true;
    SteadyTime until = t;
    if (s.deadline && *s.deadline < until) until = *s.deadline;
    // The deadline may have passed since the check above, so the answer is worked out again
    // instead of being a plain false.
    if (SteadyClock::now() >= until) return static_cast<bool>(s.ErrLocked());
    if (until == SteadyTime::max()) {
      s.cv.Wait(s.mu);
    } else {
      s.cv.WaitUntil(s.mu, until);
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  // The root keeps no callbacks, so it does not grow with each child; the empty registration does
  // nothing when dropped.
  if (state_->never_ends) return reg;
  {
    MutexLock lock(state_->mu);
    // Past its deadline but not yet ended: the timer that ends it runs fn.
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Already ended: fn runs before OnDone returns, outside the lock because it may lock this state,
  // as WithCancel's callback does.
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  // The child reports an inherited deadline itself but arms no timer for it; the parent's end
  // reaches it through the link.
  const std::optional<SteadyTime> deadline = parent.Deadline();
  {
    MutexLock lock(state->mu);  // not shared yet: for the analysis
    state->deadline = deadline;
  }
  std::weak_ptr<Context::State> weak = state;
  std::weak_ptr<Context::State> weak_parent = parent.state_;
  Context::Registration link = parent.OnDone([weak, weak_parent] {
    Error reason = ErrCanceled();
    if (auto p = weak_parent.lock()) {
      MutexLock lock(p->mu);
      reason = p->err;
    }
    if (auto s = weak.lock()) s->End(reason);
  });
  {
    MutexLock lock(state->mu);
    // If the parent has ended the child by now, End will not come again to release the link, so it
    // is dropped on return instead.
    if (!state->err) state->parent_link = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(ErrCanceled());
  };
  return {Context(state), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.state_;
  {
    MutexLock lock(state->mu);
    // The earlier deadline wins: with 2 s left on the parent, asking for 5 s keeps the 2 s and
    // needs no timer.
    if (state->deadline && *state->deadline <= deadline) return {ctx, cancel};
    state->deadline = deadline;
  }
  const auto now = SteadyClock::now();
  if (deadline <= now) {
    state->End(ErrDeadlineExceeded());
    return {ctx, cancel};
  }
  std::weak_ptr<Context::State> weak = state;
  auto timer = RealClock().AfterFunc(deadline - now, [weak] {
    if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
  });
  MutexLock lock(state->mu);
  // The context may have ended while the timer was being armed. End has then already looked for a
  // timer to stop, so this one is stopped here.
  if (state->err) {
    timer->Stop();
  } else {
    state->timer = std::move(timer);
  }
  return {ctx, cancel};
}

// A timeout of zero or less gives a deadline that has already passed, so the context comes back
// ended.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(
      parent, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout));
}

}  // namespace korvalune::base
