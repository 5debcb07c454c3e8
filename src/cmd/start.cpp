#include "cmd/start.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/companion_launcher.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/composition.h"
#include "cmd/log_file.h"
#include "cmd/pid_file.h"
#include "cmd/root.h"
#include "cmd/runtime_control.h"
#include "cmd/signals.h"
#include "config/paths.h"
#include "core/app/tray_actions.h"
#include "core/trace/quality_ledger.h"
#include "log/plain.h"
#include "notification/cards.h"
#include "notification/toast.h"
#include "platform/system_desktop.h"
#include "product/copy.h"
#include "product/identity.h"
#include "systray/tray.h"

namespace korvalune::cmd {

void QuitSignal::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

bool QuitSignal::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

void QuitSignal::Wait() const {
  base::MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return closed_; });
}

base::Hook<void(std::string_view)>& StartQualityLedgerHook() {
  static base::Hook<void(std::string_view)> hook(
      [](std::string_view version) { core::StartQualityLedger(version); });
  return hook;
}

base::Hook<void()>& StopQualityLedgerHook() {
  static base::Hook<void()> hook([] { core::StopQualityLedger(); });
  return hook;
}

base::Hook<std::string()>& EditionHook() {
  static base::Hook<std::string()> hook([] { return product::CurrentProduct(); });
  return hook;
}

std::vector<std::string> StartupDialogArgv(std::string_view title, std::string_view message) {
  // Without markup the text is shown as it stands: quotes, backslashes and angle brackets too.
  return {"zenity", "--error", "--no-markup", "--title=" + std::string(title),
          "--text=" + std::string(message)};
}

base::Hook<base::Error(const base::Context&, const std::string&, const std::string&)>&
StartupDialogHook() {
  static base::Hook<base::Error(const base::Context&, const std::string&, const std::string&)> hook(
      [](const base::Context& ctx, const std::string& title,
         const std::string& message) -> base::Error {
        if (platform::SystemDesktopKind() != "x11") return base::Error("没有可用的 X11 显示");
        if (base::Error err = ctx.Err()) return err;
        base::ProcessOptions o;
        o.argv = StartupDialogArgv(title, message);
        auto proc = base::Process::Start(std::move(o));
        if (!proc) return proc.error();
        // An ended ctx leaves the wait; dropping the process then kills and reaps the dialog.
        auto status = (*proc)->Wait(ctx);
        if (!status) return status.error();
        // 1 is the dialog closed without its button: shown all the same.
        if (status->signal != 0 || (status->code != 0 && status->code != 1)) {
          return base::Error(status->String());
        }
        return {};
      });
  return hook;
}

base::Hook<void(core::AppOptions&)>& AppOptionsHook() {
  static base::Hook<void(core::AppOptions&)> hook([](core::AppOptions&) {});
  return hook;
}

void ShowStartupError(const std::string& message, notification::DialogGroup& dialogs) {
  log::Printf("启动错误: %s", message);
  std::fprintf(stderr, "%s 启动错误:\n%s\n", product::AppName().c_str(), message.c_str());
  std::fflush(stderr);
  base::Error err;
  {
    notification::DialogGroup::Entry dialog(dialogs);
    err = StartupDialogHook()(dialog.context(), product::AppName(), message);
    // The program is quitting: the dialog was closed on purpose, nothing more to show.
    if (dialog.context().Done()) return;
  }
  if (err) {
    log::Printf("启动错误对话框显示失败: %v", err);
    notification::Toast(product::AppName(), message);
    // The process ends next: the notification is sent before it does.
    notification::WaitToastsSent(std::chrono::seconds(1));
  }
}

bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string t(base::TrimSpace(v));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

namespace {

// Runs the ledger stop as the last step of every way out once the ledger has started, unless
// the status-bar ending took it over.
struct LedgerStop {
  bool armed = true;
  ~LedgerStop() {
    if (armed) StopQualityLedgerHook()();
  }
};

// A start that cannot go on says why: in the log, and unless embedded at once on the terminal
// it was started from (the error's own text, which the caller does not repeat there) and then
// in the start-up dialog, which waits for the user. Returns err.
base::Error FailStart(base::Error err, bool embedded, const std::string& dialog_message) {
  if (embedded) {
    log::Printf("启动错误: %s", err.Message());
  } else {
    WriteToStartTerminal(err.Message() + "\n");
    ShowStartupError(dialog_message);
  }
  return err;
}

}  // namespace

namespace {

// What a signal that comes before the App exists has to undo: the pid file this process wrote
// and the ledger. The start sequence fills it in under the lock, so a signal sees either the
// state before a step or after it.
struct EarlyExit {
  base::Mutex mu;
  std::shared_ptr<PidFile> pid_file KORVALUNE_GUARDED_BY(mu);
  bool ledger_started KORVALUNE_GUARDED_BY(mu) = false;
};

// Ends the process on a signal before the App exists: status 0, as a signal later would.
[[noreturn]] void EndStartEarly(EarlyExit& early, int sig) {
  base::MutexLock lock(early.mu);  // held until the process ends
  log::Printf("收到系统信号: %s", SignalName(sig));
  log::Print("启动未完成，退出");
  // The start-up error dialog, if one is showing, goes with the process.
  notification::ProgramDialogs().End();
  if (early.pid_file) early.pid_file->Remove();
  if (early.ledger_started) StopQualityLedgerHook()();
  Exit(0);
}

}  // namespace

