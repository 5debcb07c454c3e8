#include "cmd/root.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string_view>

#include "base/format.h"
#include "cmd/log_file.h"
#include "cmd/signals.h"
#include "cmd/start.h"
#include "config/paths.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "product/identity.h"

namespace korvalune::cmd {

namespace {

constexpr const char* kEmbeddedEnv = "KORVALUNE_EMBEDDED";

int Fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

int RunCommandLine(int argc, char** argv, SignalWatcher& signals) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", RootVersionText().c_str());
    return 0;
  }
  if (argc == 1) {
    const bool embedded = EnvBool(kEmbeddedEnv);
    if (!embedded) {
      if (auto home = config::ConfigHome()) CaptureGUIStderr(*home);
    }
    if (base::Error err = RunStartWithOptions(embedded, signals)) return Fail(err);
    return 0;
  }

  CLI::App root("Bridge Korvalune AI Mouse voice input to desktop agents and the current cursor.",
                "korvalune");
  root.footer("Korvalune AI Mouse agent bridge");
  // The version is a plain flag read after parsing, so stray arguments fail the parse first.
  bool version_flag = false;
  root.add_flag("--version", version_flag, "Print the version");
  root.require_subcommand(0, 1);
  base::Error action_err;

  bool embedded_flag = false;
  CLI::App* start = root.add_subcommand("start", "Start the Korvalune tray service");
  start->add_flag("--embedded", embedded_flag,
                  "Run Korvalune as an embedded runtime without the standalone tray");
  start->callback([&] {
    const bool embedded = embedded_flag || EnvBool(kEmbeddedEnv);
    if (!embedded) {
      if (auto home = config::ConfigHome()) CaptureGUIStderr(*home);
    }
    action_err = RunStartWithOptions(embedded, signals);
  });
  auto not_built = [&](const char* name) {
    return [&action_err, name] {
      action_err = base::Error(base::Sprintf("%s: not available in this build", name));
    };
  };
  root.add_subcommand("run", "Run Korvalune in the foreground (developer)")
      ->callback(not_built("run"));
  root.add_subcommand("setup", "Associate installed agents (developer)")
      ->callback(not_built("setup"));
  CLI::App* test = root.add_subcommand("test", "Developer tests");
  test->add_subcommand("keys", "Print key events")->callback(not_built("test keys"));
  test->add_subcommand("notify", "Show a test card")->callback(not_built("test notify"));

  try {
    root.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    root.exit(e);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (version_flag) {
    std::printf("korvalune version %s distribution=%s\n", std::string(product::Version()).c_str(),
                product::CurrentDistribution().c_str());
    return 0;
  }
  if (root.get_subcommands().empty()) {
    std::printf("%s", root.help().c_str());
    return 0;
  }
  return action_err ? Fail(action_err) : 0;
}

}  // namespace

std::string RootVersionText() {
  return base::Sprintf("korvalune version %s distribution=%s", product::Version(),
                       product::CurrentDistribution());
}

int RunMainFlow(const std::function<int()>& flow) {
  try {
    return flow();
  } catch (...) {
    const std::string value = log::CurrentExceptionText();
    log::LogPanic("主进程", value);
    std::fprintf(stderr, "运行异常: %s\n", value.c_str());
    std::fflush(stderr);
    return 2;
  }
}

int Main(int argc, char** argv) {
  SignalWatcher signals;
  return RunMainFlow([&] { return RunCommandLine(argc, argv, signals); });
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace korvalune::cmd
