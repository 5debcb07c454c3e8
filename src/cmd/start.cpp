#include "cmd/start.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/companion_launcher.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/log_file.h"
#include "cmd/pid_file.h"
#include "cmd/runtime_control.h"
#include "cmd/signals.h"
#include "config/paths.h"
#include "core/quality_ledger.h"
#include "log/plain.h"
#include "notification/cards.h"
#include "notification/toast.h"
#include "product/copy.h"
#include "product/identity.h"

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

base::Hook<std::function<void()>(core::App&, std::function<void()>)>& StartManagedControlHook() {
  static base::Hook<std::function<void()>(core::App&, std::function<void()>)> hook(
      [](core::App& app, std::function<void()> managed_quit) {
        return StartManagedControl(app, std::move(managed_quit));
      });
  return hook;
}

base::Hook<base::Error(RunContext&)>& EmbeddedRuntimeHook() {
  static base::Hook<base::Error(RunContext&)> hook(RunEmbeddedRuntime);
  return hook;
}

base::Hook<void(RunContext&, const TrayCallbacks&)>& StartTrayHook() {
  static base::Hook<void(RunContext&, const TrayCallbacks&)> hook(
      [](RunContext& run, const TrayCallbacks&) {
        if (!notification::UIEnabled()) return;
        run.quit.Wait();
      });
  return hook;
}

base::Hook<std::string()>& EditionHook() {
  static base::Hook<std::string()> hook([] { return product::CurrentProduct(); });
  return hook;
}

std::string StartupDialogScript(std::string_view title, std::string_view message) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  return "display dialog \"" + escape(message) + "\" with title \"" + escape(title) +
         "\" buttons {\"好\"} default button \"好\" with icon caution";
}

base::Hook<base::Error(const std::string&, const std::string&)>& StartupDialogHook() {
  static base::Hook<base::Error(const std::string&, const std::string&)> hook(
      [](const std::string& title, const std::string& message) -> base::Error {
        base::ProcessOptions o;
        o.argv = {"osascript", "-e", StartupDialogScript(title, message)};
        auto proc = base::Process::Start(std::move(o));
        if (!proc) return proc.error();
        auto status = (*proc)->Wait(base::Context::Background());
        if (!status) return status.error();
        if (!status->Success()) return base::Error(status->String());
        return {};
      });
  return hook;
}

base::Hook<void(core::AppOptions&)>& AppOptionsHook() {
  static base::Hook<void(core::AppOptions&)> hook([](core::AppOptions&) {});
  return hook;
}

void ShowStartupError(const std::string& message) {
  log::Printf("启动错误: %s", message);
  std::fprintf(stderr, "%s 启动错误:\n%s\n", product::AppName().c_str(), message.c_str());
  std::fflush(stderr);
  if (base::Error err = StartupDialogHook()(product::AppName(), message)) {
    log::Printf("启动错误对话框显示失败: %v", err);
    notification::Toast(product::AppName(), message);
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

// Runs the ledger stop as the last step of every way out once the ledger has started.
struct LedgerStop {
  ~LedgerStop() { StopQualityLedgerHook()(); }
};

}  // namespace

base::Error RunStartWithOptions(bool embedded, SignalWatcher& signals) {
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
    if (!embedded) ShowStartupError(copy.startup_already_running_message);
    return base::Error("已有实例在运行");
  }
  // 5. The pid file; without a home directory nothing is written to the working folder.
  auto pid_file = pid_path ? PidFile::Write(*pid_path)
                           : base::Result<std::shared_ptr<PidFile>>(std::unexpected(
                                 base::Error("no home directory for korvalune.pid")));
  if (!pid_file) {
    log::Printf("写入 PID 文件失败: %v", pid_file.error());
    if (!embedded) ShowStartupError(copy.startup_failed_message);
    return base::Error::Wrap(base::Sprintf("写入 PID 文件失败: %v", pid_file.error()),
                             {pid_file.error()});
  }

  // 6. The quality ledger; stopped last on every way out from here.
  StartQualityLedgerHook()(product::Version());
  LedgerStop ledger_stop;

  // 7. The quit signal; signals from now on (and one that came earlier) close it.
  QuitSignal quit;
  std::atomic<int> signal_received{0};
  std::function<void()> control_stop;
  std::shared_ptr<core::App> app;
  std::weak_ptr<core::App> weak_app;

  // 8. The App with the configuration hook.
  core::AppOptions options;
  options.embedded = embedded;
  options.remove_pid_file = [pid = *pid_file] { pid->Remove(); };
  options.configure = [&](core::App& a) {
    if (embedded || EditionHook()() != product::kEditionManaged) return;
    auto managed_quit = [&a, &quit] {
      log::Print("收到 Mavlin 受控退出请求（quit/relaunch），准备退出当前 Host");
      a.BeginShutdown();
      a.Shutdown();
      agent::StopBundledMavlinWorkspaceAndWait(std::chrono::seconds(5));
      quit.Close();
    };
    control_stop = StartManagedControlHook()(a, managed_quit);
  };
  AppOptionsHook()(options);
  app = core::App::NewAppWithOptions(std::move(options));

  // 9. The configuration again, for the tray's initial state.
  const config::Config fresh = config::Load();
  // 10. Permission preparation.
  if (embedded) {
    log::Print("embedded 模式已启用：跳过独立托盘和 Korvalune 权限引导");
  } else if (EditionHook()() == product::kEditionManaged) {
    log::Print(
        "Mavlin 标准包不主动弹出 macOS 权限请求；权限缺失只记录状态，由 Mavlin 页面说明弹窗承接");
  } else {
    app->SetTextInputPermissionGuideFunc([] {});
    app->SetScreenRecordingPermissionGuideFunc([] {});
  }
  // 11. The workers.
  app->Start();

  RunContext run{*app, quit, [&] { return signal_received.load(); }};
  if (embedded) {
    // 12. Signals close the quit signal; the embedded runtime shuts the App down.
    signals.SetHandler([&](int sig) {
      signal_received.store(sig);
      quit.Close();
    });
    base::Error err = EmbeddedRuntimeHook()(run);
    // A failed embedded start still takes the App down.
    app->Shutdown();
    signals.SetHandler(nullptr);
    return err;
  }

  // 13. The status-bar loop, with the signal watcher quitting it.
  signals.SetHandler([&](int sig) {
    signal_received.store(sig);
    log::Printf("收到系统信号: %s", SignalName(sig));
    app->BeginShutdown();
    app->Shutdown();
    quit.Close();
  });
  log::Print("启动系统托盘...");
  TrayCallbacks callbacks;
  callbacks.on_quit = [&] {
    log::Print("用户点击托盘退出");
    app->BeginShutdown();
    app->Shutdown();
    quit.Close();
  };
  callbacks.on_auto_start = [](bool) { return false; };
  (void)fresh;
  StartTrayHook()(run, callbacks);
  if (quit.Closed()) {
    log::Print("用户退出");
  } else {
    log::Print("系统托盘意外退出，进程保持运行");
    quit.Wait();
  }
  app->Shutdown();
  signals.SetHandler(nullptr);
  if (control_stop) control_stop();
  return {};
}

}  // namespace korvalune::cmd
