#include "core/testing/hermetic_app.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "agent/bridge.h"
#include "agent/session_store.h"
#include "config/paths.h"
#include "notification/feedback_export.h"

namespace korvalune::test {

class HermeticHome::Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

HermeticHome::HermeticHome(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
  home_env_ = std::make_unique<Env>("HOME", path_.c_str());
  const char* const xdg[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME"};
  for (std::size_t i = 0; i < std::size(xdg); ++i) {
    xdg_env_[i] = std::make_unique<Env>(xdg[i], nullptr);
  }
  home_hook_.emplace(config::UserHomeHook.Replace([p = path_] { return std::optional(p); }));
  desktop_ = std::make_unique<platform::UnavailableDesktop>();
  board_ = std::make_unique<platform::UnavailablePasteboard>();
  desktop_hook_.emplace(
      platform::DesktopHook.Replace([d = desktop_.get()]() -> platform::Desktop& { return *d; }));
  board_hook_.emplace(platform::GeneralPasteboard.Replace(
      [b = board_.get()]() -> platform::Pasteboard& { return *b; }));
}

HermeticHome::~HermeticHome() {
  // The overrides go in the reverse order of their making.
  board_hook_.reset();
  desktop_hook_.reset();
  home_hook_.reset();
  for (auto& e : xdg_env_) e.reset();
  home_env_.reset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!endpoint.starts_with(kPrefix)) return false;
  const std::string_view rest = endpoint.substr(kPrefix.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

core::AppOptions HermeticAppOptions(const HermeticHome& home, config::Config cfg) {
  core::AppOptions o;
  o.embedded = false;
  o.configure = nullptr;
  o.remove_pid_file = [] {};
  o.clock = &base::RealClock();
  o.load_config = [cfg = std::move(cfg)] { return cfg; };
  o.save_config = [](const config::Config& c) { return c.Save(); };
  o.open_sessions = [path = home.ConfigHome() / "sessions.json"] {
    return std::make_shared<agent::SessionStore>(path);
  };
  o.build_stt = [](const config::STTConfig&, stt::DeviceIDResolver) {
    return std::shared_ptr<stt::STT>();
  };
  o.agents.discover = [] { return std::vector<core::AgentInfo>{}; };
  o.agents.should_ensure_companion = [](const config::Config&) { return false; };
  o.agents.ensure_companion = [](const config::Config&) {};
  o.bridge_reachable = [](std::string_view endpoint) {
    return IsLoopbackEndpoint(endpoint) && agent::MavlinEndpointReachable(endpoint);
  };
  o.export_recent_log = [] { return notification::ExportRecentLog(); };
  o.devices.has_command_ble = [](const base::Context&) { return false; };
  o.devices.new_command_ble = [] { return std::shared_ptr<device::MouseDevice>(); };
  o.devices.has_dongle_24g = [] { return false; };
  o.devices.new_dongle_24g = [] { return std::shared_ptr<device::MouseDevice>(); };
  return o;
}

}  // namespace korvalune::test
