/*
 * Serves the control API over a running App in two arrangements. Both obtain a token, fill a
 * handler record with AppControlHandlers, add the token and start a server. RunEmbeddedRuntime
 * then holds the main flow: it blocks on the quit signal, which a quit request or a system signal
 * closes, and shuts down the App and after it the server. StartManagedControl does not wait; it
 * passes the address and token to the companion and leaves the stopping to the procedure it
 * returns.
 */
#include "cmd/runtime_control.h"

#include <atomic>
#include <memory>
#include <utility>

#include "agent/companion_launcher.h"
#include "cmd/relaunch.h"
#include "cmd/signals.h"
#include "log/plain.h"
#include "log/vlog.h"
#include "permission/permission.h"
#include "product/identity.h"

namespace korvalune::cmd {

// The handlers that reach the App hold it by reference, so it must outlive the record and a server
// built from it. The token stays unset here; both callers fill it in before they move the record
// into a server.
ControlHandlers AppControlHandlers(core::App& app, std::function<void()> quit) {
  ControlHandlers h;
  h.status = [&app] { return app.GetRuntimeStatus(product::Version()); };
  h.quit = std::move(quit);
  h.begin_shutdown = [&app] { app.BeginShutdown(); };
  h.cloud_device_id = [&app] { return app.RuntimeCloudDeviceID(); };
  h.mouse_config = [&app] { return app.RuntimeMouseConfig(app.Clock().WallNow()); };
  h.update_mouse_config = [&app](const config::MouseControlUpdate& update) {
    return app.UpdateRuntimeMouseConfig(update, app.Clock().WallNow());
  };
  h.mouse_device_config = [&app] { return app.RuntimeMouseDeviceConfig(); };
  h.update_mouse_device_config = [&app](const config::MouseContractPatch& patch) {
    return app.UpdateRuntimeMouseDeviceConfig(patch);
  };
  h.reset_mouse_device_config = [&app](const config::MouseContractReset& reset) {
    return app.ResetRuntimeMouseDeviceConfig(reset);
  };
  h.export_diagnostics = [&app] { return app.ExportRuntimeDiagnostics(); };
  h.open_input_monitoring_settings = permission::OpenInputMonitoringSettings;
  h.open_accessibility_settings = permission::OpenAccessibilitySettings;
  h.open_screen_recording_settings = permission::OpenScreenRecordingSettings;
  h.open_microphone_settings = permission::OpenMicrophoneSettings;
  h.open_bluetooth_settings = permission::OpenBluetoothSettings;
  h.warmup_bluetooth = [&app] {
    const core::BluetoothWarmupResult r = app.RequestBluetoothWarmup();
    return BluetoothWarmupResult{r.ok, r.state, r.message};
  };
  h.request_accessibility_prompt = [] {
    const permission::AccessibilityRequestResult r = permission::RequestAccessibilityPermission();
    return AccessibilityRequestResult{r.OK, r.Granted, r.Message};
  };
  // Wrapped in a lambda because ScheduleCompanionRelaunch is overloaded and its bare name would
  // not say which one is meant.
  h.relaunch = [] { return ScheduleCompanionRelaunch(); };
  return h;
}

base::Error RunEmbeddedRuntime(RunContext& run) {
  core::App& app = run.app;
  base::Result<std::string> token = EnsureRuntimeControlToken();
  if (!token) return base::Errorf("initialize embedded runtime token: %w", token.error());

  // The embedded quit: any number of calls, one log line and one close.
  auto quit_once = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared because storing this closure as a handler copies it, and the copies must
  // count as one quit.
  auto quit = [&app, &signal = run.quit, quit_once] {
    app.BeginShutdown();
    // Each call reaches BeginShutdown, but only the first finds the flag false and goes on to log
    // and close.
    if (quit_once->exchange(true)) return;
    log::Print("收到 embedded runtime 退出请求");
    signal.Close();
  };
  ControlHandlers handlers = AppControlHandlers(app, quit);
  handlers.token = std::move(*token);
  ConfigureRuntimePermissionPreflights(&app.Permissions(), DefaultPermissionPlatform());

  base::Result<std::string> addr = EmbeddedRuntimeListenAddr();
  if (!addr) return addr.error();
  base::Result<std::unique_ptr<ControlServer>> server =
      StartControlServer(*addr, NewControlRouter(std::move(handlers)), [](const base::Error& err) {
        log::Printf("embedded runtime HTTP 服务退出异常: %v", err);
      });
  if (!server) return base::Errorf("启动 embedded runtime HTTP 服务失败: %w", server.error());
  log::Printf("embedded runtime HTTP 服务已启动: %s", (*server)->Address());

  run.quit.Wait();
  // The signal handler stores the number before it closes the quit signal, so it can be read here.
  // That handler does not call BeginShutdown itself, while a quit request already has.
  if (const int sig = run.signal_received()) {
    app.BeginShutdown();
    log::Printf("收到系统信号: %s", SignalName(sig));
  }
  // The App goes down first, with the server still up. The caller calls Shutdown again after this
  // function returns, which also covers the early error returns above.
  app.Shutdown();
  // Requests still running get up to 2 s; the ones still running then are cut off, which is
  // noted but does not change the exit.
  if (base::Error err = (*server)->Shutdown(std::chrono::seconds(2))) {
    log::Warn("embedded runtime HTTP 服务关闭时仍有请求未结束", "err", err);
  }
  return {};
}

std::function<void()> StartManagedControl(core::App& app, std::function<void()> managed_quit) {
  base::Result<std::string> token = EnsureRuntimeControlToken();
  if (!token) {
    log::Printf("Mavlin 控制 API 未启动，Mavlin 鼠标设置暂不可用: %v", token.error());
    return {};
  }
  ControlHandlers handlers = AppControlHandlers(app, std::move(managed_quit));
  // Copied, not moved: the companion is given the same token further down.
  handlers.token = *token;
  base::Result<std::unique_ptr<ControlServer>> started =
      StartManagedControlServer(std::move(handlers), &app.Permissions());
  if (!started) {
    log::Printf("Mavlin 控制 API 未启动，Mavlin 鼠标设置暂不可用: %v", started.error());
    return {};
  }
  // std::function needs a copyable closure, which a captured unique_ptr would not allow; the
  // shared pointer also keeps the server alive as long as the returned procedure exists.
  std::shared_ptr<ControlServer> server = std::move(*started);
  const std::string addr = server->Address();
  // Only the companion child gets the address and the token, through its own environment.
  agent::SetCompanionControlAPI(addr, std::move(*token));
  log::Printf("Mavlin 控制 API 已启动: %s", addr);
  // The server stops answering but is not destroyed: the stop runs in the process's ending,
  // where the managed quit's worker (which the router would join) may still be waiting for
  // the status-bar host to end the process.
  return [server] {
    if (base::Error err = server->Shutdown(std::chrono::seconds(2))) {
      log::Printf("关闭 Mavlin 控制 API 失败: %v", err);
    }
  };
}

}  // namespace korvalune::cmd
