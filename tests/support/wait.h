// Bounded waits for tests and fakes: each gives up after kWaitBound, fails the running test with
// a message naming what it waited for (and, where the caller says how to read it, the state it
// saw last), and returns false, so a broken test reports instead of hanging until CTest's
// time-out. A fake that must not block for ever waits through these too. Each wait is noted
// while it lasts (WaitNote), so a test stalled elsewhere can be told apart from one that waits
// here (support/stall_watchdog.h prints the notes).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"

namespace korvalune::test {

// Long enough for a loaded machine under a sanitizer, short enough to report a hang.
inline constexpr std::chrono::seconds kWaitBound{10};
// For an outside program (a GTK program, a terminal) to start and show its window: on a loaded
// machine that takes longer than anything of the program's own.
inline constexpr std::chrono::seconds kProgramStartBound{30};

// Notes, for its life, that the calling thread waits for `what`.
class WaitNote {
 public:
  explicit WaitNote(std::string_view what);
  ~WaitNote();
  WaitNote(const WaitNote&) = delete;
  WaitNote& operator=(const WaitNote&) = delete;

 private:
  std::uint64_t id_;
};
// The waits under way, one line each: what, and for how long.
std::vector<std::string> WaitsUnderWay();

namespace internal {
inline bool GaveUp(std::string_view what, std::chrono::seconds bound = kWaitBound,
                   const std::string& last_seen = {}) {
  ADD_FAILURE() << "gave up after " << bound.count() << " s waiting for " << what
                << (last_seen.empty() ? "" : "; last seen: ") << last_seen;
  return false;
}
}  // namespace internal

// Waits on cv with lock held until pred() holds (within bound).
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred,
             std::string_view what = "a condition", std::chrono::seconds bound = kWaitBound) {
  WaitNote note(what);
  return cv.wait_for(lock, bound, std::move(pred)) || internal::GaveUp(what, bound);
}

// Waits on cv with mu held until pred() holds (within bound).
template <class Pred>
bool WaitFor(base::CondVar& cv, base::Mutex& mu, Pred pred, std::string_view what = "a condition",
             std::chrono::seconds bound = kWaitBound) KORVALUNE_REQUIRES(mu) {
  WaitNote note(what);
  return cv.WaitFor(mu, bound, std::move(pred)) || internal::GaveUp(what, bound);
}

// Waits until the future has its value (or exception).
template <class T>
bool WaitFor(const std::future<T>& f, std::string_view what = "a future") {
  WaitNote note(what);
  return f.wait_for(kWaitBound) == std::future_status::ready || internal::GaveUp(what);
}
template <class T>
bool WaitFor(const std::shared_future<T>& f, std::string_view what = "a future") {
  WaitNote note(what);
  return f.wait_for(kWaitBound) == std::future_status::ready || internal::GaveUp(what);
}

// Waits until the event is set (within bound).
inline bool WaitFor(const base::OneShotEvent& event, std::string_view what = "an event",
                    std::chrono::seconds bound = kWaitBound) {
  WaitNote note(what);
  return event.WaitFor(bound) || internal::GaveUp(what, bound);
}

// Polls pred(), which needs no lock or wakes no one, until it holds (within bound). On giving
// up, last_seen (when given) says what the test saw last.
template <class Pred>
bool WaitUntilWithin(std::chrono::seconds bound, Pred pred, std::string_view what,
                     const std::function<std::string()>& last_seen = {}) {
  WaitNote note(what);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return internal::GaveUp(what, bound, last_seen ? last_seen() : std::string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
template <class Pred>
bool WaitUntil(Pred pred, std::string_view what = "a condition",
               const std::function<std::string()>& last_seen = {}) {
  return WaitUntilWithin(kWaitBound, std::move(pred), what, last_seen);
}

}  // namespace korvalune::test
