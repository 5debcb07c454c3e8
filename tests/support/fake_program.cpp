/*
 * Puts a shell script ahead of the real program on PATH and talks to it through files in a private
 * folder. The script numbers its runs from 1 in the file count, and that number ties together a
 * run's record, its hold and its answer. Hold and Answer write files the script looks for, so they
 * must come before the run reaches that check; Calls and HeldPid read what the script wrote.
 */
#include "support/fake_program.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace korvalune::test {

FakeProgram::FakeProgram(const std::string& name) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the folder's real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-program-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::filesystem::path script = dir_ / name;
  std::ofstream(script) << "#!/bin/sh\n"
                           "d='"
                        << dir_.string()
                        << "'\n"
                           "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                           "echo $n > \"$d/count\"\n"
                           // The record appears whole: a reader polling for it never
                           // sees it half written.
                           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/call-$n.args.tmp\"\n"
                           "mv \"$d/call-$n.args.tmp\" \"$d/call-$n.args\"\n"
                           "cat > \"$d/call-$n.stdin\"\n"
                           "if [ -f \"$d/hold-$n\" ]; then\n"
                           "  echo $$ > \"$d/pid-$n.tmp\"\n"
                           "  mv \"$d/pid-$n.tmp\" \"$d/pid-$n\"\n"
                           "  while [ ! -f \"$d/release-$n\" ]; do sleep 0.05; done\n"
                           "fi\n"
                           "if [ -f \"$d/answer-$n\" ]; then\n"
                           "  cat \"$d/answer-$n.out\"\n"
                           "  exit $(cat \"$d/answer-$n\")\n"
                           "fi\n"
                           "exit 0\n";
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  saved_path_ = path ? path : "";
  // Changes the environment of the whole test process, so programs it starts from now on by a PATH
  // lookup find the fake.
  setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
}

FakeProgram::~FakeProgram() {
  setenv("PATH", saved_path_.c_str(), 1);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void FakeProgram::Answer(int exit_status, const std::string& stdout_text) {
  const std::string n = std::to_string(++answers_);
  // The output is written before the status file, because the script tests only for the status
  // file and then prints the output.
  std::ofstream(dir_ / ("answer-" + n + ".out"), std::ios::binary) << stdout_text;
  std::ofstream(dir_ / ("answer-" + n)) << exit_status << "\n";
}

int FakeProgram::Hold() {
  // answers_ is not advanced, so the next Answer goes to this same run: after one Answer, Hold
  // returns 2 and the following Answer writes answer-2.
  const int run = answers_ + 1;
  std::ofstream(dir_ / ("hold-" + std::to_string(run))) << "\n";
  return run;
}

pid_t FakeProgram::HeldPid(int run) const {
  const std::filesystem::path file = dir_ / ("pid-" + std::to_string(run));
  // The script renames the pid file into place, so once it exists it holds the whole number.
  if (!std::filesystem::exists(file)) return 0;
  return static_cast<pid_t>(std::stol(ReadAll(file)));
}

void FakeProgram::Release(int run) {
  // The waiting script looks for this file every 0.05 s.
  std::ofstream(dir_ / ("release-" + std::to_string(run))) << "\n";
}

std::vector<FakeProgram::Call> FakeProgram::Calls() const {
  std::vector<Call> calls;
  for (int n = 1;; ++n) {
    // Runs are numbered without gaps, so the first missing record ends the list. The record
    // appears before the script reads its input, so the input of a run still going may be
    // incomplete.
    const std::filesystem::path args = dir_ / ("call-" + std::to_string(n) + ".args");
    if (!std::filesystem::exists(args)) break;
    Call call;
    std::string raw = ReadAll(args);
    // Each argument ends in a NUL, which no argument can contain, so spaces, newlines and empty
    // arguments survive. The 7 bytes of "-l", NUL, "x y", NUL give ends at 2 and 6, then start = 7
    // stops the loop.
    for (size_t start = 0; start < raw.size();) {
      size_t end = raw.find('\0', start);
      call.args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    call.input = ReadAll(dir_ / ("call-" + std::to_string(n) + ".stdin"));
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace korvalune::test