base::Error RunStartWithOptions(bool embedded, SignalWatcher& signals) {
  // Until the App is being built a signal ends the start at once; from then on it is kept
  // until the App can be shut down.
  static EarlyExit* const early = new EarlyExit;  // lives until the process ends
  signals.SetHandler([](int sig) { EndStartEarly(*early, sig); });
  // 1. The log file (no home directory: the logger stays on standard error).
  const auto home = config::ConfigHome();
  if (home) SetupLogFile(*home);
  // 2. The user-interface gate.
  notification::SetUIEnabled(!embedded);
  // 3. The texts of the start-up error.
  const product::CopySet copy = product::Copy(product::DefaultLocale());

  // 4. One instance at a time.
  const auto pid_path = home ? std::optional(*home / "korvalune.pid") : std::nullopt;
  if (pid_path && !CheckSingleInstance(*pid_path)) {
    log::Print("检测到已有实例在运行，退出");
    return FailStart(base::Error("已有实例在运行"), embedded, copy.startup_already_running_message);
  }
  // 5. The pid file; without a home directory nothing is written to the working folder.
  base::Result<std::shared_ptr<PidFile>> pid_file = std::unexpected(base::Error());
  {
    base::MutexLock lock(early->mu);
    pid_file = pid_path ? PidFile::Write(*pid_path)
                        : base::Result<std::shared_ptr<PidFile>>(std::unexpected(
                              base::Error("no home directory for korvalune.pid")));
    if (pid_file) early->pid_file = *pid_file;
  }
  if (!pid_file) {
    log::Printf("写入 PID 文件失败: %v", pid_file.error());
    return FailStart(base::Error::Wrap(base::Sprintf("写入 PID 文件失败: %v", pid_file.error()),
                                       {pid_file.error()}),
                     embedded, copy.startup_failed_message);
  }

  // 6. The quality ledger; stopped last on every way out from here.
  {
    // Marked first: a signal during the start stops it (the ledger takes both at once).
    base::MutexLock lock(early->mu);
    early->ledger_started = true;
  }
  StartQualityLedgerHook()(product::Version());
  LedgerStop ledger_stop;

  // 7. The quit signal; signals from now on (and one that came earlier) close it.
  QuitSignal quit;
  std::atomic<int> signal_received{0};
  std::shared_ptr<core::App> app;

  // The desktop the text layer types into: X11 when DISPLAY names a server that answers.
  log::Printf("桌面后端: %s", platform::SystemDesktopKind());

  // 8. The App with the configuration hook (the managed control API), and 10. the permission
  // preparation (the configuration's second load, step 9, only feeds the tray's state).
  CompositionOptions composition;
  composition.embedded = embedded;
  composition.remove_pid_file = [pid = *pid_file] { pid->Remove(); };
  composition.managed_quit = [&quit](core::App& a) {
    log::Print("收到 Mavlin 受控退出请求（quit/relaunch），准备退出当前 Host");
    notification::ProgramDialogs().End();
    a.BeginShutdown();
    a.Shutdown();
    agent::StopBundledMavlinWorkspaceAndWait(std::chrono::seconds(5));
    quit.Close();
    systray::Quit();
  };
  AppOptionsHook()(composition.app);
  // From here a signal waits for the handler set once the App runs.
  signals.SetHandler(nullptr);
  // The composition lives until the process ends (through _Exit, with no destructor): the
  // App's destructor would join a clean-up worker that an agent's hanging Close still holds
  // after Shutdown stopped waiting for it, and the card host serves the cards to the end.
  Composition* const process = Composition::Build(std::move(composition)).release();
  app = process->SharedApp();

  // 9. The configuration again, for the tray's initial state.
  const config::Config fresh = config::Load();
  // 11. The workers.
  app->Start();

  RunContext run{*app, quit, [&] { return signal_received.load(); }};
  if (embedded) {
    // 12. Signals close the quit signal; the embedded runtime shuts the App down.
    signals.SetHandler([&](int sig) {
      signal_received.store(sig);
      quit.Close();
    });
    base::Error err = RunEmbeddedRuntime(run);
    // A failed embedded start says why in the log before the App goes down.
    if (err) log::Printf("启动错误: %s", err.Message());
    app->Shutdown();
    signals.SetHandler(nullptr);
    return err;
  }

  // 13. The status-bar loop. What the start sequence still has to do once the loop ends is
  // the host's ending, because a quit ends the process inside the loop's terminate sequence.
  systray::SetProcessEnding([&] {
    // Every quit has ended the dialogs already; this covers a loop that ended by itself.
    notification::ProgramDialogs().End();
    app->Shutdown();
    process->StopControl();
    StopQualityLedgerHook()();
  });
  ledger_stop.armed = false;
  signals.SetHandler([&](int sig) {
    signal_received.store(sig);
    log::Printf("收到系统信号: %s", SignalName(sig));
    notification::ProgramDialogs().End();
    app->BeginShutdown();
    app->Shutdown();
    static_cast<void>(agent::StopBundledMavlinWorkspace());
    quit.Close();
    systray::Quit();
  });
  log::Print("启动系统托盘...");
  // A quit that came before the loop ran (a signal during construction, or the managed quit)
  // found no loop to end; the loop's first task ends it then.
  systray::ProcessHost().app().loop().Post([&quit] {
    if (quit.Closed()) systray::Quit();
  });
  // The tray's actions over the App; this start's edition and quit signal are what it adds.
  core::TrayServices tray_services;
  tray_services.edition = [] { return EditionHook()(); };
  systray::StartTray(core::InitialTrayState(*app, fresh),
                     core::NewTrayCallbacks(*app, [&quit] { quit.Close(); },
                                            std::move(tray_services)));
  if (quit.Closed()) {
    log::Print("用户退出");
  } else {
    log::Print("系统托盘意外退出，进程保持运行");
    quit.Wait();
  }
  systray::RunProcessEnding();
  signals.SetHandler(nullptr);
  return {};
}

}  // namespace korvalune::cmd
