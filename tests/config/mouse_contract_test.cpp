/*
 * Exercises the stored button choices for a mouse contract, driven through a Config value that
 * each test builds for itself. Config keeps them in mouse_contract_configs by contract id, then by
 * version as text, with a revision beside the buttons. Taking a snapshot fills in defaults at
 * revision 1 when no valid record is stored. Patch and reset requests must quote the current
 * revision and raise it by one, so the calls depend on the order in which they run. The other
 * tests cover lookup for binding, the self-check of the definitions, error codes and the parsing
 * of request bodies.
 */
#include "config/mouse_contract.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvalune::config {
namespace {

using base::Json;

// Kept as std::string because the tests use the ids as map keys and join text to them, as in " " +
// kBLE.
const std::string kBLE(kBluetoothContractID);
const std::string kDongle(kDongleContractID);

// Flattens a snapshot to keys such as "ai_key.click", so a whole set of choices can be compared at
// once. The map sorts its keys, so button order is lost here and has to be checked separately.
std::map<std::string, std::string> CurrentActions(const MouseContractSnapshot& s) {
  std::map<std::string, std::string> out;
  for (const auto& b : s.buttons) {
    for (const auto& [g, gesture] : b.gestures) out[b.id + "." + g] = gesture.current_action_id;
  }
  return out;
}

// Six entries for three buttons: double click is hidden and so never shows up in a snapshot.
// Comparing whole maps means that one extra or missing gesture fails the test.
const std::map<std::string, std::string> kDefaults = {{"ai_key.click", "open_mavlin"},
                                                      {"ai_key.longPress", "ai_assistant"},
                                                      {"voice_key.click", "voice_input_toggle"},
                                                      {"voice_key.longPress", "voice_input"},
                                                      {"m_key.click", "enter_send"},
                                                      {"m_key.longPress", "voice_translate"}};

// Fills in schema version 1, contract kBLE and version 1, which pass the identity checks, so a row
// fails only on the values it passes in. The braces are positional: schema, contract, version,
// expected revision, button, gesture, action.
MouseContractPatch Patch(std::int64_t revision, std::string button, std::string gesture,
                         std::string action) {
  return {1, kBLE, 1, revision, std::move(button), std::move(gesture), std::move(action)};
}

TEST(MouseContract, SnapshotStoresDefaultsOnce) {
  Config config = DefaultConfigFor("domestic");
  auto first = GetMouseContractSnapshot(config, kBLE, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->snapshot.config_revision, 1);
  EXPECT_EQ(CurrentActions(first->snapshot), kDefaults);
  std::vector<std::string> ids;
  for (const auto& b : first->snapshot.buttons) ids.push_back(b.id);
  // Checks the order of the buttons, which the sorted map from CurrentActions cannot show.
  EXPECT_EQ(ids, (std::vector<std::string>{"ai_key", "voice_key", "m_key"}));
  // Reading a snapshot writes to the config, but only under the contract that was asked for.
  ASSERT_EQ(config.mouse_contract_configs.count(kBLE), 1u);
  EXPECT_EQ(config.mouse_contract_configs.count(kDongle), 0u);

  auto second = GetMouseContractSnapshot(config, kBLE, 1);
  ASSERT_TRUE(second.has_value());
  // The first call stored the record, so this one finds it and leaves the revision at 1; reading
  // alone does not advance it.
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->snapshot.config_revision, 1);

