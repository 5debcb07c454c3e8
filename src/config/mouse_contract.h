// The second version of mouse settings: fixed, versioned device contracts (keys, gestures,
// allowed actions and defaults) and the user's choices stored per contract and version, each
// change checked against the revision the editor last saw.
//
// Every operation runs under the owner's configuration lock; none saves the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/actions.h"
#include "config/config.h"

namespace korvalune::config {

inline constexpr std::string_view kBluetoothContractID = "command_ble_0601_three_key";
inline constexpr std::string_view kDongleContractID = "dongle_24g_three_key";

struct MouseContractGestureDefinition {
  std::string default_action;
  std::vector<std::string> allowed_actions;
};

struct MouseContractButtonDefinition {
  std::string id;
  std::string label;
  int display_order = 0;
  std::string visual_anchor_id;
  // Keyed by gesture name ("click", "longPress").
  std::map<std::string, MouseContractGestureDefinition> gestures;
};

struct MouseContractDefinition {
  std::string id;
  std::int64_t version = 0;
  std::string visual_profile_id;
  std::string form_layout_profile_id;
  std::vector<MouseContractButtonDefinition> buttons;
};

// The built-in definitions.
const std::vector<MouseContractDefinition>& MouseContractDefinitions();
// The self-check every lookup runs.
base::Error ValidateMouseContractDefinition(const MouseContractDefinition& def);
// The built-in definition with exactly this id and version, checked.
base::Result<MouseContractDefinition> MouseContractDefinitionFor(std::string_view id,
                                                                 std::int64_t version);

struct MouseContractGesture {
  bool visible = true;
  std::string default_action_id;
  std::vector<std::string> allowed_action_ids;
  std::string current_action_id;
  bool operator==(const MouseContractGesture&) const = default;
};

struct MouseContractButtonSnapshot {
  std::string id;
  std::string label;
  int display_order = 0;
  std::string visual_anchor_id;
  std::map<std::string, MouseContractGesture> gestures;
  bool operator==(const MouseContractButtonSnapshot&) const = default;
};

struct MouseContractSnapshot {
  int schema_version = 1;
  std::string contract_id;
  std::int64_t contract_version = 0;
  std::int64_t config_revision = 0;
  std::vector<MouseContractButtonSnapshot> buttons;
  std::vector<MouseActionDefinition> action_catalog;
  std::string visual_profile_id;
  std::string form_layout_profile_id;
};

base::Json ToJson(const MouseContractSnapshot& snapshot);

struct MouseContractPatch {
  std::int64_t schema_version = 0;
  std::string contract_id;
  std::int64_t contract_version = 0;
  std::int64_t expected_config_revision = 0;
  std::string button_id;
  std::string gesture;
  std::string action_id;
};

struct MouseContractReset {
  std::int64_t schema_version = 0;
  std::string contract_id;
  std::int64_t contract_version = 0;
  std::int64_t expected_config_revision = 0;
};

// Request bodies; a member of the wrong type is an error, a missing one is zero.
base::Result<MouseContractPatch> MouseContractPatchFromJson(const base::Json& body);
base::Result<MouseContractReset> MouseContractResetFromJson(const base::Json& body);

// The payload of every error of this module: a code for the caller and the message.
struct MouseContractError {
  std::string code;
  std::string message;
};
base::Json ToJson(const MouseContractError& error);
base::Error MakeMouseContractError(std::string code, std::string message);
// The code when err itself is a MouseContractError (wrapped errors are not looked into).
std::string MouseContractErrorCode(const base::Error& err);

struct MouseContractSnapshotResult {
  MouseContractSnapshot snapshot;
  bool created = false;  // the stored defaults were just written into the record
};

// The definition and the stored choices (made valid first).
base::Result<MouseContractSnapshotResult> GetMouseContractSnapshot(Config& config,
                                                                   std::string_view contract_id,
                                                                   std::int64_t version);
base::Result<MouseContractSnapshot> ApplyMouseContractPatch(Config& config,
                                                            std::string_view active_id,
                                                            std::int64_t active_version,
                                                            const MouseContractPatch& patch);
base::Result<MouseContractSnapshot> ResetMouseContract(Config& config, std::string_view active_id,
                                                       std::int64_t active_version,
                                                       const MouseContractReset& reset);

// The actions to bind for one key of a contract: (click, "disabled", long press) from the
// stored choices, or the defaults when none are stored. Empty for an unknown contract or key.
// Does not write the record.
std::optional<MouseGestureActions> MouseGestureActionsForContractButton(
    const Config& config, std::string_view contract_id, std::int64_t version,
    std::string_view button_id);

}  // namespace korvalune::config
