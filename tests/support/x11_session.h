// A private X11 desktop session for one test: Xvfb on a display number it picks itself, openbox
// as the window manager (it sets _NET_ACTIVE_WINDOW), a session bus and an accessibility bus,
// each under its own XDG_RUNTIME_DIR, all ended with the object. Programs started through it
// (zenity, xterm, python3 helpers) run in that session's environment.
//
// Threads: the test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::platform {
class X11Connection;
class X11Desktop;
}

namespace korvalune::test {

struct X11SessionOptions {
  bool xtest = true;  // false: the server runs without the XTEST extension
};

class X11Session {
 public:
  // Starts the session; Ready() tells whether it came up (with Error() saying what failed).
  explicit X11Session(X11SessionOptions options = {});
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // ":N".
  const std::string& DisplayName() const { return display_; }
  // The home folder its programs get (HOME in Env()).
  std::filesystem::path Home() const { return dir_.path() / "home"; }
  // The session's environment: this process's, with DISPLAY, XDG_RUNTIME_DIR, HOME and the
  // session bus set and NO_AT_BRIDGE removed, plus `extra` ("NAME=value").
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;

  // Starts a program in the session (its own process group), stdout piped when asked.
  base::Result<std::unique_ptr<base::Process>> Start(std::vector<std::string> argv,
                                                     bool pipe_stdout = false,
                                                     const std::vector<std::string>& extra = {});

  // Starts a program with a window (stdout piped when asked, `extra` added to its environment)
  // and waits until it is in front with the keyboard as `desktop` sees it and, when it answers
  // _NET_WM_PING (`ping`), has read what came before. Null when it did not start; a failed
  // expectation too when it never came to the front or never answered.
  std::unique_ptr<base::Process> StartFront(platform::X11Desktop& desktop,
                                            std::vector<std::string> argv, bool pipe_stdout = false,
                                            const std::vector<std::string>& extra = {},
                                            bool ping = true);

  // Waits until the application of the active window has read every event sent to it so far
  // (its answer to a _NET_WM_PING comes back): a window that has just come to the front may
  // not yet have taken the focus it was given. False on giving up.
  bool WaitActiveWindowResponsive();

  // Waits until pid's window is the active one and holds the keyboard as `desktop` sees it,
  // asking the window manager now and then to activate it or give it the focus (a window that
  // comes up while keys go elsewhere, or on a loaded machine, may get neither by itself). False (a
  // failed expectation) on giving up.
  bool WaitKeyboardTarget(platform::X11Desktop& desktop, std::int32_t pid,
                          std::string_view what = "the program's window in front");

  // What `desktop` sees in front, for a test's report: the active window's pid and the pid whose
  // window holds the keyboard.
  std::string State(platform::X11Desktop& desktop) const;

  // The pid of the application whose window has the keyboard: the active window's, when the
  // input focus is inside that window; 0 otherwise (a window just activated may not have the
  // focus yet), or when the server cannot be reached.
  std::int32_t KeyboardTargetPid() const;

  // Asks the window manager to give the active window the focus, as a click on it would (a
  // window manager may leave the focus where it was when a window comes up while keys were
  // being typed elsewhere).
  void FocusActiveWindow();
  // Asks the window manager to activate pid's top-level window (one it manages), as a click on
  // it would: on a loaded machine a new window may come up without being made active.
  void ActivateWindowOf(std::int32_t pid);

  // Sets the session's variables in this process's environment for the object's life, so
  // that what the test builds itself (an X connection by DISPLAY, the accessibility client)
  // finds this session.
  void Enter();

 private:
  std::string error_;
  TempDir dir_{"korvalune-x11"};
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<base::Process> xvfb_, wm_, bus_, a11y_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  // The test's own connection to the server, opened when first asked for (KeyboardTargetPid).
  mutable std::mutex conn_mu_;
  mutable std::unique_ptr<platform::X11Connection> conn_;
};

// Reads from fd up to and including the next newline (without it), giving up after `bound`;
// nothing at end of input or on giving up.
std::optional<std::string> ReadLineBounded(int fd, std::chrono::seconds bound = kWaitBound);
// Reads fd to its end within the wait bound; nothing on giving up.
std::optional<std::string> ReadAllBounded(int fd);

}  // namespace korvalune::test
