// The command line: the program's entry and its exit status.
#pragma once

#include <functional>
#include <string>

namespace korvalune::cmd {

// "korvalune version <version> distribution=<distribution>"
std::string RootVersionText();

// Runs the main flow under the crash guard: a crash is logged as a panic of "主进程", its value
// goes to standard error after "运行异常: ", and the status is 2.
int RunMainFlow(const std::function<int()>& flow);

// Runs the command line and returns the exit status: 0 on a normal end, 1 when the start or a
// command fails, 2 when the main flow crashes. SIGINT and SIGTERM must already be blocked.
int Main(int argc, char** argv);

// Flushes standard output, standard error and ends the process without running static
// destructors (workers may still be running).
[[noreturn]] void Exit(int status);

}  // namespace korvalune::cmd
