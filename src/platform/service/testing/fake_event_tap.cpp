/*
 * Passes scripted events through the tap's callback on the thread that calls RunTap and records
 * those that reach the applications. Post queues, RunTap takes one event at a time, and Drain
 * waits until the queue is empty and no callback is at work. With no tap created, events go
 * straight to the applications.
 */
#include "platform/service/testing/fake_event_tap.h"

namespace korvalune::platform {

void FakeEventTap::SetAccess(bool listen, bool post) {
  base::MutexLock lock(mu_);
  listen_ = listen;
  post_ = post;
}
void FakeEventTap::FailCreate(bool fail) {
  base::MutexLock lock(mu_);
  fail_create_ = fail;
}
bool FakeEventTap::PreflightListen() {
  base::MutexLock lock(mu_);
  return listen_;
}
bool FakeEventTap::PreflightPost() {
  base::MutexLock lock(mu_);
  return post_;
}
int FakeEventTap::Creates() {
  base::MutexLock lock(mu_);
  return creates_;
}
int FakeEventTap::Enables() {
  base::MutexLock lock(mu_);
  return enables_;
}
std::vector<TapEvent> FakeEventTap::Apps() {
  (void)Drain();  // a stuck tap shows in what has reached the applications
  base::MutexLock lock(mu_);
  return apps_;
}

bool FakeEventTap::CreateTap(TapCallback callback) {
  base::MutexLock lock(mu_);
  ++creates_;
  if (fail_create_) return false;
  callback_ = std::move(callback);
  // Set here and not in RunTap, so events posted between the two calls wait in the stream instead
  // of passing the tap by.
  running_ = true;
  stopped_ = false;
  return true;
}

void FakeEventTap::EnableTap(bool enable) {
  base::MutexLock lock(mu_);
  enables_ += enable;
}

void FakeEventTap::Post(const TapEvent& event) {
  {
    base::MutexLock lock(mu_);
    if (!running_) {
      apps_.push_back(event);
      return;
    }
    stream_.push_back(event);
  }
  cv_.NotifyAll();
}

bool FakeEventTap::Inject(std::uint32_t type, std::int64_t button, std::int64_t user_data) {
  Post({type, button, user_data});
  return Drain();
}

bool FakeEventTap::Drain() {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, kDeliveryBound, [&]() KORVALUNE_REQUIRES(mu_) {
    // busy_ covers an event taken off the stream but not yet judged.
    return !running_ || stopped_ || (stream_.empty() && !busy_);
  });
}

void FakeEventTap::RunTap() {
  base::MutexLock lock(mu_);
  for (;;) {
    // The tap's own run loop: it runs until stopped, like the system's.
    cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return stopped_ || !stream_.empty(); });
    if (stopped_) break;
    const TapEvent event = stream_.front();
    stream_.pop_front();
    busy_ = true;
    // Copied and called without the lock, so the callback can itself call Post.
    auto callback = callback_;
    lock.Unlock();
    const TapVerdict verdict = callback(event);
    lock.Lock();
    // The two disabled notices are meant for the callback and never count as application input.
    if (verdict == TapVerdict::kPass && event.type != kEventTapDisabledByTimeout &&
        event.type != kEventTapDisabledByUserInput) {
      apps_.push_back(event);
    }
    busy_ = false;
    cv_.NotifyAll();
  }
  cv_.NotifyAll();
}

void FakeEventTap::StopTap() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    running_ = false;
  }
  cv_.NotifyAll();
}

}  // namespace korvalune::platform
