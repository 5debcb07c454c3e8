// The program with a start whose App construction waits at its first step: it creates
// "$HOME/constructing" and goes on once "$HOME/go" exists, so a test can signal it while the
// App is being built.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/root.h"
#include "cmd/signals.h"
#include "cmd/start.h"
#include "config/config.h"

int main(int argc, char** argv) {
  namespace cmd = korvalune::cmd;
  cmd::BlockTerminationSignals();
  auto keep = cmd::AppOptionsHook().Replace([](korvalune::core::AppOptions& options) {
    options.load_config = [] {
      const std::filesystem::path home = std::getenv("HOME");
      std::ofstream(home / "constructing").put('\n');
      for (int i = 0; i < 600 && !std::filesystem::exists(home / "go"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return korvalune::config::Load();
    };
  });
  cmd::Exit(cmd::Main(argc, argv));
}
