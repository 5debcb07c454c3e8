// Stand-ins for the desktop that mouse actions and local commands reach: a recording opener
// program first on the search path and the desktop's services with the key events posted
// (their cards: test::FakeCards).
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/keys/system_actions.h"
#include "core/shared/testing/fake_cards.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvalune::test {

// "xdg-open" on a search path of its own: it writes its argument count and arguments, one a
// line, then "end", and exits once `release` exists when hold is set.
class FakeOpener {
 public:
  explicit FakeOpener(bool hold = false) {
    std::ofstream script(dir_.path() / "xdg-open");
    script << "#!/bin/sh\n"
           << "log=" << log().string() << "\n"
           << "printf '%s\\n' \"$#\" >> \"$log\"\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n";
    if (hold) script << "while [ ! -e " << release().string() << " ]; do sleep 0.01; done\n";
    script << "printf 'end\\n' >> \"$log\"\n";
    script.close();
    std::filesystem::permissions(dir_.path() / "xdg-open", std::filesystem::perms::owner_all);
    path_env_ =
        std::make_unique<ScopedEnv>("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str());
  }
  std::filesystem::path log() const { return dir_.path() / "opened.log"; }
  std::filesystem::path release() const { return dir_.path() / "release"; }
  std::string Log() const { return ReadAll(log()); }
  void Release() const { std::ofstream(release()) << "x"; }

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_env_;
};

// Children of this process that have ended but were never reaped.
inline int ZombieChildren() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = ReadAll(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  return zombies;
}

struct KeyEvent {
  std::uint16_t code;
  bool down;
  std::uint64_t flags;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The desktop's services for the system actions. Key events are kept, not posted (the event
// numbered fail_at, 0-based, and every later one fail) and trusted answers the Accessibility
// check, unless made with kDesktopKeys: then both are the desktop's. The other services
// answer through the function the test set, else as core::DefaultSystemServices() does.
class FakeSystemServices final : public core::SystemServices {
 public:
  static constexpr struct DesktopKeys {
  } kDesktopKeys{};

  explicit FakeSystemServices(int fail_at = -1, bool trusted = true)
      : record_(true), trusted_(trusted), fail_at_(fail_at) {}
  explicit FakeSystemServices(DesktopKeys) {}

  // Posts in place of the recording when set.
  std::function<bool(std::uint16_t code, bool down, std::uint64_t flags)> post_key;
  std::function<std::optional<int>()> show_desktop;
  std::function<base::Error()> lock_screen;
  std::function<base::Error()> open_workspace;

  bool AccessibilityTrusted() override {
    return record_ ? trusted_ : core::DefaultSystemServices().AccessibilityTrusted();
  }
  bool PostKeyEvent(std::uint16_t code, bool down, std::uint64_t flags) override {
    if (post_key) return post_key(code, down, flags);
    if (!record_) return core::DefaultSystemServices().PostKeyEvent(code, down, flags);
    base::MutexLock lock(mu_);
    if (fail_at_ >= 0 && attempts_++ >= fail_at_) return false;
    events_.push_back({code, down, flags});
    return true;
  }
  std::optional<int> RequestShowDesktop() override {
    return show_desktop ? show_desktop() : core::DefaultSystemServices().RequestShowDesktop();
  }
  base::Error LockScreen() override {
    return lock_screen ? lock_screen() : core::DefaultSystemServices().LockScreen();
  }
  base::Error OpenMavlinWorkspace() override {
    return open_workspace ? open_workspace() : core::DefaultSystemServices().OpenMavlinWorkspace();
  }

  std::vector<KeyEvent> Events() const {
    base::MutexLock lock(mu_);
    return events_;
  }

 private:
  const bool record_ = false;
  const bool trusted_ = false;
  const int fail_at_ = -1;
  mutable base::Mutex mu_;
  std::vector<KeyEvent> events_ KORVALUNE_GUARDED_BY(mu_);
  int attempts_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

}  // namespace korvalune::test
