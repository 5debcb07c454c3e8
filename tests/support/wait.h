// Bounded waits for tests and fakes: each gives up after kWaitBound, fails the running test with
// a message naming what it waited for, and returns false, so a broken test reports instead of
// hanging until CTest's time-out. A fake that must not block for ever waits through these too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/sync.h"

namespace korvalune::test {

// Long enough for a loaded machine under a sanitizer, short enough to report a hang.
inline constexpr std::chrono::seconds kWaitBound{10};
// For an outside program (a GTK program, a terminal) to start and show its window: on a loaded
// machine that takes longer than anything of the program's own.
inline constexpr std::chrono::seconds kProgramStartBound{30};

namespace internal {
inline bool GaveUp(std::string_view what, std::chrono::seconds bound = kWaitBound) {
  ADD_FAILURE() << "gave up after " << bound.count() << " s waiting for " << what;
  return false;
}
}  // namespace internal

// Waits on cv with lock held until pred() holds.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred,
             std::string_view what = "a condition") {
  return cv.wait_for(lock, kWaitBound, std::move(pred)) || internal::GaveUp(what);
}

// Waits on cv with mu held until pred() holds.
template <class Pred>
bool WaitFor(base::CondVar& cv, base::Mutex& mu, Pred pred, std::string_view what = "a condition")
    KORVALUNE_REQUIRES(mu) {
  return cv.WaitFor(mu, kWaitBound, std::move(pred)) || internal::GaveUp(what);
}

// Waits until the future has its value (or exception).
template <class T>
bool WaitFor(const std::future<T>& f, std::string_view what = "a future") {
  return f.wait_for(kWaitBound) == std::future_status::ready || internal::GaveUp(what);
}
template <class T>
bool WaitFor(const std::shared_future<T>& f, std::string_view what = "a future") {
  return f.wait_for(kWaitBound) == std::future_status::ready || internal::GaveUp(what);
}

// Waits until the event is set.
inline bool WaitFor(const base::OneShotEvent& event, std::string_view what = "an event") {
  return event.WaitFor(kWaitBound) || internal::GaveUp(what);
}

// Polls pred(), which needs no lock or wakes no one, until it holds (within bound).
template <class Pred>
bool WaitUntilWithin(std::chrono::seconds bound, Pred pred, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return internal::GaveUp(what, bound);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
template <class Pred>
bool WaitUntil(Pred pred, std::string_view what = "a condition") {
  return WaitUntilWithin(kWaitBound, std::move(pred), what);
}

}  // namespace korvalune::test
