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
#include "notification/card_option.h"
#include "notification/dialog_group.h"
#include "notification/settings_dialog.h"
#include "systray/tray.h"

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

// The nine status-bar callbacks, in menu order.
using TrayCallbacks = systray::TrayCallbacks;

// The quality ledger, started with the build version after the pid file and stopped as the
// last step of every way out. By default nothing.
base::Hook<void(std::string_view version)>& StartQualityLedgerHook();
base::Hook<void()>& StopQualityLedgerHook();
// The edition ("korvalune" or "korvalune-m"); tests take the other one.
base::Hook<std::string()>& EditionHook();
// The modal start-up error dialog (title, message); by default zenity where a display answers.
// It ends, closing the dialog, when ctx ends.
base::Hook<base::Error(const base::Context& ctx, const std::string& title,
                       const std::string& message)>&
StartupDialogHook();
// App options for the start sequence (tests give it seams); by default none.
base::Hook<void(core::AppOptions&)>& AppOptionsHook();

// What the tray callbacks call outside the App; an empty one takes the default.
struct TrayServices {
  core::CardService* cards = nullptr;                            // the card layer when null
  std::function<base::Result<std::string>()> export_recent_log;  // ExportRecentLog
  std::function<base::Error()> open_companion;                   // OpenBundledMavlinWorkspace
  // Whether there is a companion workspace to open (a bridge configured or answering, or the
  // bundled workspace beside the program), asked once when the callbacks are made.
  std::function<bool()> companion_found;
  std::function<void()> stop_companion;  // StopBundledMavlinWorkspace, without waiting
  std::function<std::string()> edition;  // EditionHook
  // The speech settings dialog (ShowSettingsDialog): the settings saved, or none when cancelled
  // or ctx ended.
  std::function<std::optional<notification::STTSettings>(
      const base::Context& ctx, const notification::STTSettings& current, bool allow_built_in)>
      show_settings_dialog;
  // The dialogs the settings dialog runs in, ended first by Quit; null: ProgramDialogs.
  notification::DialogGroup* dialogs = nullptr;
};

// The card of speech settings that are in use but could not be saved.
notification::CardOption SpeechSettingsNotSavedCardOption(std::string_view locale,
                                                          const base::Error& err);

// The nine tray callbacks over the App; `quit` closes the start sequence's quit signal. Quit
// first ends the program's dialogs, so a settings dialog still open goes with the program.
TrayCallbacks NewTrayCallbacks(core::App& app, std::function<void()> quit,
                               TrayServices services = {});
// The tray's initial state: the App's agents and connection, and the hidden agents,
// distribution and locale of a freshly loaded configuration.
systray::TrayState InitialTrayState(core::App& app, const config::Config& fresh);
// The card of a successful agent switch in the locale given.
notification::CardOption AgentSwitchSuccessCardOption(std::string_view locale,
                                                      std::string_view agent);

// The start-up error in the log, on standard error and in the dialog (a toast when that fails);
// the dialog is one of `dialogs` and ends with them.
void ShowStartupError(const std::string& message,
                      notification::DialogGroup& dialogs = notification::ProgramDialogs());
// The dialog's command line: zenity's error dialog, the message shown as it stands.
std::vector<std::string> StartupDialogArgv(std::string_view title, std::string_view message);

// True for "1", "on", "yes" or "true" (trimmed, any case).
bool EnvBool(const char* name);

// The start sequence; `signals` is the process's watcher (SIGINT, SIGTERM already blocked).
[[nodiscard]] base::Error RunStartWithOptions(bool embedded, SignalWatcher& signals);

}  // namespace korvalune::cmd
