// The program with a start whose App construction waits at its first step: it creates
// "$HOME/constructing" and goes on once "$HOME/go" exists, so a test can signal it while the
// App is being built; with "$HOME/hang-close" it also has an agent whose Close never returns.
// With "$HOME/hold-ledger" the quality ledger's start (after the pid file, before the App)
// creates "$HOME/ledger" and goes on once "$HOME/go-ledger" exists; its stop creates
// "$HOME/ledger-stopped".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/root.h"
#include "cmd/signals.h"
#include "cmd/start.h"
#include "config/config.h"
#include "core/tasks/agent_setup.h"

// An agent whose Close never returns.
class HangingAgent final : public korvalune::agent::Agent {
 public:
  korvalune::base::Error Cancel() override { return {}; }
  korvalune::agent::ChatResult Chat(const korvalune::base::Context&, std::string_view) override {
    return {};
  }
  korvalune::base::Error Close() override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::string Name() const override { return "closer"; }
  korvalune::base::Error Warmup() override { return {}; }
};

int main(int argc, char** argv) {
  namespace cmd = korvalune::cmd;
  cmd::BlockTerminationSignals();
  auto hold_ledger = cmd::StartQualityLedgerHook().Replace([](std::string_view) {
    const std::filesystem::path home = std::getenv("HOME");
    if (!std::filesystem::exists(home / "hold-ledger")) return;
    std::ofstream(home / "ledger").put('\n');
    for (int i = 0; i < 600 && !std::filesystem::exists(home / "go-ledger"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto note_ledger_stop = cmd::StopQualityLedgerHook().Replace([] {
    const std::filesystem::path home = std::getenv("HOME");
    std::ofstream(home / "ledger-stopped").put('\n');
  });
  auto keep = cmd::AppOptionsHook().Replace([](korvalune::core::AppOptions& options) {
    options.load_config = [] {
      const std::filesystem::path home = std::getenv("HOME");
      std::ofstream(home / "constructing").put('\n');
      for (int i = 0; i < 600 && !std::filesystem::exists(home / "go"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      korvalune::config::Config cfg = korvalune::config::Load();
      if (std::filesystem::exists(home / "hang-close")) cfg.agents.associated = {"closer"};
      return cfg;
    };
    // With "$HOME/hang-close", the agent "closer" is found and its Close never returns.
    const std::filesystem::path home = std::getenv("HOME");
    if (!std::filesystem::exists(home / "hang-close")) return;
    options.agents.discover = [] {
      return std::vector<korvalune::core::AgentInfo>{{"closer", "cli", "/bin/true", "", ""}};
    };
    options.agents.create = [](const korvalune::core::AgentInfo&, const std::string&) {
      return std::make_shared<HangingAgent>();
    };
  });
  cmd::Exit(cmd::Main(argc, argv));
}
