#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "cmd/root.h"
#include "product/identity.h"

namespace korvalune::cmd {
namespace {

struct ProgramRun {
  std::string out;
  int status;
};

ProgramRun RunProgram(const std::string& args) {
  const std::string command = std::string(KORVALUNE_EXE) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  ProgramRun run;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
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

}  // namespace
}  // namespace korvalune::cmd