  const Json j = ToJson(second->snapshot);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys are compared in iteration order, so the JSON object has to keep insertion order. A type
  // that sorts its keys would put actionCatalog first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "contractId", "contractVersion",
                                            "configRevision", "buttons", "actionCatalog",
                                            "visualProfileId", "formLayoutProfileId"}));
  // Pins the exact text for one button. Index 1 has displayOrder 2, so display order counts from
  // one. The two gestures allow different actions: voice_input_toggle and open_mavlin only on
  // click; voice_input, ai_assistant and voice_translate only on long press.
  EXPECT_EQ(
      j["buttons"][1].dump(),
      R"({"id":"voice_key","label":"语音键","displayOrder":2,"visualAnchorId":"voice_key",)"
      R"("gestures":{"click":{"visible":true,"defaultActionId":"voice_input_toggle",)"
      R"("allowedActionIds":["disabled","voice_input_toggle","enter_send","show_desktop",)"
      R"("open_mavlin","lock_screen","selected_text_translate","screenshot_translate"],)"
      R"("currentActionId":"voice_input_toggle"},"longPress":{"visible":true,)"
      R"("defaultActionId":"voice_input","allowedActionIds":["disabled","voice_input",)"
      R"("ai_assistant","enter_send","show_desktop","lock_screen","voice_translate",)"
      R"("selected_text_translate","screenshot_translate"],"currentActionId":"voice_input"}}})");
  EXPECT_EQ(j["visualProfileId"], "command_ble_0601_three_key_visual_v1");
  // The two lists above already account for all 11: click allows 8 actions, and long press adds
  // voice_input, ai_assistant and voice_translate.
  EXPECT_EQ(j["actionCatalog"].size(), 11u);
}

TEST(MouseContract, UnknownContracts) {
  Config config;
  // Contract ids are matched exactly, with no trimming or case folding, unlike the action ids in a
  // patch. The middle row has a known id with a version that is not defined.
  for (const auto& [id, version] :
       {std::pair<std::string, int>{"Command_ble_0601_three_key", 1}, {kBLE, 2}, {" " + kBLE, 1}}) {
    SCOPED_TRACE(id);
    auto s = GetMouseContractSnapshot(config, id, version);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(MouseContractErrorCode(s.error()), "unsupported_device_contract");
    EXPECT_EQ(s.error().Message(), "device contract is not supported");
  }
  // A refused lookup must not leave an empty record behind, and even a stray operator[] on the map
  // would create one.
  EXPECT_TRUE(config.mouse_contract_configs.empty());
}

