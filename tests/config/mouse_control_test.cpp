/*
 * Exercises partial updates of speech, local command, translation and side button settings, and
 * the snapshot that reports them. An update goes from JSON through a parser that checks types,
 * then is applied to a Config, where values are checked and normalised. Commands are handled
 * before translation, and translation before side buttons; the first error ends the update and
 * leaves the config as it was. The snapshot goes the other way, from Config to JSON with a time
 * stamp. The rules for command URLs are also tested on their own.
 */
#include "config/mouse_control.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_clock.h"

namespace korvalune::config {
namespace {

using base::Json;

// A record as Load leaves it, with a custom speech service and one local command.
Config Start() {
  Config c = DefaultConfigFor("global");
  // Sets a stored key so that a row with a blank key can show that the old one is kept.
  c.stt = {"custom", "https://stt.example.com/v1", "sk-old", "whisper-1", "en"};
  c.local_commands = {{"home", "url", "打开主页", "https://example.com", true}};
  return c;
}

struct UpdateCase {
  const char* name;
  const char* body;
  std::string error;                  // empty: the update succeeds
  // Left empty when a successful update should change nothing. Rows with an error do not use it,
  // because the config must then still equal Start().
  std::function<void(Config&)> want;  // changes to Start() on success
};

TEST(MouseControlUpdate, Table) {
  // Most side button rows edit just the first button, so the second is expected to keep these
  // defaults.
  const MouseGestureActions sb2 = DefaultMouseGestureActionsForSideButton("side_button_2");
  // Builds the full list of two, because the stored list holds both buttons even when the body
  // names one. The row functions capture this lambda by reference, so it has to be declared before
  // the table and outlive it.
  auto buttons = [&](MouseGestureActions b1, MouseGestureActions b2) {
    return std::vector<SideButtonGestureConfig>{
        {"side_button_1", b1.click_action, b1.double_click_action, b1.long_press_action},
        {"side_button_2", b2.click_action, b2.double_click_action, b2.long_press_action}};
  };
  // A blank value after trimming counts as missing where a value is required, but a blank API key
  // means keep the old one. A null section is treated as absent, while an empty commands array
  // clears the list. Error messages quote the rejected text as it was sent, such as " Exe " with
  // its spaces.
  const UpdateCase cases[] = {
      {"BlankKeyChangesNothing", R"({"stt":{"apiKey":"  "}})", "", {}},
      {"FirstNonBlankKeyWins", R"({"stt":{"replacementKey":"","apiKey":null,"api_key":" k1 "}})",
       "", [](Config& c) { c.stt.api_key = "k1"; }},
      {"SpeechFieldsTrimmedProviderNormalised",
       R"({"stt":{"provider":" OpenAI ","endpoint":" https://x.test/v1 ","model":" m ",
                  "language":" zh "}})",
       "",
       [](Config& c) {
         // The provider is trimmed and put in lower case; the other three speech fields are only
         // trimmed.
         c.stt.provider = "openai";
         c.stt.endpoint = "https://x.test/v1";
         c.stt.model = "m";
         c.stt.language = "zh";
       }},
      {"LegacyActionIgnoredBesideAGesture",
       R"({"sideButtons":[{"id":"side_button_1","action":"enter_send",
                           "longPressAction":"voice_input"}]})",
       "",
       [&](Config& c) {
         // The body has a gesture field, so its "action" of enter_send is ignored and click stays
         // open_mavlin. Only the long press changes.
         c.button.side_buttons = buttons({"open_mavlin", "disabled", "voice_input"}, sb2);
         // The older single-button fields are derived from the long presses. No button has
         // ai_assistant any more, so voice_button is disabled; side_button_1 now has voice_input,
         // so dictation_button takes its name, "ai".
         c.button.voice_button = "disabled";
         c.button.dictation_button = "ai";
       }},
      {"GestureNotAllowedBecomesDisabled",
       R"({"sideButtons":[{"id":" SIDE_BUTTON_1 ","clickAction":"AI_Assistant"}]})", "",
       [&](Config& c) {
         // ai_assistant is a known action but not one for a click, so the click becomes disabled
         // without an error. An unknown name such as "Fly" fails instead. The long press was not
         // sent and keeps its value.
         c.button.side_buttons = buttons({"disabled", "disabled", "ai_assistant"}, sb2);
       }},
      {"LegacyActionOnItsGesture",
       R"({"sideButtons":[{"id":"side_button_1","action":"ai_assistant"},
                          {"id":"side_button_2","action":" Show_Desktop "}]})",
       "",
       [&](Config& c) {
         // A lone "action" goes to the gesture that accepts it, ai_assistant to long press and
         // show_desktop to click, and the button's other gestures become disabled.
         c.button.side_buttons = buttons({"disabled", "disabled", "ai_assistant"},
                                         {"show_desktop", "disabled", "disabled"});
         // The second button lost its long press, so voice_input is left on neither button.
         c.button.dictation_button = "disabled";
       }},
      {"UnknownSecondIdUndoesTheFirst",
       R"({"sideButtons":[{"id":"side_button_1","action":"lock_screen"},{"id":"side_button_3"}]})",
       R"(unknown side button id "side_button_3")",
       {}},
      {"MissingAction",
       R"({"sideButtons":[{"id":"side_button_2","action":" "}]})",
       "side button side_button_2 missing action",
       {}},
      {"UnsupportedAction",
       R"({"sideButtons":[{"id":"side_button_2","action":"Fly"}]})",
       R"(unsupported side button action "Fly")",
       {}},
      {"MissingClickAction",
       R"({"sideButtons":[{"id":"side_button_1","clickAction":""}]})",
       "side button side_button_1 missing click action",
       {}},
      {"UnsupportedDoubleClick",
       R"({"sideButtons":[{"id":"side_button_1","doubleClickAction":"bogus"}]})",
       R"(unsupported side button double click action "bogus")",
       {}},
      {"MissingLongPress",
       R"({"sideButtons":[{"id":"side_button_1","clickAction":"lock_screen",
                           "longPressAction":" "}]})",
       "side button side_button_1 missing long press action",
       {}},
      {"DuplicateCommandIds",
       R"({"commands":[{"id":" a","type":"text","phrase":"p","target":"t"},
                       {"id":"a","type":"text","phrase":"p","target":"t"}]})",
       R"(duplicate local command id "a")",
       {}},
      {"FtpCommand",
       R"({"commands":[{"id":"c","type":"url","phrase":"p","target":"ftp://example.com"}]})",
       "local command c has invalid url",
       {}},
      {"UrlWithoutHost",
       R"({"commands":[{"id":"c","type":"URL","phrase":"p","target":"https:///path"}]})",
       "local command c has invalid url",
       {}},
      {"CommandMissingId",
       R"({"commands":[{"id":" ","type":"text","phrase":"p","target":"t"}]})",
       "local command missing id",
       {}},
      {"CommandMissingPhrase",
       R"({"commands":[{"id":"c","type":"text","phrase":" ","target":"t"}]})",
       "local command c missing phrase",
       {}},
      {"CommandMissingTarget",
       R"({"commands":[{"id":"c","type":"text","phrase":"p"}]})",
       "local command c missing target",
       {}},
      {"CommandBadType",
       R"({"commands":[{"id":"c","type":" Exe ","phrase":"p","target":"t"}]})",
       R"(unsupported local command type " Exe ")",
       {}},
      {"CommandsNormalised",
       R"({"commands":[{"id":" w ","type":" Url ","phrase":" 网站 ",
                        "target":" HTTPS://Example.com:8080/a?b#c ","enabled":true},
                       {"id":"f","type":"folder","phrase":"下载","target":"/tmp/x"}]})",
       "",
       [](Config& c) {
         // The sent list replaces the old one, so the "home" command is gone. The type is put in
         // lower case, but the target is only trimmed and keeps its capitals. A missing "enabled"
         // means false.
         c.local_commands = {{"w", "url", "网站", "HTTPS://Example.com:8080/a?b#c", true},
                             {"f", "folder", "下载", "/tmp/x", false}};
       }},
      {"EmptyCommandsRemoveAll", R"({"commands":[]})", "",
       [](Config& c) { c.local_commands.clear(); }},
      {"NullCommandsLeaveThem", R"({"commands":null,"sideButtons":null})", "", {}},
      {"UnsupportedSource",
       R"({"translation":{"sourceLanguage":"ja"}})",
       R"(unsupported translation source language "ja")",
       {}},
      {"RequiredTarget",
       R"({"translation":{"selectedText":{"targetLanguage":" "}}})",
       "translation target language is required",
       {}},
      {"UnsupportedScreenshotTarget",
       R"({"translation":{"screenshot":{"targetLanguage":"xx"}}})",
       R"(unsupported translation target language "xx")",
       {}},
      {"TargetJpIsJapanese", R"({"translation":{"targetLanguage":"jp"}})", "",
       [](Config& c) { c.translation.target_language = "ja"; }},
      {"SameSourceAndTargetIsRepaired",
       R"({"translation":{"sourceLanguage":"EN","targetLanguage":"en",
                          "selectedText":{"targetLanguage":"fr"},
                          "screenshot":{"sourceLanguage":"en"}}})",
       "",
       [](Config& c) {
         // Each pair is repaired on its own. English to English becomes en to zh, both at the top
         // level and for the screenshot, where only the source was sent. The selected text pair,
         // zh to fr, already differs and stays.
         c.translation = {"en", "zh", {"zh", "fr"}, {"en", "zh"}};
       }},
      // The first failing step decides: commands before translation before side buttons.
      {"CommandErrorFirst",
       R"({"sideButtons":[{"id":"x"}],"translation":{"sourceLanguage":"ja"},
           "commands":[{"id":""}]})",
       "local command missing id",
       {}},
      {"TranslationErrorBeforeSideButtons",
       R"({"sideButtons":[{"id":"x"}],"translation":{"sourceLanguage":"ja"}})",
       R"(unsupported translation source language "ja")",
       {}},
  };
  for (const UpdateCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto update = MouseControlUpdateFromJson(Json::parse(tc.body));
    // Rows that expect an error must parse too: unknown ids, actions and languages are found when
    // the update is applied, not while reading the JSON.
    ASSERT_TRUE(update.has_value()) << update.error().Message();
    Config config = Start();
    base::Error err = ApplyMouseControlUpdate(config, *update);
    Config want = Start();
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // Calling an empty std::function would throw, so rows that change nothing skip this.
      if (tc.want) tc.want(want);
    } else {
      EXPECT_EQ(err.Message(), tc.error);
    }
    // Compares the whole encoded config, also for failures. In UnknownSecondIdUndoesTheFirst the
    // valid lock_screen on the first button must not survive the error on the second.
    EXPECT_EQ(EncodeConfig(config), EncodeConfig(want));
  }
}

