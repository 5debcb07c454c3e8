// The two programmable keys as side buttons: the per-key gesture table read from the stored
// entries (or from the legacy key mapping when there are none), and the legacy mapping kept
// in step with the entries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/actions.h"
#include "config/config.h"

namespace korvalune::config {

// Both side-button ids, always present.
using SideButtonTable = std::map<std::string, MouseGestureActions, std::less<>>;

// "side_button_1" or "side_button_2" for an id that is one of them after trimming and
// lower-casing; otherwise the error "unknown side button id %q".
base::Result<std::string> ControlSideButtonID(std::string_view id);
// The side-button id of a legacy key name ("ai", "aikey", "ai_key", "b", "bkey", "b_key"),
// or empty.
std::string SideButtonIDForButtonName(std::string_view name);

SideButtonTable SideButtonGestureActionsByID(const Config& config);
std::vector<SideButtonGestureConfig> LegacySideButtonGestureConfigs(const Config& config);
// Each overlay action that is neither empty nor "disabled" replaces the base's; normalised.
MouseGestureActions MergeGestureActions(const MouseGestureActions& base,
                                        const MouseGestureActions& overlay);
std::vector<SideButtonGestureConfig> SideButtonGestureConfigsFromActions(
    const SideButtonTable& table);
// Rewrites the stored list in its normal form; true when that changed it.
bool NormalizeStoredSideButtonGestures(Config& config);
// "ai" when side button 1 has the action on any gesture, else "b" for side button 2, else
// "disabled".
std::string ButtonNameForConfiguredAction(const SideButtonTable& table, std::string_view action);
void SyncLegacyButtonFieldsFromSideButtons(Config& config);
// The actions of a side button; three "disabled" for any other id (legacy names included).
MouseGestureActions MouseGestureActionsForSideButton(const Config& config, std::string_view id);

}  // namespace korvalune::config
