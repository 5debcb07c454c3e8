// A watchdog for test binaries whose tests drive outside programs (an X server, a window manager,
// GTK programs): a test that runs longer than its budget is named on standard error with the
// waits under way (support/wait.h) and the stack of the thread that runs it, and the process
// aborts, so a stall fails its CTest entry at once and says where, instead of holding the entry
// until its time-out with nothing in the log.
#pragma once

#include <chrono>

namespace korvalune::test {

// Installs the watchdog as a GoogleTest listener; call from main once InitGoogleTest has run.
// KORVALUNE_TEST_STALL_SECONDS overrides the budget.
void InstallStallWatchdog(std::chrono::seconds budget);

}  // namespace korvalune::test