TEST(MouseContract, PatchChecksInOrder) {
  struct Case {
    const char* name;
    MouseContractPatch patch;
    std::string code;  // empty: success
    std::string message;
  };
  // SchemaFirst is wrong in both schema and contract id, and the schema code wins. The contract
  // and version rows are compared with the active pair passed to the call, so even the other known
  // contract is refused as changed. An action that exists but does not fit the gesture gives the
  // same code as one that does not exist.
  const Case cases[] = {
      {"SchemaFirst",
       {2, "other", 1, 1, "ai_key", "click", "lock_screen"},
       "invalid_schema_version",
       "unsupported device contract schema version"},
      {"OtherContract",
       {1, kDongle, 1, 1, "ai_key", "click", "lock_screen"},
       "device_contract_changed",
       "active device contract has changed"},
      {"OtherVersion",
       {1, kBLE, 2, 1, "ai_key", "click", "lock_screen"},
       "device_contract_changed",
       "active device contract has changed"},
      {"UnknownButton", Patch(1, "AI_KEY", "click", "lock_screen"), "unknown_button",
       "unknown device contract button"},
      {"DoubleClickIsHidden", Patch(1, "ai_key", "doubleClick", "disabled"), "unknown_gesture",
       "unknown or hidden device contract gesture"},
      {"GestureNamesAreExact", Patch(1, "ai_key", "LongPress", "voice_input"), "unknown_gesture",
       "unknown or hidden device contract gesture"},
      {"RecordingActionOnAClick", Patch(1, "voice_key", "click", "voice_input"), "invalid_action",
       "action is not allowed for this button gesture"},
      {"OpenOnALongPress", Patch(1, "ai_key", "longPress", "open_mavlin"), "invalid_action",
       "action is not allowed for this button gesture"},
      {"UnknownAction", Patch(1, "ai_key", "click", "fly"), "invalid_action",
       "action is not allowed for this button gesture"},
      {"StaleRevision", Patch(0, "ai_key", "click", "lock_screen"), "config_revision_conflict",
       "device config revision has changed"},
      {"ActionIsNormalised", Patch(1, "voice_key", "longPress", " Voice_Input "), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty for each row. The patch call itself stores the defaults at revision 1, which is
    // why rows quoting 1 get past the revision check and the row quoting 0 conflicts.
    Config config;
    auto s = ApplyMouseContractPatch(config, kBLE, 1, c.patch);
    if (c.code.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      // The chosen action equals the default for this gesture, yet the revision still goes from 1
      // to 2: an accepted patch counts as a change even when the value stays the same.
      EXPECT_EQ(s->config_revision, 2);
      EXPECT_EQ(CurrentActions(*s).at("voice_key.longPress"), "voice_input");
      // The trimmed, lower-case form is what gets stored, not the text that was sent. A snapshot
      // would treat a capitalised stored action as invalid and reset the record.
      EXPECT_EQ(
          config.mouse_contract_configs[kBLE].versions["1"].buttons["voice_key"].long_press_action,
          "voice_input");
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(MouseContractErrorCode(s.error()), c.code);
    EXPECT_EQ(s.error().Message(), c.message);
    // Compares the encoded payload as a whole, so a field beyond code and message would fail here.
    EXPECT_EQ(base::EncodeJSON(ToJson(*s.error().Payload<MouseContractError>())),
              base::EncodeJSON(Json{{"code", c.code}, {"message", c.message}}));
  }
}

TEST(MouseContract, RevisionsGrowByOneAndConflictsAreCaught) {
  Config config;
  ASSERT_TRUE(GetMouseContractSnapshot(config, kBLE, 1).has_value());
  auto patched =
      ApplyMouseContractPatch(config, kBLE, 1, Patch(1, "m_key", "click", "lock_screen"));
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->config_revision, 2);
  auto want = kDefaults;
  want["m_key.click"] = "lock_screen";
  EXPECT_EQ(CurrentActions(*patched), want);

  // Sends the same patch again with revision 1 while the record is at 2. It conflicts although the
  // wanted action is already set, so a client that retries needs a new snapshot first.
  auto again = ApplyMouseContractPatch(config, kBLE, 1, Patch(1, "m_key", "click", "lock_screen"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(MouseContractErrorCode(again.error()), "config_revision_conflict");

  // A reset carries schema, contract, version and expected revision in that order, and a stale
  // revision is refused just as for a patch.
  auto reset_stale = ResetMouseContract(config, kBLE, 1, {1, kBLE, 1, 1});
  ASSERT_FALSE(reset_stale.has_value());
  EXPECT_EQ(MouseContractErrorCode(reset_stale.error()), "config_revision_conflict");
  auto reset = ResetMouseContract(config, kBLE, 1, {1, kBLE, 1, 2});
  ASSERT_TRUE(reset.has_value());
  // Reset restores the default actions but counts on from 2 to 3. Going back to 1 would let a
  // request made against the first state match again.
  EXPECT_EQ(reset->config_revision, 3);
  EXPECT_EQ(CurrentActions(*reset), kDefaults);
  // The other contract is untouched by all of this.
  EXPECT_EQ(config.mouse_contract_configs.count(kDongle), 0u);

  // Quotes revision 3, which is current after the reset, so the schema version is the only thing
  // wrong.
  auto bad_schema = ResetMouseContract(config, kBLE, 1, {0, kBLE, 1, 3});
  EXPECT_EQ(MouseContractErrorCode(bad_schema.error()), "invalid_schema_version");
  auto changed = ResetMouseContract(config, kBLE, 1, {1, kDongle, 1, 3});
  EXPECT_EQ(MouseContractErrorCode(changed.error()), "device_contract_changed");
}

TEST(MouseContract, InvalidStoredChoicesAreReplaced) {
  // Uses revision 4 and lock_screen on the m_key click, both different from the defaults, so a
  // kept record can be told from a replaced one.
  auto valid = [] {
    MouseContractStoredConfig s;
    s.config_revision = 4;
    s.buttons = {{"ai_key", {"open_mavlin", "ai_assistant"}},
                 {"voice_key", {"voice_input_toggle", "voice_input"}},
                 {"m_key", {"lock_screen", "voice_translate"}}};
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(MouseContractStoredConfig&)> edit;
    bool replaced;
  };
  // A single fault discards the whole record: a capital letter in an ai_key action also loses the
  // choice on m_key. The largest 64-bit revision counts as invalid because the next change could
  // not add one to it.
  const Case cases[] = {
      {"Valid", {}, false},
      {"CapitalisedAction", [](auto& s) { s.buttons["ai_key"].click_action = "Open_Mavlin"; },
       true},
      {"ExtraButton",
       [](auto& s) {
         // operator[] inserts a fourth button; the size check at the end of the loop expects it to
         // be gone again.
         s.buttons["x_key"] = {"disabled", "disabled"};
       },
       true},
      {"MissingButton", [](auto& s) { s.buttons.erase("m_key"); }, true},
      {"RevisionZero", [](auto& s) { s.config_revision = 0; }, true},
      {"RevisionThatCannotGrow",
       [](auto& s) { s.config_revision = std::numeric_limits<std::int64_t>::max(); }, true},
      {"LongPressNotAllowed", [](auto& s) { s.buttons["m_key"].long_press_action = "open_mavlin"; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    MouseContractStoredConfig stored = valid();
    // The Valid row has an empty function, and calling that would throw.
    if (c.edit) c.edit(stored);
    config.mouse_contract_configs[kBLE].versions["1"] = stored;
    auto s = GetMouseContractSnapshot(config, kBLE, 1);
    ASSERT_TRUE(s.has_value());
    // The created flag is also true when a stored record was replaced, not just when there was
    // none.
    EXPECT_EQ(s->created, c.replaced);
    // A replaced record starts again at revision 1, even though the stored one was at 4.
    EXPECT_EQ(s->snapshot.config_revision, c.replaced ? 1 : 4);
    EXPECT_EQ(CurrentActions(s->snapshot).at("m_key.click"),
              c.replaced ? "enter_send" : "lock_screen");
    EXPECT_EQ(config.mouse_contract_configs[kBLE].versions["1"].buttons.size(), 3u);
  }
}

TEST(MouseContract, PatchStoresDefaultsEvenWhenTheRevisionConflicts) {
  Config config;
  // Revision 0 with no buttons is an invalid record, so the patch call swaps in the defaults
  // before it compares revisions.
  config.mouse_contract_configs[kBLE].versions["1"] = {0, {}};
  auto s = ApplyMouseContractPatch(config, kBLE, 1, Patch(5, "ai_key", "click", "lock_screen"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(MouseContractErrorCode(s.error()), "config_revision_conflict");
  // The patch quoted 5 against the new revision 1 and failed, yet the repaired record stays. A
  // failed patch can therefore still have changed the config.
  EXPECT_EQ(config.mouse_contract_configs[kBLE].versions["1"].config_revision, 1);
}

TEST(MouseContract, ActionsForBinding) {
  Config config;
  using A = std::optional<MouseGestureActions>;
  // The three actions are click, double click and long press. Contract records hold no double
  // click, so it comes back as disabled. With nothing stored, the rest come from the defaults.
  EXPECT_EQ(MouseGestureActionsForContractButton(config, kBLE, 1, "voice_key"),
            (A{{"voice_input_toggle", "disabled", "voice_input"}}));
  EXPECT_EQ(MouseGestureActionsForContractButton(config, kDongle, 2, "ai_key"), std::nullopt);
  EXPECT_EQ(MouseGestureActionsForContractButton(config, kBLE, 1, "x_key"), std::nullopt);
  // Unlike a snapshot, this lookup stores nothing, so the defaults it returned leave no record
  // behind.
  EXPECT_TRUE(config.mouse_contract_configs.empty());

  // Stored choices are read as they are, even when a snapshot would replace them.
  config.mouse_contract_configs[kDongle].versions["1"] = {
      9, {{"ai_key", {"Lock_Screen", "ai_assistant"}}, {"x_key", {"a", "b"}}}};
  EXPECT_EQ(MouseGestureActionsForContractButton(config, kDongle, 1, "ai_key"),
            (A{{"Lock_Screen", "disabled", "ai_assistant"}}));
  // Once a record is stored, a button it lacks gives no result; the default for that button is not
  // filled in.
  EXPECT_EQ(MouseGestureActionsForContractButton(config, kDongle, 1, "m_key"), std::nullopt);
}

TEST(MouseContract, DefinitionSelfCheck) {
  for (const MouseContractDefinition& def : MouseContractDefinitions()) {
    // The returned error converts to false when the definition is valid.
    EXPECT_FALSE(ValidateMouseContractDefinition(def)) << def.id;
  }
  struct Case {
    const char* name;
    std::function<void(MouseContractDefinition&)> edit;
    std::string message;
  };
  // A duplicate is reported on the later button: display order 1 on index 2 names m_key, and a
  // repeated anchor on index 1 names voice_key. A profile of just spaces counts as blank. The last
  // row shows that adding an action to the allowed list is not enough; it must also suit the
  // gesture.
  const Case cases[] = {
      {"BlankProfile", [](auto& d) { d.visual_profile_id = " "; },
       "invalid mouse contract identity or profiles"},
      {"ZeroVersion", [](auto& d) { d.version = 0; },
       "invalid mouse contract identity or profiles"},
      {"DuplicateOrder", [](auto& d) { d.buttons[2].display_order = 1; },
       R"(invalid or duplicate mouse contract button "m_key")"},
      {"DuplicateAnchor", [](auto& d) { d.buttons[1].visual_anchor_id = "ai_key"; },
       R"(invalid or duplicate mouse contract button "voice_key")"},
      {"DefaultNotAllowed",
       [](auto& d) { d.buttons[0].gestures["click"].default_action = "voice_input"; },
       R"(default action "voice_input" is not allowed for ai_key.click)"},
      {"AllowedInvalidForGesture",
       [](auto& d) { d.buttons[0].gestures["longPress"].allowed_actions.push_back("open_mavlin"); },
       R"(action "open_mavlin" is invalid for ai_key.longPress)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits a copy, so each row starts from the unedited first definition.
    MouseContractDefinition def = MouseContractDefinitions()[0];
    c.edit(def);
    EXPECT_EQ(ValidateMouseContractDefinition(def).Message(), c.message);
  }
}

TEST(MouseContract, ErrorCodeIsNotLookedForInWrappedErrors) {
  base::Error e = MakeMouseContractError("unknown_button", "unknown device contract button");
  EXPECT_EQ(MouseContractErrorCode(e), "unknown_button");
  // Wrapping hides the code, and the result is an empty string just as for a plain error. Code
  // that needs it has to ask before adding context.
  EXPECT_EQ(MouseContractErrorCode(base::Error::Wrap("outer", {e})), "");
  EXPECT_EQ(MouseContractErrorCode(base::Error("plain")), "");
}

TEST(MouseContract, RequestBodies) {
  // The revision is 2^53 + 1, the first whole number a double cannot hold. Parsing by way of a
  // double would give 9007199254740992, and the comparison below would fail.
  auto p = MouseContractPatchFromJson(Json::parse(
      R"({"schemaVersion":1,"contractId":"dongle_24g_three_key","contractVersion":1,
          "expectedConfigRevision":9007199254740993,"buttonId":"m_key","gesture":"click",
          "actionId":"lock_screen"})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->expected_config_revision, 9007199254740993);
  EXPECT_EQ(p->action_id, "lock_screen");
  // A string for an integer, a fraction for an integer, a number for a string, and an array in
  // place of the object all fail in parsing, before a config is involved.
  for (const char* body : {R"({"schemaVersion":"1"})", R"({"expectedConfigRevision":1.5})",
                           R"({"buttonId":3})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(MouseContractPatchFromJson(Json::parse(body)).has_value());
  }
  auto r = MouseContractResetFromJson(Json::parse(R"({"schemaVersion":1,"contractId":"x"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->contract_id, "x");
  // Fields left out are not a parse error. The revision becomes 0, which a valid stored record
  // never has.
  EXPECT_EQ(r->expected_config_revision, 0);
}

}  // namespace
}  // namespace korvalune::config
