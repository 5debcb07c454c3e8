// The local control API: the routes the companion application, a person with curl and the
// end-to-end tests use to read and drive the running program, the shared token that guards
// them, the loopback address they are served on, and the server in its two variants
// (embedded and managed), which differ only in the handler record's quit functions.
//
// Every route runs on a handler thread of the server; the record's functions are called there
// and take their own locks. The record is fixed when the router is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "config/mouse_contract.h"
#include "config/mouse_control.h"
#include "core/app/diagnostic_export.h"
#include "core/app/runtime_status.h"
#include "core/shared/permission_registry.h"

namespace korvalune::net {
class HttpHandler;
class HttpServer;
}  // namespace korvalune::net

namespace korvalune::cmd {

inline constexpr std::string_view kDefaultControlAddr = "127.0.0.1:38787";
inline constexpr std::string_view kRuntimeTokenHeader = "X-Korvalune-Runtime-Token";

using DiagnosticExportResult = core::DiagnosticExportResult;
struct BluetoothWarmupResult {
  bool ok = false;
  std::string state;
  std::string message;
};
struct AccessibilityRequestResult {
  bool ok = false;
  bool granted = false;
  std::string message;
};

// The handler record; an absent function makes its route answer 503 with the route's text.
struct ControlHandlers {
  std::function<core::RuntimeStatus()> status = nullptr;
  std::function<void()> quit = nullptr;
  std::function<void()> begin_shutdown = nullptr;  // absent in the managed variant
  std::function<config::MouseControlConfig()> mouse_config = nullptr;
  std::function<base::Result<config::MouseControlConfig>(const config::MouseControlUpdate&)>
      update_mouse_config = nullptr;
  std::function<base::Result<config::MouseContractSnapshot>()> mouse_device_config = nullptr;
  std::function<base::Result<config::MouseContractSnapshot>(const config::MouseContractPatch&)>
      update_mouse_device_config = nullptr;
  std::function<base::Result<config::MouseContractSnapshot>(const config::MouseContractReset&)>
      reset_mouse_device_config = nullptr;
  std::function<DiagnosticExportResult()> export_diagnostics = nullptr;
  std::function<base::Error()> open_input_monitoring_settings = nullptr;
  std::function<AccessibilityRequestResult()> request_accessibility_prompt = nullptr;
  std::function<base::Error()> open_accessibility_settings = nullptr;
  std::function<base::Error()> open_screen_recording_settings = nullptr;
  std::function<base::Error()> open_microphone_settings = nullptr;
  std::function<base::Error()> open_bluetooth_settings = nullptr;
  std::function<BluetoothWarmupResult()> warmup_bluetooth = nullptr;
  std::function<base::Error()> relaunch = nullptr;
  std::function<std::string()> cloud_device_id = nullptr;
  std::string token;
};

// The platform's permission checks as the control API installs them into the runtime's
// registry (the registry's own defaults apply without a control API).
struct PermissionPlatform {
  std::function<bool()> input_monitoring = nullptr;
  std::function<bool()> accessibility = nullptr;
  std::function<bool()> screen_recording = nullptr;
  std::function<bool()> microphone = nullptr;
  // The native authorization value: 0 not determined, 1 restricted, 2 denied, 3 authorized.
  std::function<int()> bluetooth_authorization = nullptr;
  std::function<base::Error()> request_bluetooth_authorization = nullptr;
};
// The platform's checks (on Linux the privacy states of KORVALUNE_PRIVACY, which grant
// everything when not configured).
PermissionPlatform DefaultPermissionPlatform();
// "not_determined", "restricted", "denied", "authorized", else "unavailable".
std::string BluetoothAuthorizationWord(int native);
// Installs the six checks into the registry (nothing for a null registry).
void ConfigureRuntimePermissionPreflights(core::PermissionRegistry* registry,
                                          const PermissionPlatform& platform);

// KORVALUNE_EMBEDDED_ADDR, else KORVALUNE_RUNTIME_ADDR (both trimmed), else the default.
std::string EmbeddedRuntimeAddr();
// None when the address may be served; else the error texts of the control address.
[[nodiscard]] base::Error ValidateLoopbackAddr(std::string_view addr);
[[nodiscard]] base::Result<std::string> EmbeddedRuntimeListenAddr();
// The longest token a request can carry in one header line.
inline constexpr std::size_t kMaxRuntimeControlToken = 4096;
// None for a token of printable ASCII (0x21 to 0x7E) of at most kMaxRuntimeControlToken bytes;
// the error names the problem, never the token.
[[nodiscard]] base::Error ValidateRuntimeControlToken(std::string_view token);
// The trimmed KORVALUNE_RUNTIME_TOKEN.
std::string RuntimeControlTokenFromEnv();
// 32 random bytes as unpadded URL-safe Base64 (43 characters).
[[nodiscard]] base::Result<std::string> NewRuntimeControlToken();
// The environment's token (refused when ValidateRuntimeControlToken refuses it), else a new
// one. The token stays in memory: it is not written to
// this process's environment (children that need it get it explicitly).
[[nodiscard]] base::Result<std::string> EnsureRuntimeControlToken();

// Go's duration text of d cut to whole milliseconds ("0s", "850ms", "1.204s", "1m2.5s").
std::string ElapsedText(std::chrono::steady_clock::duration d);

struct ControlApiOptions {
  base::Clock* clock = &base::RealClock();
  std::chrono::milliseconds relaunch_quit_delay{150};
};

// The router with the fifteen routes, as the server's handler. Owns the workers it starts for
// quit and relaunch and joins them when destroyed (never destroy it on one of them).
std::shared_ptr<net::HttpHandler> NewControlRouter(ControlHandlers handlers,
                                                   ControlApiOptions options = {});

// A running control API server.
class ControlServer {
 public:
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // The bound address with the port the system chose.
  std::string Address() const;
  // Graceful stop within limit; later calls do nothing.
  [[nodiscard]] base::Error Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  friend base::Result<std::unique_ptr<ControlServer>> StartControlServer(
      std::string_view, std::shared_ptr<net::HttpHandler>,
      std::function<void(const base::Error&)>);
  ControlServer(std::unique_ptr<net::HttpServer> server, std::shared_ptr<net::HttpHandler> router);
  std::unique_ptr<net::HttpServer> server_;
  std::shared_ptr<net::HttpHandler> router_;  // outlives the server's handler threads
};

// Listens on a validated address and serves the router (a header must arrive within 3 s).
// on_serve_end hears when serving ends on its own (the listener lost), never after Shutdown.
[[nodiscard]] base::Result<std::unique_ptr<ControlServer>> StartControlServer(
    std::string_view addr, std::shared_ptr<net::HttpHandler> router,
    std::function<void(const base::Error&)> on_serve_end = {});

// The managed variant, started by the configuration hook while the runtime is being built:
// token (the record's, else the environment's or a new one), address, permission checks,
// handler record with the managed quit, server. The caller logs a failure and carries on
// without the API.
[[nodiscard]] base::Result<std::unique_ptr<ControlServer>> StartManagedControlServer(
    ControlHandlers handlers, core::PermissionRegistry* registry,
    const PermissionPlatform& platform = DefaultPermissionPlatform());

}  // namespace korvalune::cmd
