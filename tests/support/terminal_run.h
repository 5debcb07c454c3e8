// A program run with the far side of a fresh pseudo-terminal as its standard error, as a start
// from a terminal has it (standard input and output on /dev/null). Everything it writes to the
// terminal is read on this side, while it runs and until the last holder of the far side is
// gone.
//
// Threads: the test's; a reader thread of its own drains the terminal.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvalune::test {

class TerminalRun {
 public:
  // Starts argv[0] (a path) with exactly `env`; null, with a failed expectation, when that
  // fails.
  static std::unique_ptr<TerminalRun> Start(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env);
  // Kills a program not yet reaped, then waits for the reader.
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t Pid() const { return pid_; }
  // The terminal's name ("/dev/pts/3").
  const std::string& Name() const { return name_; }
  // Waits for the program's end; its exit code (-1 after a signal).
  int Wait();
  // Waits (bounded) until `text` has reached the terminal; false, with a failed expectation
  // naming `what`, when it did not.
  bool WaitForOutput(std::string_view text, std::string_view what);
  // What reached the terminal so far, line ends as written (the terminal's CR taken out).
  std::string OutputSoFar() const;
  // All that reached the terminal: waits until no process holds its far side any more. Call
  // after Wait.
  std::string Output();

 private:
  TerminalRun(int master, std::string name) : master_(master), name_(std::move(name)) {}
  static std::string WithoutCR(const std::string& raw);

  int master_;
  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  std::condition_variable grew_;
  std::string out_;  // guarded by mu_
  std::jthread drain_;
};

}  // namespace korvalune::test
