/*
 * Checks that a OneShotEvent stays set after a wait, that repeated wakes merge into one, and that
 * a cancelled context ends either kind of wait with false.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

TEST(Sync, EventAndWakeSignal) {
  OneShotEvent event;
  EXPECT_FALSE(event.WaitFor(1ms));
  std::thread setter([&] { event.Set(); });
  event.Wait();
  setter.join();
  EXPECT_TRUE(event.IsSet());

  WakeSignal wake;
  wake.Notify();
  wake.Notify();  // coalesces with the first
  EXPECT_TRUE(wake.WaitFor(1ms));
  // The wait above used up the single pending wake.
  EXPECT_FALSE(wake.WaitFor(1ms));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(wake.Wait(ctx));
  OneShotEvent never;
  EXPECT_FALSE(never.Wait(ctx));
}

}  // namespace
}  // namespace korvalune::base
