/*
 * Checks the program from outside and its crash handling from inside. The version tests start the
 * built executable through a shell and compare its standard output and exit status; the crash test
 * calls RunMainFlow in this process while file descriptor 2 points at a temporary file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cmd/root.h"
#include "product/identity.h"
#include "support/log_capture.h"

namespace korvalune::cmd {
namespace {

struct ProgramRun {
  std::string out;
  int status;
};

ProgramRun RunProgram(const std::string& args) {
  // Standard error is dropped, so out holds standard output alone. args is pasted in unquoted:
  // "--version extra" arrives as two arguments.
  const std::string command = std::string(KORVALUNE_EXE) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  ProgramRun run;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
  // pclose waits for the child and returns a wait status; the macro takes the exit code out of it.
  run.status = WEXITSTATUS(::pclose(pipe));
  return run;
}

TEST(Version, PrintsOneLine) {
  const ProgramRun run = RunProgram("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, RootVersionText() + "\n");
  EXPECT_EQ(run.out, "korvalune version " + std::string(product::Version()) +
                         " distribution=" + product::CurrentDistribution() + "\n");
}

TEST(Version, ExtraArgumentsAreNotTheVersion) {
  const ProgramRun run = RunProgram("--version extra");
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out.find("version"), std::string::npos);
}

// Standard error written while fn runs.
template <class F>
std::string StderrOf(F fn) {
  // Text buffered earlier must leave before the switch, or it would land in the capture.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, tmp)) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

TEST(MainFlow, ACrashIsLoggedWithItsValueAndEndsWithStatusTwo) {
  test::LogCapture log;
  int status = -1;
  const std::string err = StderrOf(
      [&] { status = RunMainFlow([]() -> int { throw std::runtime_error("pid table broken"); }); });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, "运行异常: pid table broken\n");
  EXPECT_TRUE(log.Contains("主进程 发生 panic: pid table broken")) << log.Text();

  // With no exception the function's own result is passed through.
  EXPECT_EQ(RunMainFlow([] { return 1; }), 1);
}

}  // namespace
}  // namespace korvalune::cmd
