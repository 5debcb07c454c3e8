/*
 * Keeps the fixed table of mouse actions and turns action text into values that table allows.
 * Lookups go through Find, which normalises the id and searches an index of pointers into the
 * table; the validity, gesture and normalising functions build on it. The functions for a whole
 * key apply them gesture by gesture, so an unknown or misplaced action ends as "disabled" and not
 * as an error. Table and index are built on first use and not changed afterwards, so callers need
 * no set-up call.
 */
#include "config/actions.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace korvalune::config {
namespace {

// Row order is what MouseActionCatalog and its JSON list show. Ids must be trimmed lower case,
// because Find compares them with normalised text.
const std::vector<MouseActionDefinition>& Catalog() {
  static const std::vector<MouseActionDefinition> rows = [] {
    const std::string click(kGestureClick), dbl(kGestureDoubleClick), lp(kGestureLongPress);
    // A legacy gesture must be among the row's allowed ones, or LegacyGestureActionsForAction
    // would yield a pair that NormalizeGestureActions turns off.
    return std::vector<MouseActionDefinition>{
        {"disabled", "无操作", {click, dbl, lp}, false, "", false},
        {"voice_input", "语音输入", {lp}, true, lp, false},
        {"voice_input_toggle", "持续语音输入", {click}, false, click, false},
        {"ai_assistant", "AI 助手", {lp}, true, lp, false},
        {"enter_send", "回车/发送", {click, lp}, false, click, true},
        {"show_desktop", "回到桌面", {click, lp}, false, click, true},
        {"open_mavlin", "打开AI助手", {click}, false, click, true},
        {"lock_screen", "一键锁屏", {click, lp}, false, click, true},
        {"voice_translate", "语音翻译", {lp}, true, lp, false},
        {"selected_text_translate", "划词翻译", {click, lp}, false, click, true},
        {"screenshot_translate", "截图翻译", {click, lp}, false, click, true},
    };
  }();
  return rows;
}

// The stored pointers stay valid because the catalog vector is static and const, so its rows never
// move.
const std::map<std::string, const MouseActionDefinition*, std::less<>>& ByID() {
  static const auto index = [] {
    std::map<std::string, const MouseActionDefinition*, std::less<>> m;
    for (const MouseActionDefinition& d : Catalog()) m.emplace(d.id, &d);
    return m;
  }();
  return index;
}

// Null for an unknown id, and for a blank one since no row has an empty id. " Enter_Send " finds
// "enter_send".
const MouseActionDefinition* Find(std::string_view id) {
  const auto& index = ByID();
  auto it = index.find(NormalizeMouseActionID(id));
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

base::Json ToJson(const MouseActionDefinition& def) {
  base::Json j = base::Json::object();
  j["id"] = def.id;
  j["label"] = def.label;
  j["gestures"] = def.allowed_gestures;
  j["recording"] = def.recording;
  return j;
}

base::Json ToJson(const std::vector<MouseActionDefinition>& defs) {
  base::Json j = base::Json::array();
  for (const MouseActionDefinition& d : defs) j.push_back(ToJson(d));
  return j;
}

std::vector<MouseActionDefinition> MouseActionCatalog() { return Catalog(); }

std::optional<MouseActionDefinition> MouseActionDefinitionByID(std::string_view id) {
  if (const MouseActionDefinition* d = Find(id)) return *d;
  return std::nullopt;
}

std::string NormalizeMouseActionID(std::string_view id) { return base::NormalizeWord(id); }

// Only the action is normalised; the gesture must match exactly, so "doubleclick" fits no row's
// list.
bool MouseActionAllowedForGesture(std::string_view action, std::string_view gesture) {
  const MouseActionDefinition* d = Find(action);
  if (!d) return false;
  if (d->id == kActionDisabled) return true;
  return std::find(d->allowed_gestures.begin(), d->allowed_gestures.end(), gesture) !=
         d->allowed_gestures.end();
}

bool ValidMouseAction(std::string_view action) { return Find(action) != nullptr; }

// Returns the row's own id, not the caller's spelling, so results can be compared directly with
// catalog ids.
std::string NormalizeMouseAction(std::string_view action) {
  if (const MouseActionDefinition* d = Find(action)) return d->id;
  return std::string(kActionDisabled);
}

// A known action can still be dropped: "voice_input" as click action passes the lookup but allows
// only a long press, so it becomes "disabled".
MouseGestureActions NormalizeGestureActions(const MouseGestureActions& actions) {
  auto one = [](std::string_view action, std::string_view gesture) {
    std::string a = NormalizeMouseAction(action);
    return MouseActionAllowedForGesture(a, gesture) ? a : std::string(kActionDisabled);
  };
  return {one(actions.click_action, kGestureClick),
          one(actions.double_click_action, kGestureDoubleClick),
          one(actions.long_press_action, kGestureLongPress)};
}

// "enter_send" lands on click alone, although its row allows a long press too.
MouseGestureActions LegacyGestureActionsForAction(std::string_view action) {
  const std::string off(kActionDisabled);
  MouseGestureActions out{off, off, off};
  const MouseActionDefinition* d = Find(action);
  if (!d || d->id == kActionDisabled) return out;
  if (d->legacy_gesture == kGestureClick) out.click_action = d->id;
  if (d->legacy_gesture == kGestureDoubleClick) out.double_click_action = d->id;
  if (d->legacy_gesture == kGestureLongPress) out.long_press_action = d->id;
  return out;
}

// Normalising first skips misplaced actions: click "voice_input" with long press "ai_assistant"
// gives "ai_assistant".
std::string PrimaryMouseAction(const MouseGestureActions& actions) {
  const MouseGestureActions n = NormalizeGestureActions(actions);
  for (const std::string* a : {&n.click_action, &n.double_click_action, &n.long_press_action}) {
    if (*a != kActionDisabled) return *a;
  }
  return std::string(kActionDisabled);
}

// An id other than the two side buttons gets "disabled" for all three gestures.
MouseGestureActions DefaultMouseGestureActionsForSideButton(std::string_view id) {
  const std::string key = base::NormalizeWord(id);
  if (key == kSideButton1) return {"open_mavlin", "disabled", "ai_assistant"};
  if (key == kSideButton2) return {"enter_send", "disabled", "voice_input"};
  return {"disabled", "disabled", "disabled"};
}

std::vector<SideButtonGestureConfig> DefaultSideButtonGestureConfigs() {
  std::vector<SideButtonGestureConfig> out;
  for (std::string_view id : {kSideButton1, kSideButton2}) {
    // Passing the defaults through the catalog keeps them consistent with it if a row's gestures
    // change.
    const MouseGestureActions a =
        NormalizeGestureActions(DefaultMouseGestureActionsForSideButton(id));
    out.push_back({std::string(id), a.click_action, a.double_click_action, a.long_press_action});
  }
  return out;
}

}  // namespace korvalune::config
