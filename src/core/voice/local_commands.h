// Spoken local commands: a recognised agent task whose words equal a configured phrase opens a
// web address, a file or a folder, or types a fixed text, instead of going to an agent. The text
// goes into the target that was in front when the task began (the key's press, captured by the
// recording; for a task with no recording, the moment it was accepted), never to whatever is in
// front when the command runs: when that target is not in front then, the text goes to the
// clipboard with the copy toast.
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
#include "core/text/handoff.h"
#include "core/text/text_target.h"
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

// Where the words of a text command go when its target is not in front: the clipboard, with
// the toast that says so (the dictation's copy fallback). Any thread, no lock held.
class LocalCommandCopyFallback {
 public:
  virtual void ShowCopyFallback(std::string_view text) = 0;

 protected:
  ~LocalCommandCopyFallback() = default;
};

class LocalCommands {
 public:
  // writes is the dictation write lease and its shutdown guard, which typed text goes through,
  // and handoff the counters its gates compare with;
  // cards shows the command's result card and gives the focus back before a text is typed;
  // typing captures targets and types a text command into one the way dictation does, after a
  // pause on its clock (the card gives the focus back meanwhile); copy_fallback takes the text
  // its target could not.
  LocalCommands(const LocalCommandSettings& settings, DictationWriteAccess& writes,
                const text::HandoffCounters& handoff, PreShownThinkingCard& thinking_card,
                CardService& cards, text::TextInput& typing,
                LocalCommandCopyFallback& copy_fallback)
      : settings_(settings),
        writes_(writes),
        handoff_(handoff),
        thinking_card_(thinking_card),
        cards_(cards),
        typing_(typing),
        copy_fallback_(copy_fallback) {}

  // The target in front now, where a text command of the task begun now types; none when
  // nothing that can be typed into is in front.
  std::optional<text::TextTarget> CaptureTarget() const;
  // The gate of a task begun now: its text command types nothing once the user took over the
  // target or a newer recording began.
  text::WriteGate GateFromNow() const { return text::WriteGate(writes_, handoff_); }

  // True when an enabled command matched, whether or not it then succeeded: the text is then
  // not sent to an agent. A text command types into `target` through `gate` (both taken when
  // the task began).
  bool TryExecute(std::string_view text, const std::optional<text::TextTarget>& target,
                  const text::WriteGate& gate);
  std::optional<config::LocalCommandConfig> Match(std::string_view text) const;
  base::Error Execute(const config::LocalCommandConfig& cmd,
                      const std::optional<text::TextTarget>& target, const text::WriteGate& gate);

  static base::Error OpenURL(std::string_view target);
  static base::Error OpenFile(std::string_view target);
  static base::Error OpenFolder(std::string_view target);
  // Types text into target under the write lease, through gate before every run; when target
  // is none or not in front, nothing is typed, the text goes to the copy fallback and the
  // error is a target change (text::ErrorsIsTargetChanged); when the gate refuses (the user
  // took over, a newer recording), the same with ErrDictationInputHandedOff.
  base::Error InsertTextAtTarget(std::string_view text,
                                 const std::optional<text::TextTarget>& target,
                                 const text::WriteGate& gate);

 private:
  const LocalCommandSettings& settings_;
  DictationWriteAccess& writes_;
  const text::HandoffCounters& handoff_;
  PreShownThinkingCard& thinking_card_;
  CardService& cards_;
  text::TextInput& typing_;
  LocalCommandCopyFallback& copy_fallback_;
};

}  // namespace korvalune::core
