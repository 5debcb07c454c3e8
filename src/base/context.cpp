#include "base/context.h"

#include <map>
#include <thread>

#include "base/clock.h"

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
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  bool never_ends = false;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_link;
  std::shared_ptr<Timer> timer;

  // With mu held: the error the context has ended with, or reports because its deadline has
  // passed while the timer that ends it has yet to run.
  Error ErrLocked() const {
    if (err) return err;
    if (deadline && SteadyClock::now() >= *deadline) return ErrDeadlineExceeded();
    return {};
  }

  // Ends the context and runs its callbacks on this thread. Called only by the canceller, the
  // deadline's timer and the end of the parent: never by a query or a wait.
  void End(Error reason) {
    std::unique_lock lock(mu);
    if (err) return;
    // A context past its deadline has been reporting that already: it keeps that reason.
    if (Error expired = ErrLocked()) reason = std::move(expired);
    err = std::move(reason);
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    Registration link = std::move(parent_link);
    std::shared_ptr<Timer> t = std::move(timer);
    lock.unlock();
    if (t) t->Stop();
    // `link` drops here, outside the lock.
  }
};

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration dropped(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_ || id_ == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  if (state_->running_thread == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&] { return state_->running_id != id_; });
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
  std::lock_guard lock(state_->mu);
  return state_->ErrLocked();
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Wait() const { return WaitUntil(SteadyTime::max()); }

bool Context::WaitFor(Duration d) const {
  const auto now = SteadyClock::now();
  if (d <= Duration::zero()) return Done();
  const auto limit = SteadyTime::max() - now;
  return WaitUntil(d >= limit ? SteadyTime::max()
                              : now + std::chrono::duration_cast<SteadyClock::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->ErrLocked()) return true;
    SteadyTime until = t;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (SteadyClock::now() >= until) return static_cast<bool>(state_->ErrLocked());
    if (until == SteadyTime::max()) {
      state_->cv.wait(lock);
    } else {
      state_->cv.wait_until(lock, until);
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_ends) return reg;
  {
    std::lock_guard lock(state_->mu);
    // Past its deadline but not yet ended: the timer that ends it runs fn.
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = state;
  std::weak_ptr<Context::State> weak_parent = parent.state_;
  Context::Registration link = parent.OnDone([weak, weak_parent] {
    Error reason = ErrCanceled();
    if (auto p = weak_parent.lock()) {
      std::lock_guard lock(p->mu);
      reason = p->err;
    }
    if (auto s = weak.lock()) s->End(reason);
  });
  {
    std::lock_guard lock(state->mu);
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
    std::lock_guard lock(state->mu);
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
  std::lock_guard lock(state->mu);
  if (state->err) {
    timer->Stop();
  } else {
    state->timer = std::move(timer);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(
      parent, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout));
}

}  // namespace korvalune::base
