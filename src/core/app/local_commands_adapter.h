// What the spoken local commands use of the App: the configured commands and the log
// redaction (both read under the configuration lock) and the agent runtime's thinking card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/voice/local_commands.h"

namespace korvalune::core {

class App;

class LocalCommandsAdapter final : public LocalCommandSettings, public PreTaskThinkingCard {
 public:
  // app outlives the adapter; its agent runtime is in place before the first command runs.
  explicit LocalCommandsAdapter(App& app) : app_(app) {}

  std::optional<std::vector<config::LocalCommandConfig>> ConfiguredLocalCommands() const override;
  std::string RedactForLog(std::string_view text) const override;
  void ClearPreShownThinkingCard() override;

 private:
  App& app_;
};

}  // namespace korvalune::core
