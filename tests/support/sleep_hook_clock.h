// A clock that sleeps through `sleep` when set (without waiting), else through `inner`; the
// time itself is always `inner`'s. A component given it for its pauses then pauses as the
// test says: advancing a fake clock, acting at a precise step, or not at all.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace korvalune::test {

class SleepHookClock final : public base::Clock {
 public:
  base::Clock* inner = nullptr;  // the real clock when null
  std::function<void(base::Duration)> sleep;

  base::SteadyTime Now() const override { return Inner().Now(); }
  base::WallTime WallNow() const override { return Inner().WallNow(); }
  bool Sleep(base::Duration d, const base::Context& ctx) override {
    if (!sleep) return Inner().Sleep(d, ctx);
    sleep(d);
    return true;
  }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return Inner().AfterFunc(d, std::move(fn));
  }

 private:
  base::Clock& Inner() const { return inner ? *inner : base::RealClock(); }
};

}  // namespace korvalune::test
