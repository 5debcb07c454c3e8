/*
 * Defines the built-in mouse contracts and keeps the user's button choices for them in the
 * configuration, under contract id and version. Requests arrive as JSON, become a patch or reset,
 * and are checked against the active contract before the stored choices change. EnsureStored must
 * run before Stored is used, because it replaces missing or invalid choices by the defaults. A
 * revision number guards each change: the caller sends the one it last saw, and success raises it
 * by one. Results go back as a snapshot joining definition and choices, and refusals as errors
 * carrying a code. Nothing here saves the configuration; that is left to the caller.
 */
#include "config/mouse_contract.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/text.h"

namespace korvalune::config {
namespace {

using base::Json;

// These strings leave the program through ToJson(MouseContractError) and MouseContractErrorCode,
// so changing one changes what clients see.
constexpr const char* kCodeSchema = "invalid_schema_version";
constexpr const char* kCodeChanged = "device_contract_changed";
constexpr const char* kCodeUnsupported = "unsupported_device_contract";
constexpr const char* kCodeButton = "unknown_button";
constexpr const char* kCodeGesture = "unknown_gesture";
constexpr const char* kCodeAction = "invalid_action";
constexpr const char* kCodeRevision = "config_revision_conflict";

// The two lists differ on purpose of gesture: "voice_input_toggle" and "open_mavlin" are for
// clicks only, "voice_input", "ai_assistant" and "voice_translate" for long presses only. A
// default has to appear in its gesture's list, or ValidateMouseContractDefinition refuses the
// contract.
std::vector<MouseContractButtonDefinition> ThreeKeyButtons() {
  const std::vector<std::string> click_allowed = {"disabled",
                                                  "voice_input_toggle",
                                                  "enter_send",
                                                  "show_desktop",
                                                  "open_mavlin",
                                                  "lock_screen",
                                                  "selected_text_translate",
                                                  "screenshot_translate"};
  const std::vector<std::string> long_press_allowed = {"disabled",
                                                       "voice_input",
                                                       "ai_assistant",
                                                       "enter_send",
                                                       "show_desktop",
                                                       "lock_screen",
                                                       "voice_translate",
                                                       "selected_text_translate",
                                                       "screenshot_translate"};
  auto button = [&](const char* id, const char* label, int order, const char* click,
                    const char* long_press) {
    // The id doubles as the visual anchor, so unique ids give unique anchors as well.
    MouseContractButtonDefinition b{id, label, order, id, {}};
    b.gestures[std::string(kGestureClick)] = {click, click_allowed};
    b.gestures[std::string(kGestureLongPress)] = {long_press, long_press_allowed};
    return b;
  };
  return {button("ai_key", "AI键", 1, "open_mavlin", "ai_assistant"),
          button("voice_key", "语音键", 2, "voice_input_toggle", "voice_input"),
          button("m_key", "M键", 3, "enter_send", "voice_translate")};
}

// The pointer refers into b and must not outlive it; null means the button does not define the
// gesture.
const MouseContractGestureDefinition* GestureOf(const MouseContractButtonDefinition& b,
                                                std::string_view gesture) {
  auto it = b.gestures.find(std::string(gesture));
  return it == b.gestures.end() ? nullptr : &it->second;
}

// Accepts null and answers false, so a GestureOf result can be passed straight in.
bool Allowed(const MouseContractGestureDefinition* g, std::string_view action) {
  return g && std::find(g->allowed_actions.begin(), g->allowed_actions.end(), action) !=
                  g->allowed_actions.end();
}

// Looks up with find and inserts nothing, which is why it works on a const record where Stored
// cannot.
const MouseContractStoredConfig* StoredFor(const Config& config, std::string_view id,
                                           std::int64_t version) {
  auto c = config.mouse_contract_configs.find(std::string(id));
  if (c == config.mouse_contract_configs.end()) return nullptr;
  auto v = c->second.versions.find(std::to_string(version));
  return v == c->second.versions.end() ? nullptr : &v->second;
}

// Needs a button that defines both gestures, as ThreeKeyButtons builds them: the lookups are
// dereferenced without a test.
MouseContractStoredButton DefaultsOf(const MouseContractButtonDefinition& b) {
  return {GestureOf(b, kGestureClick)->default_action,
          GestureOf(b, kGestureLongPress)->default_action};
}

// The choices are judged as a whole: one action that is no longer allowed makes EnsureStored
// replace every button's choices, not just that one.
bool StoredValid(const MouseContractDefinition& def, const MouseContractStoredConfig& stored) {
  // The largest revision could not grow any further.
  if (stored.config_revision < 1 ||
      stored.config_revision == std::numeric_limits<std::int64_t>::max()) {
    return false;
  }
  // Equal counts, together with finding each defined id below, mean that the stored ids are
  // exactly the defined ones, with no extras.
  if (stored.buttons.size() != def.buttons.size()) return false;
  for (const MouseContractButtonDefinition& b : def.buttons) {
    auto it = stored.buttons.find(b.id);
    if (it == stored.buttons.end()) return false;
    if (!Allowed(GestureOf(b, kGestureClick), it->second.click_action) ||
        !Allowed(GestureOf(b, kGestureLongPress), it->second.long_press_action)) {
      return false;
    }
  }
  return true;
}

// Makes the stored choices valid, replacing them by the defaults when they are not; true
// when the defaults were written.
bool EnsureStored(Config& config, const MouseContractDefinition& def) {
  // Indexing creates missing entries. A new one has revision 0, which StoredValid refuses, so
  // missing and broken choices take the same path to the defaults.
  MouseContractStoredConfig& stored =
      config.mouse_contract_configs[def.id].versions[std::to_string(def.version)];
  if (StoredValid(def, stored)) return false;
  stored = {};
  // Revisions start again at 1, so a caller still holding, say, revision 7 gets a conflict and has
  // to read a new snapshot.
  stored.config_revision = 1;
  for (const MouseContractButtonDefinition& b : def.buttons) stored.buttons[b.id] = DefaultsOf(b);
  return true;
}

// Call it after EnsureStored: on its own it would insert an empty record. The reference stays good
// while other contracts are added, since std::map does not move its elements.
MouseContractStoredConfig& Stored(Config& config, const MouseContractDefinition& def) {
  return config.mouse_contract_configs[def.id].versions[std::to_string(def.version)];
}

// Copies what it needs from both arguments, so the snapshot stays as it is when the configuration
// changes later.
MouseContractSnapshot SnapshotOf(const MouseContractDefinition& def,
                                 const MouseContractStoredConfig& stored) {
  MouseContractSnapshot s;
  s.schema_version = 1;
  s.contract_id = def.id;
  s.contract_version = def.version;
  s.config_revision = stored.config_revision;
  // Sorting pointers leaves the shared definition untouched and avoids copying its buttons.
  std::vector<const MouseContractButtonDefinition*> ordered;
  for (const MouseContractButtonDefinition& b : def.buttons) ordered.push_back(&b);
  // Display orders are unique (the self-check makes sure).
  std::sort(ordered.begin(), ordered.end(),
            [](auto* a, auto* b) { return a->display_order < b->display_order; });
  for (const MouseContractButtonDefinition* b : ordered) {
    MouseContractButtonSnapshot bs{b->id, b->label, b->display_order, b->visual_anchor_id, {}};
    auto it = stored.buttons.find(b->id);
    for (const auto& [name, g] : b->gestures) {
      std::string current;
      if (it != stored.buttons.end()) {
        // Every gesture other than click is read as the long press. This holds while buttons
        // define just these two; a third would need its own stored field and a case here.
        current = name == kGestureClick ? it->second.click_action : it->second.long_press_action;
      }
      bs.gestures[name] = {true, g.default_action, g.allowed_actions, current};
    }
    s.buttons.push_back(std::move(bs));
  }
  s.action_catalog = MouseActionCatalog();
  s.visual_profile_id = def.visual_profile_id;
  s.form_layout_profile_id = def.form_layout_profile_id;
  return s;
}

// Checks 1 to 3 of every change: schema, active contract, definition.
base::Result<MouseContractDefinition> CheckRequest(std::int64_t schema_version,
                                                   std::string_view contract_id,
                                                   std::int64_t contract_version,
                                                   std::string_view active_id,
                                                   std::int64_t active_version) {
  if (schema_version != 1) {
    return std::unexpected(
        MakeMouseContractError(kCodeSchema, "unsupported device contract schema version"));
  }
  // A request made for a contract that is no longer active stops here, before its button or
  // revision is looked at. Past this point the requested and active identities are equal.
  if (contract_id != active_id || contract_version != active_version) {
    return std::unexpected(
        MakeMouseContractError(kCodeChanged, "active device contract has changed"));
  }
  return MouseContractDefinitionFor(active_id, active_version);
}

base::Error RevisionConflict() {
  return MakeMouseContractError(kCodeRevision, "device config revision has changed");
}

// Reading request bodies.
base::Error ReadInt(const Json& body, const char* key, std::int64_t& out) {
  // An absent or null key is no error and leaves out as it was, so the request keeps its initial
  // value and the later checks judge it.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  // A number written as 1.0 is refused because it parses as floating point, and an unsigned value
  // above the int64 maximum is refused rather than wrapped to a negative one.
  const bool fits = it->is_number_integer() &&
                    (!it->is_number_unsigned() ||
                     it->get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) return base::Errorf("invalid device contract request: %s must be an integer", key);
  out = it->get<std::int64_t>();
  return {};
}

base::Error ReadText(const Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Errorf("invalid device contract request: %s must be a string", key);
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Built once, on the first call, and alive until the program ends, so the reference can be kept.
// The two contracts differ only in their id; buttons and profiles are the same.
const std::vector<MouseContractDefinition>& MouseContractDefinitions() {
  static const std::vector<MouseContractDefinition> defs = {
      {std::string(kBluetoothContractID), 1, "command_ble_0601_three_key_visual_v1",
       "command_ble_0601_three_key_form_v1", ThreeKeyButtons()},
      {std::string(kDongleContractID), 1, "command_ble_0601_three_key_visual_v1",
       "command_ble_0601_three_key_form_v1", ThreeKeyButtons()},
  };
  return defs;
}

base::Error ValidateMouseContractDefinition(const MouseContractDefinition& def) {
  auto blank = [](std::string_view s) { return base::TrimSpace(s).empty(); };
  if (blank(def.id) || blank(def.visual_profile_id) || blank(def.form_layout_profile_id) ||
      def.version <= 0) {
    return base::Error("invalid mouse contract identity or profiles");
  }
  std::set<std::string> ids, anchors;
  std::set<int> orders;
  for (const MouseContractButtonDefinition& b : def.buttons) {
    // insert().second is false for a value already in the set, so one pass finds duplicate ids,
    // display orders and anchors. SnapshotOf relies on the orders being unique for a stable
    // sequence.
    if (blank(b.id) || blank(b.visual_anchor_id) || !ids.insert(b.id).second ||
        !orders.insert(b.display_order).second || !anchors.insert(b.visual_anchor_id).second) {
      return base::Errorf("invalid or duplicate mouse contract button %q", b.id);
    }
    for (const auto& [gesture, g] : b.gestures) {
      // The default must be in the button's own list, and each listed action must also suit the
      // gesture in general, so a fresh set of defaults passes StoredValid.
      if (!Allowed(&g, g.default_action)) {
        return base::Errorf("default action %q is not allowed for %s.%s", g.default_action, b.id,
                            gesture);
      }
      for (const std::string& action : g.allowed_actions) {
        if (!MouseActionAllowedForGesture(action, gesture)) {
          return base::Errorf("action %q is invalid for %s.%s", action, b.id, gesture);
        }
      }
    }
  }
  return {};
}

base::Result<MouseContractDefinition> MouseContractDefinitionFor(std::string_view id,
                                                                 std::int64_t version) {
  for (const MouseContractDefinition& def : MouseContractDefinitions()) {
    if (def.id != id || def.version != version) continue;
    // An Error converts to true when it holds a failure. The check runs at each lookup, so a
    // faulty definition is reported as unsupported instead of being used.
    if (ValidateMouseContractDefinition(def)) {
      return std::unexpected(
          MakeMouseContractError(kCodeUnsupported, "device contract is invalid"));
    }
    // Returns a copy, so iterators and pointers that callers take into the result are tied to
    // their own local.
    return def;
  }
  return std::unexpected(
      MakeMouseContractError(kCodeUnsupported, "device contract is not supported"));
}

// Buttons are written as an array, which keeps the snapshot's display order; gestures are an
// object keyed by gesture name.
Json ToJson(const MouseContractSnapshot& s) {
  Json j = Json::object();
  j["schemaVersion"] = s.schema_version;
  j["contractId"] = s.contract_id;
  j["contractVersion"] = s.contract_version;
  j["configRevision"] = s.config_revision;
  Json buttons = Json::array();
  for (const MouseContractButtonSnapshot& b : s.buttons) {
    Json e = Json::object();
    e["id"] = b.id;
    e["label"] = b.label;
    e["displayOrder"] = b.display_order;
    e["visualAnchorId"] = b.visual_anchor_id;
    Json gestures = Json::object();
    for (const auto& [name, g] : b.gestures) {
      Json ge = Json::object();
      ge["visible"] = g.visible;
      ge["defaultActionId"] = g.default_action_id;
      ge["allowedActionIds"] = g.allowed_action_ids;
      ge["currentActionId"] = g.current_action_id;
      gestures[name] = std::move(ge);
    }
    e["gestures"] = std::move(gestures);
    buttons.push_back(std::move(e));
  }
  j["buttons"] = std::move(buttons);
  j["actionCatalog"] = ToJson(s.action_catalog);
  j["visualProfileId"] = s.visual_profile_id;
  j["formLayoutProfileId"] = s.form_layout_profile_id;
  return j;
}

// Checks types only and stops at the first bad field; whether the values make sense is left to
// ApplyMouseContractPatch. These errors have no MouseContractError payload, so
// MouseContractErrorCode gives an empty string for them.
base::Result<MouseContractPatch> MouseContractPatchFromJson(const Json& body) {
  if (!body.is_object()) {
    return std::unexpected(base::Error("invalid device contract request: not an object"));
  }
  MouseContractPatch p;
  for (auto [key, out] : {std::pair{"schemaVersion", &p.schema_version},
                          {"contractVersion", &p.contract_version},
                          {"expectedConfigRevision", &p.expected_config_revision}}) {
    if (base::Error e = ReadInt(body, key, *out)) return std::unexpected(e);
  }
  for (auto [key, out] : {std::pair{"contractId", &p.contract_id},
                          {"buttonId", &p.button_id},
                          {"gesture", &p.gesture},
                          {"actionId", &p.action_id}}) {
    if (base::Error e = ReadText(body, key, *out)) return std::unexpected(e);
  }
  return p;
}

base::Result<MouseContractReset> MouseContractResetFromJson(const Json& body) {
  if (!body.is_object()) {
    return std::unexpected(base::Error("invalid device contract request: not an object"));
  }
  MouseContractReset r;
  for (auto [key, out] : {std::pair{"schemaVersion", &r.schema_version},
                          {"contractVersion", &r.contract_version},
                          {"expectedConfigRevision", &r.expected_config_revision}}) {
    if (base::Error e = ReadInt(body, key, *out)) return std::unexpected(e);
  }
  if (base::Error e = ReadText(body, "contractId", r.contract_id)) return std::unexpected(e);
  return r;
}

Json ToJson(const MouseContractError& error) {
  Json j = Json::object();
  j["code"] = error.code;
  j["message"] = error.message;
  return j;
}

base::Error MakeMouseContractError(std::string code, std::string message) {
  // The message is needed twice, as the error's text and in the payload, so it is copied before
  // the move below empties it.
  std::string text = message;
  return base::Error::Typed(std::move(text),
                            MouseContractError{std::move(code), std::move(message)});
}

// An empty string means that the error did not come from MakeMouseContractError.
std::string MouseContractErrorCode(const base::Error& err) {
  const MouseContractError* e = err.Payload<MouseContractError>();
  return e ? e->code : std::string();
}

// Takes a mutable record because even a read may write defaults into it. The flag beside the
// snapshot tells the caller that this happened and the configuration now differs from its saved
// form.
base::Result<MouseContractSnapshotResult> GetMouseContractSnapshot(Config& config,
                                                                   std::string_view contract_id,
                                                                   std::int64_t version) {
  auto def = MouseContractDefinitionFor(contract_id, version);
  if (!def) return std::unexpected(def.error());
  const bool created = EnsureStored(config, *def);
  return MouseContractSnapshotResult{SnapshotOf(*def, Stored(config, *def)), created};
}

base::Result<MouseContractSnapshot> ApplyMouseContractPatch(Config& config,
                                                            std::string_view active_id,
                                                            std::int64_t active_version,
                                                            const MouseContractPatch& patch) {
  auto def = CheckRequest(patch.schema_version, patch.contract_id, patch.contract_version,
                          active_id, active_version);
  if (!def) return std::unexpected(def.error());
  auto button = std::find_if(def->buttons.begin(), def->buttons.end(),
                             [&](const auto& b) { return b.id == patch.button_id; });
  if (button == def->buttons.end()) {
    return std::unexpected(MakeMouseContractError(kCodeButton, "unknown device contract button"));
  }
  const MouseContractGestureDefinition* gesture = GestureOf(*button, patch.gesture);
  if (!gesture) {
    return std::unexpected(
        MakeMouseContractError(kCodeGesture, "unknown or hidden device contract gesture"));
  }
  // The normalised id is what gets checked and stored, so the spelling a client sent does not
  // reach the configuration.
  const std::string action = NormalizeMouseActionID(patch.action_id);
  if (!Allowed(gesture, action) || !MouseActionAllowedForGesture(action, patch.gesture)) {
    return std::unexpected(
        MakeMouseContractError(kCodeAction, "action is not allowed for this button gesture"));
  }
  // The checks above leave the configuration untouched. From here it may change even if the
  // request fails: defaults written now stay in place when the revision then conflicts.
  EnsureStored(config, *def);
  MouseContractStoredConfig& stored = Stored(config, *def);
  if (patch.expected_config_revision != stored.config_revision) {
    return std::unexpected(RevisionConflict());
  }
  MouseContractStoredButton& b = stored.buttons[button->id];
  (patch.gesture == kGestureClick ? b.click_action : b.long_press_action) = action;
  // Cannot overflow, since StoredValid refuses the largest revision. Two clients that both read
  // revision 3 cannot both succeed: the first makes it 4 and the second gets a conflict. Setting
  // the action already in place raises it too.
  stored.config_revision += 1;
  return SnapshotOf(*def, stored);
}

base::Result<MouseContractSnapshot> ResetMouseContract(Config& config, std::string_view active_id,
                                                       std::int64_t active_version,
                                                       const MouseContractReset& reset) {
  auto def = CheckRequest(reset.schema_version, reset.contract_id, reset.contract_version,
                          active_id, active_version);
  if (!def) return std::unexpected(def.error());
  EnsureStored(config, *def);
  MouseContractStoredConfig& stored = Stored(config, *def);
  if (reset.expected_config_revision != stored.config_revision) {
    return std::unexpected(RevisionConflict());
  }
  for (const MouseContractButtonDefinition& b : def->buttons) stored.buttons[b.id] = DefaultsOf(b);
  // The count goes on instead of returning to 1: a reset at revision 7 gives 8, so snapshots taken
  // before it are recognised as stale.
  stored.config_revision += 1;
  return SnapshotOf(*def, stored);
}

// Only reads: unlike GetMouseContractSnapshot it neither repairs nor creates stored choices, and
// it returns stored actions without checking them against the definition. With no record for the
// contract the defaults apply, but a record that lacks this button gives nullopt.
std::optional<MouseGestureActions> MouseGestureActionsForContractButton(
    const Config& config, std::string_view contract_id, std::int64_t version,
    std::string_view button_id) {
  auto def = MouseContractDefinitionFor(contract_id, version);
  if (!def) return std::nullopt;
  auto button = std::find_if(def->buttons.begin(), def->buttons.end(),
                             [&](const auto& b) { return b.id == button_id; });
  if (button == def->buttons.end()) return std::nullopt;
  const std::string off(kActionDisabled);
  if (const MouseContractStoredConfig* stored = StoredFor(config, contract_id, version)) {
    auto it = stored->buttons.find(std::string(button_id));
    if (it == stored->buttons.end()) return std::nullopt;
    // The contract has just click and long press, so the middle action is always the disabled one.
    return MouseGestureActions{it->second.click_action, off, it->second.long_press_action};
  }
  const MouseContractStoredButton d = DefaultsOf(*button);
  return MouseGestureActions{d.click_action, off, d.long_press_action};
}

}  // namespace korvalune::config
