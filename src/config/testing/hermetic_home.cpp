/*
 * Points the process's environment and hooks at a fresh temporary folder by stacking override
 * objects, each of which puts the former state back when it is destroyed. The constructor makes
 * the folder first because the overrides need its path; the destructor unwinds the overrides and
 * then deletes the folder.
 */
#include "config/testing/hermetic_home.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "config/paths.h"

namespace korvalune::test {

class HermeticHome::Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied at once, since changing the variable may invalidate the pointer from getenv. A
    // variable that was unset leaves old_ empty and is unset again later, not set to "".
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
  // Not copied, so the name must outlive this object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

HermeticHome::HermeticHome(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp rewrites the X's in place, so path_ is taken from the string only afterwards.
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
  // The hook holds a bare pointer into desktop_, so the override has to go before the object does;
  // the same holds for board_.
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
  // A test may have taken the owner's rights away from the home; give them back so that
  // everything under it can go.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The error_code forms keep a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace korvalune::test
