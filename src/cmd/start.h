// The start command's sequence: log file, user-interface gate, single-instance guard, pid
// file, quality ledger, the App with its configuration hook, permission preparation, App.Start
// and then the embedded runtime or the status-bar loop, and the ways to quit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/app/app.h"
#include "notification/dialog_group.h"

namespace korvalune::cmd {

class SignalWatcher;

// The start sequence's quit signal: closed at most once, by whoever asks first.
class QuitSignal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;

 private:
  mutable base::Mutex mu_;  // a leaf lock
  mutable base::CondVar cv_;
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// What the embedded runtime and the status-bar loop get from the start sequence.
struct RunContext {
  core::App& app;
  QuitSignal& quit;
  // The first SIGINT or SIGTERM, once one arrived (else 0); valid once quit is closed by it.
  std::function<int()> signal_received;
};

// The quality ledger, started with the build version after the pid file and stopped as the
// last step of every way out. By default nothing.
base::Hook<void(std::string_view version)>& StartQualityLedgerHook();
base::Hook<void()>& StopQualityLedgerHook();
// The edition ("korvalune" or "korvalune-m"), also the tray's; tests take the other one.
base::Hook<std::string()>& EditionHook();
// The modal start-up error dialog (title, message); by default zenity where a display answers.
// It ends, closing the dialog, when ctx ends.
base::Hook<base::Error(const base::Context& ctx, const std::string& title,
                       const std::string& message)>&
StartupDialogHook();
// App options for the start sequence (tests give it seams); by default none.
base::Hook<void(core::AppOptions&)>& AppOptionsHook();

// The start-up error in the log, on standard error and in the dialog (a toast when that fails);
// the dialog is one of `dialogs` and ends with them.
void ShowStartupError(const std::string& message,
                      notification::DialogGroup& dialogs = notification::ProgramDialogs());
// The dialog's command line: zenity's error dialog, the message shown as it stands.
std::vector<std::string> StartupDialogArgv(std::string_view title, std::string_view message);

// True for "1", "on", "yes" or "true" (trimmed, any case).
bool EnvBool(const char* name);

// The start sequence; `signals` is the process's watcher (SIGINT, SIGTERM already blocked). A
// failure that shows the start-up dialog has written the returned error's text to the terminal
// the start came from (WriteToStartTerminal) before the dialog: the caller writes it to
// standard error only.
[[nodiscard]] base::Error RunStartWithOptions(bool embedded, SignalWatcher& signals);

}  // namespace korvalune::cmd
