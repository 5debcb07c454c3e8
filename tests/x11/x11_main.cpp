// The X11 tests' main: GoogleTest with the stall watchdog. A test here starts its own X server,
// window manager and buses, and drives programs that wait for them; none takes two minutes on a
// loaded machine unless it is stuck.
#include <gtest/gtest.h>

#include "support/stall_watchdog.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvalune::test::InstallStallWatchdog(std::chrono::seconds(120));
  return RUN_ALL_TESTS();
}