TEST(MouseControlUpdate, WrongTypesAreRejected) {
  // Covers wrong types inside each section and an array as the whole body. Null is not among them,
  // since the table above accepts it.
  for (const char* body :
       {R"({"stt":5})", R"({"stt":{"apiKey":1}})", R"({"sideButtons":{}})",
        R"({"commands":[{"enabled":"yes"}]})", R"({"translation":{"screenshot":"en"}})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(MouseControlUpdateFromJson(Json::parse(body)).has_value());
  }
}

TEST(MouseControlSnapshot, DefaultRecord) {
  Config c = DefaultConfigFor("domestic");
  const base::WallTime at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                            std::chrono::seconds(5) + std::chrono::microseconds(123400);
  const Json j = ToJson(MouseControlSnapshot(c, at));
  // "action" repeats the click action for older readers of the list. The labels are numbered
  // crosswise: side_button_1 is shown as 2 and side_button_2 as 1.
  EXPECT_EQ(
      j["sideButtons"].dump(),
      R"([{"id":"side_button_1","action":"open_mavlin","clickAction":"open_mavlin",)"
      R"("doubleClickAction":"disabled","longPressAction":"ai_assistant","label":"鼠标按键2"},)"
      R"({"id":"side_button_2","action":"enter_send","clickAction":"enter_send",)"
      R"("doubleClickAction":"disabled","longPressAction":"voice_input","label":"鼠标按键1"}])");
  EXPECT_EQ(j["actionCatalog"].size(), 11u);
  // No commands gives an empty array; null is what a broken command list gives.
  EXPECT_EQ(j["commands"].dump(), "[]");
  // For this provider the endpoint, model and key are left out, and just two fields are listed as
  // editable.
  EXPECT_EQ(j["stt"].dump(), R"({"provider":"lumenvale-cloud","language":"zh","configured":true,)"
                             R"("editableFields":["provider","language"]})");
  // Nested fields are listed by dotted path, so a client can find them inside the same object.
  EXPECT_EQ(
      j["translation"].dump(),
      R"({"sourceLanguage":"zh","targetLanguage":"en",)"
      R"("selectedText":{"sourceLanguage":"zh","targetLanguage":"en"},)"
      R"("screenshot":{"sourceLanguage":"zh","targetLanguage":"en"},)"
      R"("editableFields":["sourceLanguage","targetLanguage","selectedText.sourceLanguage",)"
      R"("selectedText.targetLanguage","screenshot.sourceLanguage","screenshot.targetLanguage"]})");
  // The 123400 microseconds are written as .1234, with trailing zeros dropped.
  EXPECT_EQ(j["updatedAt"], "2026-03-04T00:00:05.1234Z");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order of the keys matters here, as the vector is filled in iteration order.
  EXPECT_EQ(keys, (std::vector<std::string>{"sideButtons", "actionCatalog", "commands", "stt",
                                            "translation", "updatedAt"}));
}

TEST(MouseControlSnapshot, SpeechConfiguredAndCommands) {
  struct Case {
    STTConfig stt;
    std::string provider;
    bool configured;
    std::size_t editable;
  };
  // Custom and groq need both an endpoint and a key, and so does an empty provider; a blank
  // endpoint does not count. The cloud provider needs just the endpoint, and its short name is
  // reported in full. whisper-local is not configured even with both. No row has a model, so a
  // missing model does not prevent true.
  const Case cases[] = {
      {{"custom", "https://x", "", "", "en"}, "custom", false, 3},
      {{"custom", "https://x", "k", "", "en"}, "custom", true, 3},
      {{" Groq ", " ", "k", "", ""}, "groq", false, 3},
      {{"", "https://x", "k", "", ""}, "", true, 3},
      {{"lumenvale", "https://cloud", "", "", "zh"}, "lumenvale-cloud", true, 2},
      {{"lumenvale-cloud", "", "", "", "zh"}, "lumenvale-cloud", false, 2},
      {{"whisper-local", "https://x", "k", "", "zh"}, "whisper-local", false, 3},
  };
  test::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stt.provider);
    Config config = DefaultConfigFor("global");
    config.stt = c.stt;
    // An empty time makes the snapshot take its stamp from the clock. The fake clock gives the
    // same whole second for each row, which prints without a fraction.
    const MouseControlConfig s = MouseControlSnapshot(config, {}, clock);
    EXPECT_EQ(s.stt.provider, c.provider);
    EXPECT_EQ(s.stt.configured, c.configured);
    EXPECT_EQ(s.stt.editable_fields.size(), c.editable);
    EXPECT_EQ(s.updated_at, "2026-01-02T03:00:00Z");
    // An empty provider is left out of the JSON altogether, not written as an empty string.
    EXPECT_EQ(ToJson(s)["stt"].contains("provider"), !c.provider.empty());
  }
  Config broken = DefaultConfigFor("global");
  // Two commands share an id, so the list cannot be normalised. The snapshot is still produced,
  // with null for the commands.
  broken.local_commands = {{"a", "text", "p", "t", true}, {"a", "text", "p", "t", true}};
  EXPECT_TRUE(ToJson(MouseControlSnapshot(broken, {}, clock))["commands"].is_null());
}

TEST(CommandURL, Validity) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://example.com", true},   {"HTTP://example.com:80/x", true},
      {"https://user:pw@host/", true}, {"http://[::1]:8080/", true},
      {"ftp://example.com", false},    {"https://", false},
      {"https:///path", false},        {"example.com", false},
      {"https:example.com", false},    {"http://host:port/", false},
      {"http://a b.com/", false},      {"http://host/\x01", false},
      {"javascript:alert(1)", false},  {"http://@/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidCommandURL(c.url), c.valid) << c.url;
}

}  // namespace
}  // namespace korvalune::config
