#include "core/app/tray_actions.h"

#include "agent/bridge.h"
#include "agent/companion_diagnostics.h"
#include "agent/companion_launcher.h"
#include "agentcatalog/catalog.h"
#include "core/app/login_item.h"
#include "core/keys/system_actions.h"
#include "device/diagnostics.h"
#include "log/plain.h"
#include "notification/cards.h"
#include "notification/feedback_export.h"
#include "product/copy.h"
#include "product/identity.h"

namespace korvalune::core {

namespace {

// Opening the workspace when none is on this computer: what the user is told, without the
// paths that were looked at or the system's error numbers.
base::Error WorkspaceNotInstalledError() {
  return base::Error("这台电脑上没有安装 " + product::AppName() + " 工作台");
}

// The configured locale, or the product default when none is set.
std::string CardLocale(const App& app) {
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

systray::TrayState InitialTrayState(App& app, const config::Config& fresh) {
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
  s.auto_start = IsAutoStartEnabled();
  s.version = std::string(product::Version());
  s.locale = fresh.ui.locale;
  return s;
}

systray::TrayCallbacks NewTrayCallbacks(App& app, std::function<void()> quit,
                                        TrayServices services) {
  if (!services.cards) services.cards = &DefaultCardService();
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
  if (!services.edition) services.edition = product::CurrentProduct;
  if (!services.show_settings_dialog)
    services.show_settings_dialog = notification::ShowSettingsDialog;
  if (!services.dialogs) services.dialogs = &notification::ProgramDialogs();

  systray::TrayCallbacks c;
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
    if (base::Error err = SetAutoStart(enabled)) {
      log::Printf("设置开机自启失败: %v", err);
      const product::CopySet copy = app.Copy();
      services.cards->ShowAsync(notification::SimpleCard(copy.start_at_login_failed_title,
                                                         copy.start_at_login_failed_body,
                                                         notification::kCardError, 3));
    } else {
      log::Printf("开机自启: %s", enabled ? "已开启" : "已关闭");
    }
    // The state in force, so the menu's mark follows the file even after a failure.
    return IsAutoStartEnabled();
  };
  c.auto_start_enabled = [] { return IsAutoStartEnabled(); };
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
    services.cards->ShowAsync(notification::SimpleCard(std::string(kMavlinOpenFailedTitle),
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

}  // namespace korvalune::core
