// The speech-recognition settings dialog: a list of services, then the endpoint, access key
// and model of a custom service, asked through the desktop's dialogs (zenity).
//
// Every value goes to zenity as one argument of its own, never through a shell. The stored
// access key is never put on a command line, where other local users could read it while the
// dialog is open: its prompt starts empty with a hidden answer, and an empty answer keeps the
// stored key.
//
// An endpoint the speech client would refuse (empty, or http to another computer, where the
// access key would travel in clear) is not taken: the dialog says why and asks again, so what
// it returns is a service the client can use.
//
// Threads: any; a call blocks until the user has answered every dialog or ctx ends (the
// running dialog is then closed, and nothing is returned). No state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace korvalune::notification {

struct STTSettings {
  std::string provider;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string locale;  // the language of the dialog's texts; never stored
};

// The settings the user chose, or nothing when a dialog was cancelled or could not run, or ctx
// ended.
std::optional<STTSettings> ShowSettingsDialog(const base::Context& ctx, const STTSettings& current,
                                              bool allow_built_in);

// Text for a dialog's label, which zenity reads as Pango markup: the markup characters escaped,
// line breaks shown as spaces.
std::string EscapeDialogText(std::string_view s);

}  // namespace korvalune::notification
