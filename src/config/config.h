// The user's configuration: one record with every section of config.json, its defaults for
// each distribution, and the file's load (never fails) and save.
//
// No lock inside: the owner guards a record with its configuration lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/actions.h"

namespace korvalune::config {

struct AgentsConfig {
  std::vector<std::string> associated;
  std::vector<std::string> hidden_agents;
  bool operator==(const AgentsConfig&) const = default;
};

struct STTConfig {
  std::string provider;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string language;
  bool operator==(const STTConfig&) const = default;
};

struct UIConfig {
  std::int64_t toast_duration_s = 0;
  bool show_transcription_preview = false;
  std::string locale;
  bool operator==(const UIConfig&) const = default;
};

struct DiagnosticsConfig {
  bool redact_text = false;
  std::string log_level;
  bool operator==(const DiagnosticsConfig&) const = default;
};

struct ButtonConfig {
  std::int64_t b_key_click_threshold_ms = 0;
  std::int64_t b_key_longpress_threshold_ms = 0;
  std::int64_t button_mapping_version = 0;
  std::string voice_button;
  std::string dictation_button;
  std::vector<SideButtonGestureConfig> side_buttons;
  bool operator==(const ButtonConfig&) const = default;
};

struct MouseContractStoredButton {
  std::string click_action;
  std::string long_press_action;
  bool operator==(const MouseContractStoredButton&) const = default;
};

struct MouseContractStoredConfig {
  std::int64_t config_revision = 0;
  std::map<std::string, MouseContractStoredButton> buttons;
  bool operator==(const MouseContractStoredConfig&) const = default;
};

struct MouseContractVersionStore {
  // Keyed by the contract version in decimal.
  std::map<std::string, MouseContractStoredConfig> versions;
  bool operator==(const MouseContractVersionStore&) const = default;
};

struct LocalCommandConfig {
  std::string id;
  std::string type;  // "url", "file", "text" or "folder"
  std::string phrase;
  std::string target;
  bool enabled = false;
  bool operator==(const LocalCommandConfig&) const = default;
};

struct TranslationDirection {
  std::string source_language;
  std::string target_language;
  bool operator==(const TranslationDirection&) const = default;
};

struct TranslationConfig {
  std::string source_language;
  std::string target_language;
  TranslationDirection selected_text;
  TranslationDirection screenshot;
  bool operator==(const TranslationConfig&) const = default;
};

struct Config {
  std::string distribution;
  AgentsConfig agents;
  STTConfig stt;
  UIConfig ui;
  DiagnosticsConfig diagnostics;
  ButtonConfig button;
  std::map<std::string, MouseContractVersionStore> mouse_contract_configs;
  std::vector<LocalCommandConfig> local_commands;
  TranslationConfig translation;
  std::string default_agent;
  bool default_agent_user_selected = false;
  bool setup_done = false;

  bool operator==(const Config&) const = default;

  // Writes the whole record to config.json (atomically, mode 0600).
  base::Error Save() const;
  base::Error SaveTo(const std::filesystem::path& path) const;
  // Appends the agent id unless an equal entry is already there.
  void AddAgent(std::string_view name);
  // An independent deep copy, taken through the file form.
  base::Result<Config> Clone() const;
};

// The defaults of a new configuration for a distribution ("domestic" or "global").
Config DefaultConfigFor(std::string_view distribution);
// The defaults for this build's distribution.
Config DefaultConfig();

// The file form: keys in file order, two-space indent, no final line feed.
base::Json ToJson(const Config& config);
std::string EncodeConfig(const Config& config);
// Lays the members of a decoded file over a record: keys the file lacks keep their values,
// wrong-typed members keep theirs, unknown keys are ignored.
void DecodeConfigOver(const base::Json& file, Config& config);

// What a load did, for callers and tests.
struct LoadReport {
  bool saved = false;                           // the file was written back
  bool migrated = false;                        // a migration or normalisation changed the record
  std::optional<std::filesystem::path> backup;  // where an unparsable file was kept
};

// Reads config.json of the configuration home for the given build distribution. Never
// fails: defaults, the file laid over them, migrations, a save when anything changed, and
// the structured logger's level.
Config LoadFor(std::string_view distribution, LoadReport* report = nullptr);
Config LoadFrom(const std::optional<std::filesystem::path>& path, std::string_view distribution,
                LoadReport* report = nullptr);
// LoadFor this build's distribution.
Config Load();

}  // namespace korvalune::config
