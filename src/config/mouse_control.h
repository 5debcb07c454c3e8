// The first version of the companion's mouse settings: a snapshot of the side buttons, the
// action catalog, the local commands, the speech settings (without the key) and the
// translation languages, and a partial update with a fixed order of checks.
//
// Both run under the owner's configuration lock; the update needs it for writing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/actions.h"
#include "config/config.h"

namespace korvalune::config {

struct SideButtonControlConfig {
  std::string id;
  std::string action;  // the primary action
  std::string click_action;
  std::string double_click_action;
  std::string long_press_action;
  std::string label;
  bool operator==(const SideButtonControlConfig&) const = default;
};

struct STTControlConfig {
  std::string provider;
  std::string language;
  bool configured = false;
  std::vector<std::string> editable_fields;
  bool operator==(const STTControlConfig&) const = default;
};

struct TranslationControlConfig {
  TranslationDirection main;
  TranslationDirection selected_text;
  TranslationDirection screenshot;
  std::vector<std::string> editable_fields;
  bool operator==(const TranslationControlConfig&) const = default;
};

struct MouseControlConfig {
  std::vector<SideButtonControlConfig> side_buttons;
  std::vector<MouseActionDefinition> action_catalog;
  // Empty optional: the stored commands did not pass normalisation (sent as null).
  std::optional<std::vector<LocalCommandConfig>> commands;
  STTControlConfig stt;
  TranslationControlConfig translation;
  std::string updated_at;
};

base::Json ToJson(const MouseControlConfig& snapshot);

struct SideButtonControlUpdate {
  std::string id;
  std::string action;
  std::optional<std::string> click_action;
  std::optional<std::string> double_click_action;
  std::optional<std::string> long_press_action;
};

struct STTControlUpdate {
  std::optional<std::string> provider;
  std::optional<std::string> endpoint;
  std::optional<std::string> replacement_key;
  std::optional<std::string> api_key_camel;  // "apiKey"
  std::optional<std::string> api_key;        // "api_key"
  std::optional<std::string> model;
  std::optional<std::string> language;
};

struct TranslationDirectionUpdate {
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
};

struct TranslationControlUpdate {
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  std::optional<TranslationDirectionUpdate> selected_text;
  std::optional<TranslationDirectionUpdate> screenshot;
};

struct MouseControlUpdate {
  std::vector<SideButtonControlUpdate> side_buttons;
  std::optional<std::vector<LocalCommandConfig>> commands;
  std::optional<STTControlUpdate> stt;
  std::optional<TranslationControlUpdate> translation;
};

// Reads an update from a request body; a member of the wrong type is an error. A member that
// is missing or null is absent.
base::Result<MouseControlUpdate> MouseControlUpdateFromJson(const base::Json& body);

// The snapshot at a given time; the default (zero) time means the clock's current time.
MouseControlConfig MouseControlSnapshot(const Config& config, base::WallTime updated_at = {},
                                        const base::Clock& clock = base::RealClock());

// Applies an update; on an error (returned in the fixed words) the record is unchanged.
base::Error ApplyMouseControlUpdate(Config& config, const MouseControlUpdate& update);

// Trimmed commands in order; the first invalid entry is the error.
base::Result<std::vector<LocalCommandConfig>> NormalizeLocalCommands(
    const std::vector<LocalCommandConfig>& commands);

// "http" or "https" (any case) with a host.
bool ValidCommandURL(std::string_view url);

}  // namespace korvalune::config
