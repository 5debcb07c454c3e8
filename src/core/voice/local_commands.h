// Spoken local commands: a recognised agent task whose words equal a configured phrase opens a
// web address, a file or a folder, or types a fixed text at the cursor, instead of going to an
// agent.
//
// Threads: any (the voice-processing worker, the Return action's worker); no lock of its own.
// The configuration is read through LocalCommandSettings, which takes the configuration lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "core/shared/card_service.h"
#include "core/text/dictation_write_lease.h"
#include "core/text/typing.h"

namespace korvalune::core {

// Lower case, the ends trimmed of white space and of the sentence marks ".。!！?？,，;；:：",
// then every white-space character inside removed.
std::string NormalizeLocalCommandPhrase(std::string_view s);
// The cleaned absolute path, or "目标路径为空" / "目标路径必须是绝对路径".
base::Result<std::string> ValidateLocalCommandPath(std::string_view target);
// The lexical clean of a path: repeated separators, "." and ".." resolved; "/" for the root.
std::string CleanPath(std::string_view path);

// The configuration a spoken text is matched against. Any thread; takes the configuration
// lock itself, so it is called with no lock held.
class LocalCommandSettings {
 public:
  // The configured commands, copied under the configuration read lock; nothing without a
  // configuration.
  virtual std::optional<std::vector<config::LocalCommandConfig>> ConfiguredLocalCommands()
      const = 0;
  // The text as the log may show it (redacted when the diagnostics settings say so).
  virtual std::string RedactForLog(std::string_view text) const = 0;

 protected:
  ~LocalCommandSettings() = default;
};

// The agent's "thinking" card shown before a task is sent.
class PreShownThinkingCard {
 public:
  // Drops the marker of the card shown for the recording a matched command takes over (a
  // command is not a task). Any thread, no lock held.
  virtual void ClearPreShownThinkingCard() = 0;

 protected:
  ~PreShownThinkingCard() = default;
};

class LocalCommands {
 public:
  // writes is the dictation write lease and its shutdown guard, which typed text goes through;
  // cards shows the command's result card and gives the focus back before a text is typed;
  // typing types a text command at the cursor the way dictation does, after a pause on its
  // clock (the card gives the focus back meanwhile).
  LocalCommands(const LocalCommandSettings& settings, DictationWriteAccess& writes,
                PreShownThinkingCard& thinking_card, CardService& cards, text::TextInput& typing)
      : settings_(settings),
        writes_(writes),
        thinking_card_(thinking_card),
        cards_(cards),
        typing_(typing) {}

  // True when an enabled command matched, whether or not it then succeeded: the text is then
  // not sent to an agent.
  bool TryExecute(std::string_view text);
  std::optional<config::LocalCommandConfig> Match(std::string_view text) const;
  base::Error Execute(const config::LocalCommandConfig& cmd);

  static base::Error OpenURL(std::string_view target);
  static base::Error OpenFile(std::string_view target);
  static base::Error OpenFolder(std::string_view target);
  base::Error InsertTextAtCursor(std::string_view text);

 private:
  const LocalCommandSettings& settings_;
  DictationWriteAccess& writes_;
  PreShownThinkingCard& thinking_card_;
  CardService& cards_;
  text::TextInput& typing_;
};

}  // namespace korvalune::core
