/*
 * Checks how stored side button entries and the older voice_button and dictation_button fields
 * become one table of gestures for two buttons. In the main test a Config is first read as it
 * stands, then normalised in place, and last the older fields are rewritten from the result. That
 * order matters, because the older fields are an input while the stored list is empty and an
 * output afterwards. The remaining tests cover id lookup and the merging of gestures.
 */
#include "config/side_buttons.h"

#include <gtest/gtest.h>

namespace korvalune::config {
namespace {

// The order is click, double click, long press.
const MouseGestureActions kOff{"disabled", "disabled", "disabled"};

struct Case {
  const char* name;
  std::vector<SideButtonGestureConfig> stored;
  // Starting values of the older fields. They decide the gestures only in rows where stored is
  // empty.
  std::string voice_button, dictation_button;
  MouseGestureActions want1, want2;
  bool changed;  // by NormalizeStoredSideButtonGestures
  std::string want_voice, want_dictation;
};

TEST(SideButtons, TableNormalisationAndLegacyFields) {
  // One stored entry is enough for the older fields to be ignored: in OneUpperCaseEntry they say
  // "ai" and "b", yet the first button is off. With no entries, voice_button puts ai_assistant on
  // a long press and dictation_button puts voice_input there. If both name the same key, dictation
  // wins. LegacyDisabled still counts as changed, because an empty list becomes two entries.
  const Case cases[] = {
      {"OneUpperCaseEntry",
       {{"SIDE_BUTTON_2", "", "", "ai_assistant"}},
       "ai",
       "b",
       kOff,
       {"disabled", "disabled", "ai_assistant"},
       true,
       "b",
       "disabled"},
      {"ThirdButtonDropped",
       {{"side_button_1", "open_mavlin", "disabled", "ai_assistant"},
        {"side_button_2", "enter_send", "disabled", "voice_input"},
        {"side_button_3", "lock_screen", "disabled", "disabled"}},
       "",
       "",
       {"open_mavlin", "disabled", "ai_assistant"},
       {"enter_send", "disabled", "voice_input"},
       true,
       "ai",
       "b"},
      {"ClickNotAllowedIsDisabled",
       {{"side_button_1", "voice_input", "disabled", "disabled"},
        {"side_button_2", "enter_send", "disabled", "voice_input"}},
       "",
       "",
       kOff,
       {"enter_send", "disabled", "voice_input"},
       true,
       "disabled",
       "b"},
      {"LaterEntryWins",
       {{"side_button_1", "lock_screen", "disabled", "disabled"},
        {"side_button_2", "disabled", "disabled", "disabled"},
        {" side_button_1", "show_desktop", "disabled", "voice_input"}},
       "",
       "",
       {"show_desktop", "disabled", "voice_input"},
       kOff,
       true,
       "disabled",
       "ai"},
      {"AlreadyNormal",
       {{"side_button_1", "open_mavlin", "disabled", "ai_assistant"},
        {"side_button_2", "enter_send", "disabled", "voice_input"}},
       "x",
       "y",
       {"open_mavlin", "disabled", "ai_assistant"},
       {"enter_send", "disabled", "voice_input"},
       false,
       "ai",
       "b"},
      {"ActionCaseCounts",
       {{"side_button_1", "Open_Mavlin", "disabled", "ai_assistant"},
        {"side_button_2", "enter_send", "disabled", "voice_input"}},
       "",
       "",
       {"open_mavlin", "disabled", "ai_assistant"},
       {"enter_send", "disabled", "voice_input"},
       true,
       "ai",
       "b"},
      {"LegacyAIAndB",
       {},
       "ai",
       "b",
       {"disabled", "disabled", "ai_assistant"},
       {"disabled", "disabled", "voice_input"},
       true,
       "ai",
       "b"},
      {"LegacyBothOnB",
       {},
       "b",
       " B ",
       kOff,
       {"disabled", "disabled", "voice_input"},
       true,
       "disabled",
       "b"},
      {"LegacyNamesVariants",
       {},
       "AIKEY",
       "b_key",
       {"disabled", "disabled", "ai_assistant"},
       {"disabled", "disabled", "voice_input"},
       true,
       "ai",
       "b"},
      {"LegacyDisabled", {}, "disabled", "none", kOff, kOff, true, "disabled", "disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.button.side_buttons = c.stored;
    config.button.voice_button = c.voice_button;
    config.button.dictation_button = c.dictation_button;
    // Read before normalising, so the same expected values show that the raw list and the
    // rewritten one mean the same.
    const SideButtonTable table = SideButtonGestureActionsByID(config);
    // Both ids are present whatever was stored, which lets the lookups below use at() without
    // throwing.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("side_button_1"), c.want1);
    EXPECT_EQ(table.at("side_button_2"), c.want2);
    EXPECT_EQ(MouseGestureActionsForSideButton(config, " Side_Button_1"), c.want1);

    // The result tells whether the list was rewritten. Capitals alone count, as in
    // ActionCaseCounts; odd values in the older fields do not, as in AlreadyNormal.
    EXPECT_EQ(NormalizeStoredSideButtonGestures(config), c.changed);
    EXPECT_EQ(config.button.side_buttons,
              (std::vector<SideButtonGestureConfig>{
                  {"side_button_1", c.want1.click_action, c.want1.double_click_action,
                   c.want1.long_press_action},
                  {"side_button_2", c.want2.click_action, c.want2.double_click_action,
                   c.want2.long_press_action}}));
    // A second run must find nothing to do, or a caller acting on the result would see a change
    // each time.
    EXPECT_FALSE(NormalizeStoredSideButtonGestures(config));

    // Names the key whose long press is ai_assistant in voice_button and the one with voice_input
    // in dictation_button, "ai" for the first button and "b" for the second. Without such a key
    // the field is "disabled", and old text such as "x" is overwritten.
    SyncLegacyButtonFieldsFromSideButtons(config);
    EXPECT_EQ(config.button.voice_button, c.want_voice);
    EXPECT_EQ(config.button.dictation_button, c.want_dictation);
  }
}

TEST(SideButtons, Ids) {
  EXPECT_EQ(ControlSideButtonID(" SIDE_BUTTON_2 ").value_or(""), "side_button_2");
  // Trimming and case folding are applied, but spaces inside are not turned into underscores. The
  // message quotes the text as given.
  auto bad = ControlSideButtonID("Side Button 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown side button id \"Side Button 1\"");
  EXPECT_EQ(SideButtonIDForButtonName(" Ai_Key "), "side_button_1");
  EXPECT_EQ(SideButtonIDForButtonName("bKey"), "side_button_2");
  // A name that stands for no key gives an empty id, not an error.
  EXPECT_EQ(SideButtonIDForButtonName("disabled"), "");
  // Only side-button ids name keys here, not the legacy names.
  Config config = DefaultConfigFor("domestic");
  // An unknown id yields all gestures disabled, so the caller cannot tell it from a button that is
  // switched off.
  EXPECT_EQ(MouseGestureActionsForSideButton(config, "ai_key"), kOff);
}

TEST(SideButtons, MergeKeepsTheBaseWhereTheOverlayIsEmpty) {
  // An empty overlay value means not set, so the base click stays. "disabled" is a real value and
  // would replace it.
  EXPECT_EQ(MergeGestureActions({"open_mavlin", "disabled", "ai_assistant"},
                                {"", "disabled", "voice_input"}),
            (MouseGestureActions{"open_mavlin", "disabled", "voice_input"}));
  // Gestures that are empty on both sides come out as "disabled", so the merged result has no
  // empty action.
  EXPECT_EQ(MergeGestureActions({"x", "", ""}, {"disabled", "", ""}),
            (MouseGestureActions{"disabled", "disabled", "disabled"}));
}

}  // namespace
}  // namespace korvalune::config
