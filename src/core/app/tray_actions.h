// The tray's actions: what each of the menu's nine callbacks does over the App (switch agent,
// new task, switch task, end task, settings, start at login, feedback, open the companion,
// quit) and the menu's initial state read from the App. The tray (systray/tray.h) shows the
// menu and decides only which worker runs a callback; the start command hands these to it.
//
// Threads: each callback runs where the tray starts it. Switch agent and switch task on the
// clicked item's own watcher; new task, end task, start at login and Quit on the tray's event
// loop, awaited, so a click on one of these while another runs is lost; settings, feedback
// and open on a new worker per click (open also per status-item click and Dock reopen); Quit
// also on a new worker per termination request from outside, so it may run more than once and
// alongside the Quit item's call. The start-at-login reading runs on the event loop and on a
// host worker before the menu shows. No callback holds a lock of its own; the App and the
// services take theirs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "core/app/app.h"
#include "core/shared/card_service.h"
#include "notification/card_option.h"
#include "notification/dialog_group.h"
#include "notification/settings_dialog.h"
#include "systray/tray.h"

namespace korvalune::core {

// What the tray's actions call outside the App; an empty one takes the default.
struct TrayServices {
  CardService* cards = nullptr;                                  // the card layer when null
  std::function<base::Result<std::string>()> export_recent_log;  // ExportRecentLog
  std::function<base::Error()> open_companion;                   // OpenBundledMavlinWorkspace
  // Whether there is a companion workspace to open (a bridge configured or answering, or the
  // bundled workspace beside the program), asked once when the callbacks are made.
  std::function<bool()> companion_found;
  std::function<void()> stop_companion;  // StopBundledMavlinWorkspace, without waiting
  std::function<std::string()> edition;  // the build's edition (product::CurrentProduct)
  // The speech settings dialog (ShowSettingsDialog): the settings saved, or none when cancelled
  // or ctx ended.
  std::function<std::optional<notification::STTSettings>(
      const base::Context& ctx, const notification::STTSettings& current, bool allow_built_in)>
      show_settings_dialog;
  // The dialogs the settings dialog runs in, ended first by Quit; null: ProgramDialogs.
  notification::DialogGroup* dialogs = nullptr;
};

// The nine tray callbacks over the App; `quit` closes the start sequence's quit signal. Quit
// first ends the program's dialogs, so a settings dialog still open goes with the program.
systray::TrayCallbacks NewTrayCallbacks(App& app, std::function<void()> quit,
                                        TrayServices services = {});
// The tray's initial state: the App's agents and connection, and the hidden agents,
// distribution and locale of a freshly loaded configuration.
systray::TrayState InitialTrayState(App& app, const config::Config& fresh);

// The card of a successful agent switch in the locale given.
notification::CardOption AgentSwitchSuccessCardOption(std::string_view locale,
                                                      std::string_view agent);
// The card of speech settings that are in use but could not be saved.
notification::CardOption SpeechSettingsNotSavedCardOption(std::string_view locale,
                                                          const base::Error& err);

}  // namespace korvalune::core
