// A whole App for a test that reaches nothing outside it: a HOME of the test's own and App
// options with every seam set to something local.
//
//   test::HermeticHome home_;
//   core::AppOptions o = test::HermeticAppOptions(home_);
//   o.devices.has_dongle_24g = ...;   // then script what the test is about
//   auto app = core::App::NewAppWithOptions(std::move(o));
//
// Threads: build and destroy on the test's thread; the home must outlive every App built
// over it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/hook.h"
#include "config/config.h"
#include "core/app/app.h"
#include "platform/desktop.h"
#include "platform/pasteboard.h"

namespace korvalune::test {

// A temporary folder that is the process's home for one scope: $HOME and the configuration's
// home hook name it, the XDG base folders are unset (the autostart entry, caches and data go
// under it), and the desktop and the pasteboard are the forms for no desktop (nothing is typed
// into or copied from the session the tests run in, whatever DISPLAY says). Removed with
// everything in it when the scope ends. A test that scripts a desktop of its own installs it
// after the home: the later override wins and is undone first.
class HermeticHome {
 public:
  explicit HermeticHome(std::string_view prefix = "korvalune-home");
  ~HermeticHome();
  HermeticHome(const HermeticHome&) = delete;
  HermeticHome& operator=(const HermeticHome&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // <home>/.korvalune, where the configuration and sessions.json are kept.
  std::filesystem::path ConfigHome() const { return path_ / ".korvalune"; }

 private:
  class Env;  // one environment variable set or removed for the scope

  std::filesystem::path path_;
  std::unique_ptr<Env> home_env_;
  std::unique_ptr<Env> xdg_env_[4];
  std::optional<base::Hook<std::optional<std::filesystem::path>()>::Override> home_hook_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::unique_ptr<platform::Pasteboard> board_;
  std::optional<base::Hook<platform::Desktop&()>::Override> desktop_hook_;
  std::optional<base::Hook<platform::Pasteboard&()>::Override> board_hook_;
};

// App options over `home` with every seam set:
// - the configuration `cfg` as if loaded (no file read); a save writes config.json under the
//   home (Config::Save);
// - sessions.json under the home (SessionStore::New);
// - no speech client;
// - no agents discovered and the companion never brought up; an agent's bridge counts as
//   reachable only on 127.0.0.1, and only when it answers there. Agents are made by the
//   product's factory from what `discover` returns, so only from peers the test names;
// - no mouse: neither probe finds one and neither factory makes one;
// - the recent log exported as the product exports it, from and into the home;
// - the real clock; the pid-file removal does nothing; not embedded; no configuration hook.
// The test then sets the fields it scripts on the value returned.
core::AppOptions HermeticAppOptions(const HermeticHome& home,
                                    config::Config cfg = config::DefaultConfigFor("global"));

// True for an http URL whose host is 127.0.0.1 (the only peers a hermetic App may reach).
bool IsLoopbackEndpoint(std::string_view endpoint);

}  // namespace korvalune::test
