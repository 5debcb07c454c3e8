// The mouse action catalog: the eleven actions a key gesture can trigger and the gestures
// each allows, with the normalisation every stored or requested action goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace korvalune::config {

// A key gesture: exactly "click", "doubleClick" or "longPress" (case included).
using MouseGesture = std::string;
inline constexpr std::string_view kGestureClick = "click";
inline constexpr std::string_view kGestureDoubleClick = "doubleClick";
inline constexpr std::string_view kGestureLongPress = "longPress";

inline constexpr std::string_view kActionDisabled = "disabled";

struct MouseActionDefinition {
  std::string id;
  std::string label;
  std::vector<MouseGesture> allowed_gestures;
  bool recording = false;
  MouseGesture legacy_gesture;   // not serialised
  bool core_executable = false;  // not serialised

  bool operator==(const MouseActionDefinition&) const = default;
};

// {"id", "label", "gestures", "recording"}.
base::Json ToJson(const MouseActionDefinition& def);
base::Json ToJson(const std::vector<MouseActionDefinition>& defs);

// The actions of one key.
struct MouseGestureActions {
  std::string click_action;
  std::string double_click_action;
  std::string long_press_action;

  bool operator==(const MouseGestureActions&) const = default;
};

// One side-button entry of the configuration file.
struct SideButtonGestureConfig {
  std::string id;
  std::string click_action;
  std::string double_click_action;
  std::string long_press_action;

  bool operator==(const SideButtonGestureConfig&) const = default;
};

inline constexpr std::string_view kSideButton1 = "side_button_1";  // the AI key
inline constexpr std::string_view kSideButton2 = "side_button_2";  // the voice key

// A fresh copy of the catalog, in catalog order.
std::vector<MouseActionDefinition> MouseActionCatalog();
// The row of the normalised id.
std::optional<MouseActionDefinition> MouseActionDefinitionByID(std::string_view id);
// Trimmed and lower-cased.
std::string NormalizeMouseActionID(std::string_view id);
// "disabled" allows any gesture text; any other catalog action exactly its own gestures.
bool MouseActionAllowedForGesture(std::string_view action, std::string_view gesture);
bool ValidMouseAction(std::string_view action);
// The catalog id, or "disabled" for a blank or unknown action.
std::string NormalizeMouseAction(std::string_view action);
// Each action normalised; one its gesture does not allow becomes "disabled".
MouseGestureActions NormalizeGestureActions(const MouseGestureActions& actions);
// The action on its legacy gesture, "disabled" on the other two.
MouseGestureActions LegacyGestureActionsForAction(std::string_view action);
// The first action that is not "disabled" in the order click, double click, long press.
std::string PrimaryMouseAction(const MouseGestureActions& actions);
MouseGestureActions DefaultMouseGestureActionsForSideButton(std::string_view id);
std::vector<SideButtonGestureConfig> DefaultSideButtonGestureConfigs();

}  // namespace korvalune::config
