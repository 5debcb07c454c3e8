/*
 * Pins down the mouse action catalog and the rules built on it: which gestures may trigger an
 * action, how stored names are cleaned up, and what each side button does by default. The catalog
 * is the base, since a gesture slot keeps its action only if the catalog allows that gesture.
 * Three-part action values are written in the order click, double click, long press throughout.
 */
#include "config/actions.h"

#include <gtest/gtest.h>

#include <set>

namespace korvalune::config {
namespace {

TEST(MouseActions, CatalogRowsAndGestures) {
  const std::vector<MouseActionDefinition> catalog = MouseActionCatalog();
  std::vector<std::string> ids;
  for (const auto& d : catalog) ids.push_back(d.id);
  // The comparison covers order as well as content, so a new or moved action has to be changed
  // here too.
  EXPECT_EQ(ids, (std::vector<std::string>{"disabled", "voice_input", "voice_input_toggle",
                                           "ai_assistant", "enter_send", "show_desktop",
                                           "open_mavlin", "lock_screen", "voice_translate",
                                           "selected_text_translate", "screenshot_translate"}));
  for (const auto& d : catalog) {
    SCOPED_TRACE(d.id);
    // Only "disabled" allows the double click; recording actions only the long press.
    const bool dbl = std::count(d.allowed_gestures.begin(), d.allowed_gestures.end(),
                                std::string(kGestureDoubleClick)) > 0;
    EXPECT_EQ(dbl, d.id == "disabled");
    if (d.recording) {
      EXPECT_EQ(d.allowed_gestures, std::vector<std::string>{"longPress"});
    }
    if (d.id != "disabled") {
      ASSERT_FALSE(d.legacy_gesture.empty());
      // The gesture an action had under the old single-action setting comes first in its list of
      // allowed gestures.
      EXPECT_EQ(d.allowed_gestures.front(), d.legacy_gesture);
    }
  }
  EXPECT_EQ(base::EncodeJSON(ToJson(catalog[3])),
            R"({"id":"ai_assistant","label":"AI 助手","gestures":["longPress"],"recording":true})");
  // Callers get their own copy.
  std::vector<MouseActionDefinition> mine = MouseActionCatalog();
  mine[0].label = "changed";
  EXPECT_EQ(MouseActionCatalog()[0].label, "无操作");
}

TEST(MouseActions, AllowedForGesture) {
  struct Case {
    const char* action;
    const char* gesture;
    bool want;
  };
  // Blanks and case are forgiven in the action but not in the gesture, so "LongPress" and " click"
  // are refused. "disabled" goes with any gesture text, even an empty one. An empty action is
  // refused here, although NormalizeMouseAction turns it into "disabled".
  const Case cases[] = {
      {" Enter_Send ", "longPress", true},
      {"enter_send", "LongPress", false},
      {"enter_send", " click", false},
      {"disabled", "xyz", true},
      {"DISABLED", "", true},
      {"nope", "click", false},
      {"", "click", false},
      {"open_mavlin", "longPress", false},
      {"voice_input", "click", false},
      {"voice_input", "longPress", true},
      {"voice_input_toggle", "click", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + "/" + c.gesture);
    EXPECT_EQ(MouseActionAllowedForGesture(c.action, c.gesture), c.want);
  }
}

TEST(MouseActions, Normalisation) {
  EXPECT_EQ(NormalizeMouseAction("VOICE_INPUT"), "voice_input");
  // The ideographic space U+3000 is trimmed like an ordinary blank.
  EXPECT_EQ(NormalizeMouseAction("\u3000lock_screen "), "lock_screen");
  EXPECT_EQ(NormalizeMouseAction(""), "disabled");
  EXPECT_EQ(NormalizeMouseAction("unknown"), "disabled");
  EXPECT_TRUE(ValidMouseAction(" Show_Desktop"));
  // Trimming stops at the ends; a blank inside the name does not stand for the underscore.
  EXPECT_FALSE(ValidMouseAction("show desktop"));
  ASSERT_TRUE(MouseActionDefinitionByID(" OPEN_MAVLIN ").has_value());
  EXPECT_TRUE(MouseActionDefinitionByID("open_mavlin")->core_executable);
  EXPECT_FALSE(MouseActionDefinitionByID("x").has_value());

  struct Case {
    MouseGestureActions in, want;
  };
  // Each slot is judged by its own gesture. In the first row all three names are known but sit on
  // gestures they do not allow, so all become "disabled"; in the second, enter_send survives as
  // click and long press and is lost as double click.
  const Case cases[] = {
      {{"ai_assistant", "voice_input", "open_mavlin"}, {"disabled", "disabled", "disabled"}},
      {{" Enter_Send", "enter_send", "ENTER_SEND"}, {"enter_send", "disabled", "enter_send"}},
      {{"", "bogus", "voice_translate"}, {"disabled", "disabled", "voice_translate"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeGestureActions(c.in), c.want);
}

TEST(MouseActions, LegacyAndPrimaryActions) {
  struct Case {
    const char* action;
    MouseGestureActions want;
  };
  // A single old action moves to the slot of its legacy gesture: enter_send to click,
  // voice_translate to long press.
  const Case cases[] = {
      {"enter_send", {"enter_send", "disabled", "disabled"}},
      {"voice_translate", {"disabled", "disabled", "voice_translate"}},
      {" AI_Assistant ", {"disabled", "disabled", "ai_assistant"}},
      {"disabled", {"disabled", "disabled", "disabled"}},
      {"unknown", {"disabled", "disabled", "disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(LegacyGestureActionsForAction(c.action), c.want);
  }
  EXPECT_EQ(PrimaryMouseAction({"disabled", "disabled", "ai_assistant"}), "ai_assistant");
  // voice_input is not allowed on a click, so that slot does not count and the long press is
  // chosen. In the next line a valid click wins over the long press.
  EXPECT_EQ(PrimaryMouseAction({"voice_input", "disabled", "ai_assistant"}), "ai_assistant");
  EXPECT_EQ(PrimaryMouseAction({"lock_screen", "disabled", "ai_assistant"}), "lock_screen");
  EXPECT_EQ(PrimaryMouseAction({"", "", ""}), "disabled");
}

TEST(MouseActions, SideButtonDefaults) {
  EXPECT_EQ(DefaultMouseGestureActionsForSideButton(" SIDE_BUTTON_1 "),
            (MouseGestureActions{"open_mavlin", "disabled", "ai_assistant"}));
  EXPECT_EQ(DefaultMouseGestureActionsForSideButton("side_button_2"),
            (MouseGestureActions{"enter_send", "disabled", "voice_input"}));
  EXPECT_EQ(DefaultMouseGestureActionsForSideButton("side_button_3"),
            (MouseGestureActions{"disabled", "disabled", "disabled"}));
  EXPECT_EQ(DefaultSideButtonGestureConfigs(),
            (std::vector<SideButtonGestureConfig>{
                {"side_button_1", "open_mavlin", "disabled", "ai_assistant"},
                {"side_button_2", "enter_send", "disabled", "voice_input"}}));
}

}  // namespace
}  // namespace korvalune::config
