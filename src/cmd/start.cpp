#include "cmd/start.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/bridge.h"
#include "agent/companion_diagnostics.h"
#include "agent/companion_launcher.h"
#include "agentcatalog/catalog.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/composition.h"
#include "cmd/log_file.h"
#include "cmd/pid_file.h"
#include "cmd/root.h"
#include "cmd/runtime_control.h"
#include "cmd/signals.h"
#include "config/paths.h"
#include "core/app/login_item.h"
#include "core/keys/system_actions.h"
#include "core/trace/quality_ledger.h"
#include "device/diagnostics.h"
#include "log/plain.h"
#include "notification/cards.h"
#include "notification/feedback_export.h"
#include "notification/toast.h"
#include "platform/system_desktop.h"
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

// Opening the workspace when none is on this computer: what the user is told, without the
// paths that were looked at or the system's error numbers.
base::Error WorkspaceNotInstalledError() {
  return base::Error("这台电脑上没有安装 " + product::AppName() + " 工作台");
}

// The configured locale, or the product default when none is set.
std::string CardLocale(const core::App& app) {
  std::string locale = app.GetConfig().ui.locale;
  return locale.empty() ? std::string(product::DefaultLocale()) : locale;
}

}  // namespace

notification::CardOption AgentSwitchSuccessCardOption(std::string_view locale,
                                                      std::string_view agent) {
  const std::string name = agentcatalog::DisplayName(agent);
  return notification::SimpleCard(
      product::Copy(locale).agent_switched_title,
      (product::IsEnglishLocale(locale) ? "Switched to " : "已切换到 ") + name,
      notification::kCardSuccess, 3);
}

notification::CardOption SpeechSettingsNotSavedCardOption(std::string_view locale,
                                                          const base::Error& err) {
  const bool en = product::IsEnglishLocale(locale);
  return notification::SimpleCard(
      en ? "Speech settings not saved" : "语音设置未保存",
      (en ? "The new settings are in use but could not be saved, so they last only "
            "until you quit: "
          : "新设置已生效，但保存失败，退出后不再保留：") +
          err.Message(),
      notification::kCardError, 5);
}

systray::TrayState InitialTrayState(core::App& app, const config::Config& fresh) {
  systray::TrayState s;
  s.default_agent = app.GetDefaultAgent();
  s.agents = app.GetRegisteredAgents();
  s.agent_status = app.GetAgentStatus();
  s.hidden_agents = fresh.agents.hidden_agents;
  s.distribution = fresh.distribution;
  s.task_slots = app.GetTaskSlots();
  s.active_task_slot_id = app.GetActiveTaskSlotID();
  s.connected = app.IsPhysicalMouseConnected();
  // Readiness stays empty (shown as disconnected) until the device session reports a word.
  s.auto_start = core::IsAutoStartEnabled();
  s.version = std::string(product::Version());
  s.locale = fresh.ui.locale;
  return s;
}

