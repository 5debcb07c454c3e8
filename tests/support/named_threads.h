// This process's threads by name, as the kernel lists them (/proc/self/task/<tid>/comm): for
// tests that wait for a component's own thread to start or end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::test {

inline std::vector<pid_t> ThreadsNamed(std::string_view name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      found.push_back(static_cast<pid_t>(std::stoi(e.path().filename().string())));
    }
  }
  return found;
}

}  // namespace korvalune::test
