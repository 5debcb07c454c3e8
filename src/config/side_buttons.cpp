/*
 * Translates between the per-key gesture entries and the older voice_button and dictation_button
 * fields. Reading starts from a table with both keys disabled and lays the stored entries over it,
 * or entries derived from the older fields when the stored list is empty. Writing turns the table
 * back into a two-entry list. Once NormalizeStoredSideButtonGestures has filled that list, the
 * older fields no longer feed the table and are only refreshed from it by
 * SyncLegacyButtonFieldsFromSideButtons.
 */
#include "config/side_buttons.h"

#include "base/format.h"
#include "base/text.h"

namespace korvalune::config {
namespace {

MouseGestureActions AllDisabled() {
  const std::string off(kActionDisabled);
  return {off, off, off};
}

SideButtonTable EmptyTable() {
  return {{std::string(kSideButton1), AllDisabled()}, {std::string(kSideButton2), AllDisabled()}};
}

// An entry with an unknown id is skipped. When an id repeats, the last entry replaces the earlier
// one whole; their gestures are not merged.
void SetFromEntries(SideButtonTable& table, const std::vector<SideButtonGestureConfig>& entries) {
  for (const SideButtonGestureConfig& e : entries) {
    auto id = ControlSideButtonID(e.id);
    if (!id) continue;
    table[*id] =
        NormalizeGestureActions({e.click_action, e.double_click_action, e.long_press_action});
  }
}

}  // namespace

base::Result<std::string> ControlSideButtonID(std::string_view id) {
  const std::string key = base::NormalizeWord(id);
  if (key == kSideButton1 || key == kSideButton2) return key;
  return std::unexpected(base::Errorf("unknown side button id %q", id));
}

std::string SideButtonIDForButtonName(std::string_view name) {
  const std::string key = base::NormalizeWord(name);
  if (key == "ai" || key == "aikey" || key == "ai_key") return std::string(kSideButton1);
  if (key == "b" || key == "bkey" || key == "b_key") return std::string(kSideButton2);
  return {};
}

SideButtonTable SideButtonGestureActionsByID(const Config& config) {
  SideButtonTable table = EmptyTable();
  if (config.button.side_buttons.empty()) {
    SetFromEntries(table, LegacySideButtonGestureConfigs(config));
  } else {
    SetFromEntries(table, config.button.side_buttons);
  }
  return table;
}

std::vector<SideButtonGestureConfig> LegacySideButtonGestureConfigs(const Config& config) {
  SideButtonTable table = EmptyTable();
  const std::string off(kActionDisabled);
  auto merge = [&](std::string_view name, const char* action) {
    const std::string id = SideButtonIDForButtonName(name);
    if (id.empty()) return;
    // The older mapping knows one action per key, and it lands on the long press.
    table[id] = MergeGestureActions(table[id], {off, off, action});
  };
  // The order decides a clash: with voice_button "ai" and dictation_button "ai_key" both name
  // side_button_1, so "voice_input" replaces "ai_assistant" on its long press.
  merge(config.button.voice_button, "ai_assistant");
  merge(config.button.dictation_button, "voice_input");
  return SideButtonGestureConfigsFromActions(table);
}

MouseGestureActions MergeGestureActions(const MouseGestureActions& base,
                                        const MouseGestureActions& overlay) {
  MouseGestureActions out = base;
  // An overlay cannot switch a gesture off: "disabled" there leaves the base's action standing.
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty() && src != kActionDisabled) dst = src;
  };
  take(out.click_action, overlay.click_action);
  take(out.double_click_action, overlay.double_click_action);
  take(out.long_press_action, overlay.long_press_action);
  return NormalizeGestureActions(out);
}

std::vector<SideButtonGestureConfig> SideButtonGestureConfigsFromActions(
    const SideButtonTable& table) {
  std::vector<SideButtonGestureConfig> out;
  // The fixed order and length give equal tables equal lists, which the comparison in
  // NormalizeStoredSideButtonGestures relies on; a stored list in another order counts as changed.
  for (std::string_view id : {kSideButton1, kSideButton2}) {
    auto it = table.find(id);
    const MouseGestureActions a =
        NormalizeGestureActions(it == table.end() ? AllDisabled() : it->second);
    out.push_back({std::string(id), a.click_action, a.double_click_action, a.long_press_action});
  }
  return out;
}

bool NormalizeStoredSideButtonGestures(Config& config) {
  std::vector<SideButtonGestureConfig> next =
      SideButtonGestureConfigsFromActions(SideButtonGestureActionsByID(config));
  // Compared before the move below, which empties `next` into the configuration.
  const bool changed = next != config.button.side_buttons;
  config.button.side_buttons = std::move(next);
  return changed;
}

std::string ButtonNameForConfiguredAction(const SideButtonTable& table, std::string_view action) {
  auto has = [&](std::string_view id) {
    auto it = table.find(id);
    if (it == table.end()) return false;
    const MouseGestureActions a = NormalizeGestureActions(it->second);
    return a.click_action == action || a.double_click_action == action ||
           a.long_press_action == action;
  };
  // Button 1 is asked first, so an action set on both keys is reported as "ai" only.
  if (has(kSideButton1)) return "ai";
  if (has(kSideButton2)) return "b";
  return std::string(kActionDisabled);
}

void SyncLegacyButtonFieldsFromSideButtons(Config& config) {
  // The table is taken once, before either field is written: with no stored entries it is derived
  // from these same two fields, and a second read would see the first assignment.
  const SideButtonTable table = SideButtonGestureActionsByID(config);
  config.button.voice_button = ButtonNameForConfiguredAction(table, "ai_assistant");
  config.button.dictation_button = ButtonNameForConfiguredAction(table, "voice_input");
}

MouseGestureActions MouseGestureActionsForSideButton(const Config& config, std::string_view id) {
  auto key = ControlSideButtonID(id);
  if (!key) return AllDisabled();
  const SideButtonTable table = SideButtonGestureActionsByID(config);
  // The find needs no end check, since ControlSideButtonID yields only the two ids that EmptyTable
  // puts in.
  return table.find(*key)->second;
}

}  // namespace korvalune::config
