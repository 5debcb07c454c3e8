// A temporary folder that is the process's home for one scope: $HOME and the configuration's
// home hook name it, the XDG base folders are unset (the autostart entry, caches and data go
// under it), and the desktop and the pasteboard are the forms for no desktop (nothing is typed
// into or copied from the session the tests run in, whatever DISPLAY says). Removed with
// everything in it when the scope ends, folders a test made unreadable included. A test that
// scripts a desktop of its own installs it after the home: the later override wins and is
// undone first.
//
//   test::HermeticHome home;
//   WriteText(home.ConfigFile(), ...);   // then load, save, export as the product does
//
// Threads: build and destroy on the test's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/hook.h"
#include "platform/system_desktop.h"
#include "platform/system_pasteboard.h"

namespace korvalune::test {

class HermeticHome {
 public:
  explicit HermeticHome(std::string_view prefix = "korvalune-home");
  ~HermeticHome();
  HermeticHome(const HermeticHome&) = delete;
  HermeticHome& operator=(const HermeticHome&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // <home>/.korvalune, where the configuration and sessions.json are kept.
  std::filesystem::path ConfigHome() const { return path_ / ".korvalune"; }
  // <home>/.korvalune/config.json.
  std::filesystem::path ConfigFile() const { return ConfigHome() / "config.json"; }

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

}  // namespace korvalune::test
