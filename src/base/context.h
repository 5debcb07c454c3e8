// Cancellation and deadlines passed down a call tree. A derived context ends no later than
// its parent; its end wakes waits and runs the callbacks registered on it.
//
// Queries, registrations and waits have no side effects: they never end a context nor run its
// callbacks. A context ends on the thread that cancels it, on the timer thread when its
// deadline passes, or with its parent; a context past its deadline reports
// ErrDeadlineExceeded() at once, even before its timer has run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace korvalune::base {

// The sentinels a context ends with: "context canceled", "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // The root context: never ends.
  static Context Background();

  // Empty while the context lives; ErrCanceled() or ErrDeadlineExceeded() after it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context ends or the time passes; true when the context ended.
  bool Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs fn once when the context ends, on the thread that ends it; at once on this thread
  // when it has already ended (so take no lock fn takes before registering).
  // Dropping the registration removes the callback; once the drop returns, fn is not running
  // and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&,
                                                     std::chrono::steady_clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace korvalune::base
