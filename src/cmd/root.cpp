/*
 * Turns the command line into one action and its exit status. Main keeps a SignalWatcher alive
 * around the whole run and calls RunCommandLine under the crash guard; a lone --version and an
 * empty command line are handled before any parser exists, and the rest goes through CLI11.
 * Subcommand callbacks run inside the parse, and those that report a failure leave the error in a
 * shared variable that becomes the status afterwards. Developer commands other than hardware mode
 * hand their signals to EndDeveloperCommand, which runs the registered clean-ups and ends the
 * process without returning here.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "base/blocking_pool.h"
#include "base/format.h"
#include "base/sync.h"
#include "cmd/dev_common.h"
#include "cmd/dev_run.h"
#include "cmd/dev_setup.h"
#include "cmd/dev_test.h"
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

// How long a developer command's clean-up may take once a signal ended it: a Codex child gets
// its 3 s to end after its input closes, then it is killed.
constexpr auto kDeveloperShutdownLimit = std::chrono::milliseconds(3500);

// A signal ends a developer command: what it registered is closed (for up to the limit), then
// the process exits with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM).
[[noreturn]] void EndDeveloperCommand(int sig) {
  // Shared with the worker, so the event stays valid for a clean-up that finishes after the wait
  // below has given up.
  auto done = std::make_shared<base::OneShotEvent>();
  // Not joined: a clean-up that hangs past the limit ends with the process.
  base::DetachedPool().Post(
      [done] {
        RunSignalCleanups();
        done->Set();
      },
      "signal-cleanup");
  // Returns as soon as the clean-ups are done or after 3.5 s; the exit follows either way, so the
  // result is not looked at.
  done->WaitFor(kDeveloperShutdownLimit);
  Exit(128 + sig);
}

// run, setup, test, test keys and test notify.
void AddDeveloperCommands(CLI::App& root, base::Error& action_err, SignalWatcher& signals) {
  struct Flags {
    bool cli = false;
    std::string run_agent;
    TestOptions test;
    TestKeysOptions keys;
    TestNotifyOptions notify;
  };
  // Shared with the callbacks, because the parse that fills these fields starts only after this
  // function has returned; a plain local would be gone by then.
  auto f = std::make_shared<Flags>();

  CLI::App* run = root.add_subcommand("run", "启动 AI 鼠标服务（支持硬件模式和命令行模式）");
  run->footer(
      "启动 AI 鼠标服务，支持两种触发模式：\n\n"
      "硬件模式（默认）:\n  连接 Zudazuv IZO 0601 鼠标，通过物理按键触发操作\n\n"
      "命令行模式 (--cli):\n  通过键盘输入模拟按键操作，无需鼠标硬件\n  "
      "适用于开发调试和功能验证\n\n"
      "两种模式的后续流程完全一致：\n  触发 → 分发消息给智能体 → 接收回复 → 弹窗通知/交互\n\n"
      "Examples:\n"
      "  korvalune run             # 硬件模式，等待鼠标按键\n"
      "  korvalune run --cli       # 命令行模式，键盘输入触发\n"
      "  korvalune run --cli -a codex   # 命令行模式，指定 Codex");
  run->add_flag("--cli", f->cli, "命令行模式（无需鼠标硬件）");
  run->add_option("-a,--agent", f->run_agent, "目标智能体名称");
  run->callback([f, &action_err, &signals] {
    // Set before the command runs: a signal kept from earlier is handed over inside this call and
    // ends the process at once. Hardware mode gets the watcher itself instead.
    if (f->cli) signals.SetHandler(EndDeveloperCommand);
    action_err = f->cli ? RunCLIMode(f->run_agent) : RunHardwareMode(signals);
  });

  root.add_subcommand("setup", "设置智能体和云端语音识别")->callback([&action_err, &signals] {
    signals.SetHandler(EndDeveloperCommand);
    action_err = RunSetup();
  });

  CLI::App* test =
      root.add_subcommand("test", "模拟语音交互，测试与智能体的完整通信链路（含会话管理）");
  test->footer(
      "Examples:\n"
      "  korvalune test                              # 单次发送 \"你好\"\n"
      "  korvalune test -m \"帮我写代码\"              # 单次发送指定消息\n"
      "  korvalune test -i                           # 交互模式，模拟多轮对话\n"
      "  korvalune test -m \"新任务 帮我重构代码\"     # 触发新会话\n"
      "  korvalune test keys                         # 测试所有按键交互\n"
      "  korvalune test keys --ai-click              # 仅测试 AI 键单击（截屏）\n"
      "  korvalune test keys --ai-long               # 仅测试 AI 键长按（语音）\n"
      "  korvalune test keys --b-click               # 仅测试 B 键单击（确认）\n"
      "  korvalune test keys --b-long                # 仅测试 B 键长按（取消弹窗）\n"
      "  korvalune test notify                       # 测试 Toast 通知\n"
      "  korvalune test notify --card                # 测试悬浮卡片（含展开）\n"
      "  korvalune test notify --all                 # 测试所有");
  // default_str changes only what the help shows. Without -m the message stays what TestOptions
  // initialises it to, so that initial value and this text have to be kept in step; the same goes
  // for the interval of notify.
  test->add_option("-m,--message", f->test.message, "要发送的消息")->default_str("你好");
  test->add_option("-a,--agent", f->test.agent, "目标智能体名称");
  test->add_flag("-i,--interactive", f->test.interactive, "交互模式，模拟多轮对话");
  test->require_subcommand(0, 1);
  test->callback([f, test, &action_err, &signals] {
    if (!test->get_subcommands().empty()) return;  // keys or notify ran
    signals.SetHandler(EndDeveloperCommand);
    action_err = RunTest(f->test);
  });

  CLI::App* keys = test->add_subcommand("keys", "模拟按键交互测试");
  keys->add_flag("--ai-click", f->keys.ai_click, "仅测试 AI 键单击（截屏）");
  keys->add_flag("--ai-long", f->keys.ai_long, "仅测试 AI 键长按（语音）");
  keys->add_flag("--b-click", f->keys.b_click, "仅测试 B 键单击（确认）");
  keys->add_flag("--b-long", f->keys.b_long, "仅测试 B 键长按（取消弹窗）");
  keys->callback([f, &signals] {
    signals.SetHandler(EndDeveloperCommand);
    RunTestKeys(f->keys);
  });

  CLI::App* notify = test->add_subcommand("notify", "测试所有通知类型");
  notify->add_option("-t,--interval", f->notify.interval_s, "每条通知的间隔秒数")->default_str("2");
  notify->add_flag("--card", f->notify.card, "仅测试悬浮卡片");
  notify->add_flag("--toast", f->notify.toast, "仅测试语音复制兜底 toast（含剪贴板写入）");
  notify->add_flag("--all", f->notify.all, "测试所有通知类型");
  notify->callback([f, &signals] {
    signals.SetHandler(EndDeveloperCommand);
    RunTestNotify(f->notify);
  });
}

int RunCommandLine(int argc, char** argv, SignalWatcher& signals) {
  // Only the exact two-word call takes this way; with further arguments the parser decides, so
  // --version followed by a stray word is an error and prints no version.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", RootVersionText().c_str());
    return 0;
  }
  if (argc == 1) {
    // Without arguments the program starts the service, like the start command, but only the
    // environment can make it embedded.
    const bool embedded = EnvBool(kEmbeddedEnv);
    if (!embedded) {
      if (auto home = config::ConfigHome()) CaptureGUIStderr(*home);
    }
    // A failed start has said why on the terminal it came from already, before its dialog;
    // standard error is the capture file by now.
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
  // A bad argument prints its error line and then the usage.
  root.failure_message(CLI::FailureMessage::help);
  // CLI11 callbacks return nothing, so the outcome of a command travels out of the parse through
  // this variable; it stays empty when no failure is reported.
  base::Error action_err;

  bool embedded_flag = false;
  CLI::App* start = root.add_subcommand("start", "Start the Korvalune tray service");
  start->add_flag("--embedded", embedded_flag,
                  "Run Korvalune as an embedded runtime without the standalone tray");
  start->callback([&] {
    // Either source is enough; leaving out the flag does not switch off what the environment asks
    // for.
    const bool embedded = embedded_flag || EnvBool(kEmbeddedEnv);
    if (!embedded) {
      if (auto home = config::ConfigHome()) CaptureGUIStderr(*home);
    }
    action_err = RunStartWithOptions(embedded, signals);
  });
  AddDeveloperCommands(root, action_err, signals);

  try {
    root.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Success, which CLI11 throws for --help, derives from ParseError, so this handler must stand
    // first; exit() prints the help and gives 0.
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // The code CLI11 returns for the particular error is dropped; a parse failure ends with 1
    // whatever its kind.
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
  // Declared outside the flow: the start sequence and the callbacks hold it by reference, and its
  // destructor joins the watcher thread only after the flow has ended.
  SignalWatcher signals;
  return RunMainFlow([&] { return RunCommandLine(argc, argv, signals); });
}

void Exit(int status) {
  // std::_Exit need not write out buffered output, so text still held by stdio could be lost
  // without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace korvalune::cmd
