// Spoken local commands: a recognised agent task whose words equal a configured phrase opens a
// web address, a file or a folder, or types a fixed text at the cursor, instead of going to an
// agent.
//
// Threads: any (the voice-processing worker, the Return action's worker); no lock of its own.
// The configuration is read through the environment, which takes the configuration lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/required.h"
#include "config/config.h"
#include "core/text/dictation_write_lease.h"

namespace korvalune::core {

// Types text at the cursor of the frontmost application, calling guard before every typed run;
// the guard's error stops the typing and is returned.
using GuardedTextInsert = base::Error(std::string_view text,
                                      const std::function<base::Error()>& guard);
extern base::Hook<GuardedTextInsert> InsertTextAtCursorGuardedHook;
// The pause before a text command types (the card gives the focus back meanwhile).
extern base::Hook<void(base::Duration)> LocalCommandSleepHook;

// Lower case, the ends trimmed of white space and of the sentence marks ".。!！?？,，;；:：",
// then every white-space character inside removed.
std::string NormalizeLocalCommandPhrase(std::string_view s);
// The cleaned absolute path, or "目标路径为空" / "目标路径必须是绝对路径".
base::Result<std::string> ValidateLocalCommandPath(std::string_view target);
// The lexical clean of a path: repeated separators, "." and ".." resolved; "/" for the root.
std::string CleanPath(std::string_view path);

struct LocalCommandsEnv {
  // The configured commands, copied under the configuration read lock; nothing without a
  // configuration.
  std::function<std::optional<std::vector<config::LocalCommandConfig>>()> commands;
  std::function<std::string(std::string_view)> redact;
  // The dictation write lease and the shutdown guard the typed text goes through.
  std::function<base::Result<DictationWriteLease::Release>()> acquire_write;
  std::function<base::Error()> write_allowed;
};

class LocalCommands {
 public:
  // clear_thinking_card drops the agent's "thinking" marker of the recording a matched command
  // takes over (a command is not a task); required, so no composition leaves it set.
  LocalCommands(LocalCommandsEnv env, base::Required<void()> clear_thinking_card)
      : env_(std::move(env)), clear_thinking_card_(std::move(clear_thinking_card)) {}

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
  LocalCommandsEnv env_;
  const base::Required<void()> clear_thinking_card_;
};

}  // namespace korvalune::core
