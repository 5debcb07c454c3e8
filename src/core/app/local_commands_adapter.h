// What the spoken local commands use of the App: the configured commands and the log
// redaction (both read under the configuration lock), the agent runtime's thinking card and the
// dictation runtime's copy fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/voice/local_commands.h"

namespace korvalune::core {

class App;

class LocalCommandsAdapter final : public LocalCommandSettings,
                                   public PreShownThinkingCard,
                                   public LocalCommandCopyFallback {
 public:
  // app outlives the adapter; its agent runtime and dictation runtime are in place before the
  // first command runs.
  explicit LocalCommandsAdapter(App& app) : app_(app) {}

  std::optional<std::vector<config::LocalCommandConfig>> ConfiguredLocalCommands() const override;
  std::string RedactForLog(std::string_view text) const override;
  void ClearPreShownThinkingCard() override;
  void ShowCopyFallback(std::string_view text) override;

 private:
  App& app_;
};

}  // namespace korvalune::core
