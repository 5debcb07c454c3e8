/*
 * Passes events through a queue to the tap's callback and collects what applications would see.
 * CreateTap stores the callback and makes Post queue events; RunTap then takes them one by one on
 * the calling thread until StopTap. The one condition variable wakes both RunTap, waiting for
 * work, and Drain, waiting for the queue to empty.
 */
#include "support/fake_event_tap.h"

#include "support/wait.h"

namespace korvalune::test {

void FakeEventTap::SetAccess(bool listen, bool post) {
  std::lock_guard lock(mu_);
  listen_ = listen;
  post_ = post;
}
void FakeEventTap::FailCreate(bool fail) {
  std::lock_guard lock(mu_);
  fail_create_ = fail;
}
bool FakeEventTap::PreflightListen() {
  std::lock_guard lock(mu_);
  return listen_;
}
bool FakeEventTap::PreflightPost() {
  std::lock_guard lock(mu_);
  return post_;
}
int FakeEventTap::Creates() {
  std::lock_guard lock(mu_);
  return creates_;
}
int FakeEventTap::Enables() {
  std::lock_guard lock(mu_);
  return enables_;
}
std::vector<platform::TapEvent> FakeEventTap::Apps() {
  // Without this wait, an event still in the queue or in the callback would be missing from the
  // list.
  Drain();
  std::lock_guard lock(mu_);
  return apps_;
}

bool FakeEventTap::CreateTap(platform::TapCallback callback) {
  std::lock_guard lock(mu_);
  ++creates_;
  if (fail_create_) return false;
  callback_ = std::move(callback);
  running_ = true;
  stopped_ = false;
  return true;
}

void FakeEventTap::EnableTap(bool enable) {
  std::lock_guard lock(mu_);
  // Adds one for true and nothing for false, so Enables counts only the calls that enable.
  enables_ += enable;
}

void FakeEventTap::Post(const platform::TapEvent& event) {
  {
    std::lock_guard lock(mu_);
    // With no tap running there is nothing to filter the event, so it reaches the applications
    // directly.
    if (!running_) {
      apps_.push_back(event);
      return;
    }
    stream_.push_back(event);
  }
  cv_.notify_all();
}

void FakeEventTap::Inject(std::uint32_t type, std::int64_t button, std::int64_t user_data) {
  Post({type, button, user_data});
  Drain();
}

void FakeEventTap::Drain() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the last event may have left it while its callback still runs,
  // which busy_ shows. A stopped tap also ends the wait, since its queue no longer moves.
  test::WaitFor(
      cv_, lock, [&] { return !running_ || stopped_ || (stream_.empty() && !busy_); },
      "the tap to deliver its events");
}

void FakeEventTap::RunTap() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !stream_.empty(); });
    if (stopped_) break;
    const platform::TapEvent event = stream_.front();
    stream_.pop_front();
    busy_ = true;
    auto callback = callback_;
    // The callback runs unlocked, so it may call Post or EnableTap, which take mu_ themselves.
    lock.unlock();
    const platform::TapVerdict verdict = callback(event);
    lock.lock();
    // The two disabled notices are meant for the tap itself, so they never reach applications,
    // whatever the verdict.
    if (verdict == platform::TapVerdict::kPass &&
        event.type != platform::kEventTapDisabledByTimeout &&
        event.type != platform::kEventTapDisabledByUserInput) {
      apps_.push_back(event);
    }
    busy_ = false;
    cv_.notify_all();
  }
  cv_.notify_all();
}

void FakeEventTap::StopTap() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running_ = false;
  }
  cv_.notify_all();
}

}  // namespace korvalune::test
