// Hook<Sig>: a process-wide replaceable function with its default. Production code calls the
// hook; a test replaces it for one scope and the default comes back when the scope ends.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace korvalune::base {

template <class Sig>
class Hook;

template <class R, class... Args>
class Hook<R(Args...)> {
 public:
  using Fn = std::function<R(Args...)>;

  explicit Hook(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  R operator()(Args... args) const {
    std::shared_ptr<const Fn> fn = Current();
    return (*fn)(std::forward<Args>(args)...);
  }

  // Restores the previous function when it goes out of scope.
  class [[nodiscard]] Override {
   public:
    Override(Override&& o) noexcept
        : hook_(std::exchange(o.hook_, nullptr)), saved_(std::move(o.saved_)) {}
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;
    Override& operator=(Override&&) = delete;
    ~Override() {
      if (hook_) hook_->Set(std::move(saved_));
    }

   private:
    friend class Hook;
    Override(Hook* hook, std::shared_ptr<const Fn> saved) : hook_(hook), saved_(std::move(saved)) {}
    Hook* hook_;
    std::shared_ptr<const Fn> saved_;
  };

  Override Replace(Fn fn) {
    auto next = std::make_shared<const Fn>(std::move(fn));
    MutexLock lock(mu_);
    auto saved = std::exchange(fn_, std::move(next));
    return Override(this, std::move(saved));
  }

 private:
  std::shared_ptr<const Fn> Current() const {
    MutexLock lock(mu_);
    return fn_;
  }
  void Set(std::shared_ptr<const Fn> fn) {
    MutexLock lock(mu_);
    fn_ = std::move(fn);
  }

  mutable Mutex mu_;
  std::shared_ptr<const Fn> fn_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::base
