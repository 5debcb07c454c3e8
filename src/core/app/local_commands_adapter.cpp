/*
 * Forwards spoken-command needs to the App: the two queries return its answer unchanged, while the
 * card and copy-fallback calls go on to the agent runtime's cards and the dictation runtime.
 */
#include "core/app/local_commands_adapter.h"

#include "core/app/app.h"

namespace korvalune::core {

std::optional<std::vector<config::LocalCommandConfig>>
LocalCommandsAdapter::ConfiguredLocalCommands() const {
  return app_.ConfiguredLocalCommands();
}

std::string LocalCommandsAdapter::RedactForLog(std::string_view text) const {
  return app_.RedactText(text);
}

void LocalCommandsAdapter::ClearPreShownThinkingCard() {
  app_.Agents().Cards().ClearPreShownThinkingCard();
}

void LocalCommandsAdapter::ShowCopyFallback(std::string_view text) {
  app_.Dictation().ShowDictationCopyFallback(text);
}

}  // namespace korvalune::core
