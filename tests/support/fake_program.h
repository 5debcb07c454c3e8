// A recording stand-in for an outside program run by name: a small shell script put first on
// PATH for the life of the object. Each run records its arguments and standard input and
// answers with the scripted exit status and standard output of its turn.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvalune::test {

class FakeProgram {
 public:
  // Installs the fake `name` in a new temporary folder put first on PATH.
  explicit FakeProgram(const std::string& name);
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // The answer of the next unanswered run (runs without an answer exit 0 and print nothing).
  void Answer(int exit_status, const std::string& stdout_text);
  // The next unanswered run (its number is returned) waits, once started, until Release: a
  // dialog on screen that nobody has answered yet. Its answer is still given by Answer.
  int Hold();
  // The process id of held run `run` once it waits; 0 before.
  pid_t HeldPid(int run) const;
  void Release(int run);

  struct Call {
    std::vector<std::string> args;  // without the program name
    std::string input;              // what it read on standard input
  };
  std::vector<Call> Calls() const;

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
  int answers_ = 0;
};

}  // namespace korvalune::test
