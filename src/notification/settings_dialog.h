// The speech-recognition settings dialog: a list of services, then the endpoint, access key
// and model of a custom service, asked through the desktop's script dialogs (osascript).
//
// Every script goes to osascript on its standard input, never on its command line, so the
// stored access key is not visible to other local users while a dialog is open; the key is
// asked with a hidden answer.
//
// Threads: any; a call blocks until the user has answered every dialog. No state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalune::notification {

struct STTSettings {
  std::string provider;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string locale;  // the language of the dialog's texts; never stored
};

// The settings the user chose, or nothing when a dialog was cancelled or could not run.
std::optional<STTSettings> ShowSettingsDialog(const STTSettings& current, bool allow_built_in);

// AppleScript string-literal escaping: backslashes and double quotes escaped, carriage returns
// and line feeds shown as spaces.
std::string EscapeAppleScriptLiteral(std::string_view s);

}  // namespace korvalune::notification