TrayCallbacks NewTrayCallbacks(core::App& app, std::function<void()> quit, TrayServices services) {
  if (!services.cards) services.cards = &core::DefaultCardService();
  if (!services.export_recent_log) services.export_recent_log = notification::ExportRecentLog;
  if (!services.open_companion) services.open_companion = agent::OpenBundledMavlinWorkspace;
  if (!services.companion_found) {
    services.companion_found = [] {
      return agent::ExplicitMavlinBridgeConfigured() ||
             agent::BundledMavlinExecutable().has_value() ||
             agent::FindMavlinEndpoint().has_value();
    };
  }
  if (!services.stop_companion) {
    services.stop_companion = [] { static_cast<void>(agent::StopBundledMavlinWorkspace()); };
  }
  if (!services.edition) services.edition = [] { return EditionHook()(); };
  if (!services.show_settings_dialog)
    services.show_settings_dialog = notification::ShowSettingsDialog;
  if (!services.dialogs) services.dialogs = &notification::ProgramDialogs();

  TrayCallbacks c;
  c.on_switch_agent = [&app, services](const std::string& name) {
    if (app.TrySwitchAgent(name)) {
      services.cards->ShowAsync(AgentSwitchSuccessCardOption(CardLocale(app), name));
      return;
    }
    // The runtime showed why; the menu's mark goes back to the agent still in use.
    systray::UpdateTrayAgent(app.GetDefaultAgent());
  };
  c.on_new_task_slot = [&app, services] {
    const product::CopySet copy = app.Copy();
    if (base::Error err = app.NewTaskSlot()) {
      log::Printf("新建任务失败: %v", err);
      services.cards->ShowAsync(notification::SimpleCard(
          copy.new_task_failed_title, copy.new_task_failed_body, notification::kCardError, 3));
      return;
    }
    services.cards->ShowAsync(notification::SimpleCard(
        copy.new_task_created_title, copy.new_task_created_body, notification::kCardSuccess, 2));
  };
  c.on_switch_task_slot = [&app, services](const std::string& id) {
    if (!app.SwitchTaskSlot(id)) return;  // the runtime showed its own card
    const product::CopySet copy = app.Copy();
    services.cards->ShowAsync(notification::SimpleCard(
        copy.task_switched_title, copy.task_switched_body, notification::kCardSuccess, 2));
  };
  c.on_archive_task_slot = [&app, services](const std::string& id) {
    if (!app.ArchiveTaskSlot(id)) return;
    const product::CopySet copy = app.Copy();
    services.cards->ShowAsync(notification::SimpleCard(copy.task_ended_title, copy.task_ended_body,
                                                       notification::kCardNeutral, 2));
  };
  c.on_settings = [&app, services] {
    const config::Config cfg = app.GetConfig();
    const notification::STTSettings current{cfg.stt.provider, cfg.stt.endpoint, cfg.stt.api_key,
                                            cfg.stt.model, cfg.ui.locale};
    std::optional<notification::STTSettings> chosen;
    {
      // Counted as running only while it is on screen: a quit waits for the dialog to close,
      // not for the settings to be applied.
      notification::DialogGroup::Entry dialog(*services.dialogs);
      chosen =
          services.show_settings_dialog(dialog.context(), current, cfg.distribution == "domestic");
    }
    if (!chosen) return;
    if (base::Error err = app.UpdateSTTConfig(chosen->provider, chosen->endpoint, chosen->api_key,
                                              chosen->model)) {
      log::Printf("STT 配置保存失败: provider=%s: %v", chosen->provider, err);
      services.cards->ShowAsync(SpeechSettingsNotSavedCardOption(CardLocale(app), err));
      return;
    }
    log::Printf("STT 配置已更新: provider=%s", chosen->provider);
  };
  c.on_auto_start = [&app, services](bool enabled) {
    if (base::Error err = core::SetAutoStart(enabled)) {
      log::Printf("设置开机自启失败: %v", err);
      const product::CopySet copy = app.Copy();
      services.cards->ShowAsync(notification::SimpleCard(copy.start_at_login_failed_title,
                                                         copy.start_at_login_failed_body,
                                                         notification::kCardError, 3));
    } else {
      log::Printf("开机自启: %s", enabled ? "已开启" : "已关闭");
    }
    // The state in force, so the menu's mark follows the file even after a failure.
    return core::IsAutoStartEnabled();
  };
  c.auto_start_enabled = [] { return core::IsAutoStartEnabled(); };
  c.on_feedback = [&app, services] {
    const std::string reason = "用户导出反馈日志";
    device::DumpDiagnostics(reason);
    if (services.edition() == product::kEditionManaged) {
      agent::DumpMavlinCompanionDiagnostics(reason);
    }
    const product::CopySet copy = app.Copy();
    base::Result<std::string> path = services.export_recent_log();
    if (!path) {
      log::Printf("导出反馈日志失败: %v", path.error());
      services.cards->ShowAsync(notification::SimpleCard(
          copy.feedback_failed_title,
          product::FillText(copy.feedback_failed_body, path.error().Message()),
          notification::kCardError, 4));
      return;
    }
    log::Printf("反馈日志已导出: %s", *path);
    services.cards->ShowAsync(notification::SimpleCard(
        copy.feedback_saved_title, product::FillText(copy.feedback_saved_body, *path),
        notification::kCardSuccess, 5));
  };
  // With no workspace to open, a click on the status item opens the menu instead of an error;
  // the menu's Open item still says why nothing opens.
  if (!services.companion_found()) {
    log::Print("未找到 Mavlin 工作台，点击状态栏图标打开菜单");
    c.click_opens_companion = false;
  }
  c.on_open_mavlin = [services] {
    base::Error err = services.open_companion();
    if (!err) {
      log::Print("已请求打开 Mavlin 工作台");
      return;
    }
    log::Printf("打开 Mavlin 工作台失败: %v", err);
    // Not installed: the card says so in plain words; the paths looked at stay in the log.
    if (!services.companion_found()) err = WorkspaceNotInstalledError();
    services.cards->ShowAsync(notification::SimpleCard(std::string(core::kMavlinOpenFailedTitle),
                                                       err.Message(), notification::kCardError, 4));
  };
  c.on_quit = [&app, quit = std::move(quit), services] {
    log::Print("用户点击托盘退出");
    // An open dialog's answer would go nowhere: it closes before anything else goes down.
    services.dialogs->End();
    app.BeginShutdown();
    app.Shutdown();
    services.stop_companion();
    quit();
  };
  return c;
}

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
    base::Error err("已有实例在运行");
    if (embedded) {
      log::Printf("启动错误: %s", err.Message());
    } else {
      ShowStartupError(copy.startup_already_running_message);
    }
    return err;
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
    base::Error err = base::Error::Wrap(base::Sprintf("写入 PID 文件失败: %v", pid_file.error()),
                                        {pid_file.error()});
    if (embedded) {
      log::Printf("启动错误: %s", err.Message());
    } else {
      ShowStartupError(copy.startup_failed_message);
    }
    return err;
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
  systray::StartTray(InitialTrayState(*app, fresh),
                     NewTrayCallbacks(*app, [&quit] { quit.Close(); }));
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
