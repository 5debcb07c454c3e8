/*
 * Tests the whole life of the settings file: encoding a record, loading a file back into one,
 * repairing or migrating old content, and guarding what is on disk. LoadFor reads the file for one
 * distribution, fills in defaults, writes the result back if it needs settling, and tells through
 * LoadReport whether it saved or set a broken file aside. Most tests work in a HermeticHome of
 * their own and compare both the record and the bytes on disk. Loading also sets the process-wide
 * log level, so tests that change it put "info" back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <set>

#include "base/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "config_fixture.h"
#include "log/vlog.h"
#include "product/identity.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::config {
namespace {

using base::Json;
using test::HermeticHome;
using test::ReadText;
using test::SettledFile;
using test::WriteText;

const std::string kDomestic = "domestic";
const std::string kGlobal = "global";

// Reads an expected file from the test data and puts the build's own speech endpoint in place of
// the marker, so the stored text does not depend on that address.
std::string Golden(const std::string& name) {
  std::string text = ReadText(std::filesystem::path(KORVALUNE_CONFIG_TESTDATA) / name);
  return base::ReplaceAll(text, "@CLOUD_STT_ENDPOINT@", product::CloudSTTEndpoint());
}

// Builds the two-entry list in the order a settled file has it, side_button_1 first, whatever the
// order or the gaps in the file under test.
std::vector<SideButtonGestureConfig> Buttons(MouseGestureActions b1, MouseGestureActions b2) {
  return {{"side_button_1", b1.click_action, b1.double_click_action, b1.long_press_action},
          {"side_button_2", b2.click_action, b2.double_click_action, b2.long_press_action}};
}

const MouseGestureActions kOff{"disabled", "disabled", "disabled"};

TEST(ConfigFile, DefaultsAreWrittenByteForByte) {
  for (const auto& [distribution, golden] :
       {std::pair{kDomestic, "default_domestic.json"}, {kGlobal, "default_global.json"}}) {
    SCOPED_TRACE(distribution);
    HermeticHome home;
    LoadReport report;
    // There is no file yet, so this load both builds the defaults and writes them.
    Config c = LoadFor(distribution, &report);
    EXPECT_TRUE(report.saved);
    EXPECT_EQ(c, DefaultConfigFor(distribution));
    // Compared as text, not as parsed JSON, so indentation, key order and escaping are fixed as
    // well.
    EXPECT_EQ(ReadText(home.ConfigFile()), Golden(golden));
    // A file written by this build is settled: the next load leaves it alone.
    LoadFor(distribution, &report);
    // The same report is passed in again, so the load has to set saved back from true to false.
    EXPECT_FALSE(report.saved);
    EXPECT_FALSE(report.migrated);
  }
}

// Which keys an empty record still writes: those whose absence would read back as something
// else (a default, or the cloud service's endpoint). Entries of lists and maps follow the
// rules of their own record.
TEST(ConfigFile, EmptyValuesWriteOnlyTheKeysThatMustStay) {
  // A value-built record, not DefaultConfigFor: its strings are empty and its numbers zero, which
  // shows what the encoder leaves out. A side button with empty actions shrinks to its id, while a
  // contract button keeps both of its action keys and a local command keeps all five of its keys.
  Config c;
  c.button.side_buttons = {{"side_button_1", "", "", ""}};
  c.mouse_contract_configs["k"].versions["1"].buttons["b"] = {};
  c.local_commands = {{}};
  EXPECT_EQ(ToJson(c), Json::parse(R"({
    "distribution": "",
    "agents": {"associated": []},
    "stt": {"provider": "", "endpoint": "", "language": ""},
    "ui": {"toast_duration_s": 0},
    "diagnostics": {"redact_text": false},
    "button": {"b_key_click_threshold_ms": 0, "b_key_longpress_threshold_ms": 0,
               "side_buttons": [{"id": "side_button_1"}]},
    "mouse_contract_configs": {"k": {"versions": {"1": {"config_revision": 0,
        "buttons": {"b": {"click_action": "", "long_press_action": ""}}}}}},
    "local_commands": [{"id": "", "type": "", "phrase": "", "target": "", "enabled": false}],
    "translation": {"source_language": "", "target_language": "",
                    "selected_text": {"source_language": "", "target_language": ""},
                    "screenshot": {"source_language": "", "target_language": ""}},
    "default_agent": ""
  })"))
      << EncodeConfig(c);
}

TEST(ConfigFile, SaveEscapesLikeTheOtherWritersOfTheFile) {
  Config c = DefaultConfigFor(kDomestic);
  c.default_agent = "a<b>&c 中文";
  c.agents.hidden_agents = {"claude"};
  c.ui.show_transcription_preview = true;
  c.default_agent_user_selected = true;
  c.setup_done = true;
  c.stt.api_key = "sk-1";
  c.stt.model = "whisper-1";
  c.local_commands = {{"c1", "url", "打开网站", "https://example.com/?a=1&b=2", true}};
  // m_key is listed before ai_key here, yet ai_key must come first in the text, which shows that
  // the map's order decides and not the order of insertion.
  c.mouse_contract_configs["dongle_24g_three_key"].versions["1"] = {
      3, {{"m_key", {"enter_send", "voice_translate"}}, {"ai_key", {"disabled", "voice_input"}}}};
  const std::string text = EncodeConfig(c);
  EXPECT_NE(text.find(R"("default_agent": "a\u003cb\u003e\u0026c 中文")"), std::string::npos);
  EXPECT_NE(text.find(R"("target": "https://example.com/?a=1\u0026b=2")"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Sections in file order, map keys sorted.
  std::vector<std::string> order = {"\"distribution\"",
                                    "\"associated\"",
                                    "\"hidden_agents\"",
                                    "\"provider\"",
                                    "\"endpoint\"",
                                    "\"api_key\"",
                                    "\"model\"",
                                    "\"toast_duration_s\"",
                                    "\"show_transcription_preview\"",
                                    "\"redact_text\"",
                                    "\"side_buttons\"",
                                    "\"mouse_contract_configs\"",
                                    "\"ai_key\"",
                                    "\"m_key\"",
                                    "\"local_commands\"",
                                    "\"translation\"",
                                    "\"default_agent\"",
                                    "\"default_agent_user_selected\"",
                                    "\"setup_done\""};
  // Each search starts at the previous match, so a key passes only if it stands after the one
  // before it. Starting at the match itself does no harm, because the quoted names in the list all
  // differ.
  std::size_t at = 0;
  for (const std::string& key : order) {
    SCOPED_TRACE(key);
    const std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  EXPECT_NE(text.find(R"("config_revision": 3,)"), std::string::npos);
}

TEST(ConfigFile, EverySettingSurvivesSaveAndLoad) {
  HermeticHome home;
  Config c = DefaultConfigFor(kGlobal);
  c.agents.associated = {"codex", "claude"};
  c.agents.hidden_agents = {"gemini"};
  c.stt = {"custom", "https://stt.example.com/v1", "sk-abc", "whisper-1", "en"};
  c.ui.toast_duration_s = 9;
  c.ui.show_transcription_preview = true;
  c.diagnostics.log_level = "warn";
  // Both thresholds are values a load accepts as they are; a long press of 200 or 1000 would be
  // put back to the default and the records would differ.
  c.button.b_key_click_threshold_ms = 300;
  c.button.b_key_longpress_threshold_ms = 800;
  c.button.side_buttons = Buttons({"show_desktop", "disabled", "voice_translate"},
                                  {"lock_screen", "disabled", "ai_assistant"});
  // These two agree with the long presses above: the assistant sits on side_button_2, hence "b",
  // and no side button has voice_input, hence "disabled".
  c.button.voice_button = "b";
  c.button.dictation_button = "disabled";
  c.mouse_contract_configs["command_ble_0601_three_key"].versions["1"] = {
      7,
      {{"ai_key", {"open_mavlin", "ai_assistant"}},
       {"voice_key", {"voice_input_toggle", "voice_input"}},
       {"m_key", {"enter_send", "voice_translate"}}}};
  c.local_commands = {{"a", "folder", "文档", "/home/me/Documents", false},
                      {"b", "text", "签名", "Best regards", true}};
  c.translation = {"en", "ja", {"zh", "ko"}, {"en", "fr"}};
  c.default_agent = "codex";
  c.default_agent_user_selected = true;
  c.setup_done = true;
  ASSERT_FALSE(c.Save());

  LoadReport report;
  Config loaded = LoadFor(kGlobal, &report);
  // What Save wrote is already settled, so reading it back must not cause another write.
  EXPECT_FALSE(report.saved);
  EXPECT_EQ(loaded, c);
  // The load applied the "warn" level of this record to the whole process; later tests expect the
  // usual one.
  log::SetLevelFromString("info");
}

TEST(ConfigFile, BlankCustomEndpointStaysBlank) {
  // A user's key must never be sent to the cloud service because the endpoint was blank.
  HermeticHome home;
  Config c = DefaultConfigFor(kDomestic);
  // The fields are provider, endpoint, api_key, model and language. The key is what keeps this
  // record custom: a custom service with neither key nor endpoint becomes the cloud service, as a
  // row of the table below shows.
  c.stt = {"custom", "", "sk-user", "", "zh"};
  ASSERT_FALSE(c.Save());
  Config loaded = LoadFor(kDomestic);
  EXPECT_EQ(loaded.stt, c.stt);
}

// One row of the load table: a file, the build that reads it, and the record and write that must
// follow.
struct LoadCase {
  std::string name;
  std::string distribution;  // of the build
  // nullopt means that no file exists, which differs from "", a file that exists and is empty.
  std::optional<std::string> file;
  // Left empty when the result must equal the build's defaults exactly.
  std::function<void(Config&)> want;  // changes to the build's defaults
  bool saved;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of a dump of its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

// Runs one row: puts the file in place, loads it, and compares the record with the build's
// defaults as changed by want. Only the differences from the defaults are therefore spelled out in
// a row, and a change of a default does not touch rows that do not mention it.
TEST_P(LoadTable, FileToRecord) {
  const LoadCase& tc = GetParam();
  HermeticHome home;
  korvalune::test::LogCapture quiet;
  if (tc.file) WriteText(home.ConfigFile(), *tc.file);
  LoadReport report;
  Config got = LoadFor(tc.distribution, &report);
  Config want = DefaultConfigFor(tc.distribution);
  if (tc.want) tc.want(want);
  EXPECT_EQ(got, want) << EncodeConfig(got);
  EXPECT_EQ(report.saved, tc.saved);
  // When a save is due the file must hold exactly the encoded record, so leftovers of the old
  // text, such as outdated keys, would fail here.
  if (tc.saved) {
    EXPECT_EQ(ReadText(home.ConfigFile()), EncodeConfig(want));
  }
  // Whatever a load wrote is settled: the next load reads the same record and writes nothing.
  LoadReport again;
  // A repair that did not reach a stable result in one pass would show up here as a second save or
  // a different record.
  EXPECT_EQ(LoadFor(tc.distribution, &again), want);
  EXPECT_FALSE(again.saved);
  // Rows such as LogLevelIsKept change the process-wide level through the load.
  log::SetLevelFromString("info");
}

// The layout for files without usable side_buttons: long presses only, with the assistant on
// side_button_1 and voice input on side_button_2. It is not the layout of a fresh default record,
// which has click actions too, so rows loading old or nearly empty files have to ask for it.
const MouseGestureActions kLegacyAI{"disabled", "disabled", "ai_assistant"};
const MouseGestureActions kLegacyVoice{"disabled", "disabled", "voice_input"};

// Short form for the rows below. The edit works on the JSON value before it is encoded, so text
// that a JSON value cannot hold has to be patched in afterwards.
auto Settled(const std::string& d, std::function<void(Json&)> edit = {}) {
  return SettledFile(d, edit);
}

// The untouched file of a global build.
Json GlobalFile() { return ToJson(DefaultConfigFor("global")); }

// The last member of a row says whether the load must write. Repairs that change the meaning of
// the file are saved, such as a threshold out of range, a missing translation section or another
// distribution. Unknown keys and values of the wrong type are passed over and do not by themselves
// cause a write.
INSTANTIATE_TEST_SUITE_P(
    Config, LoadTable,
    ::testing::Values(
        LoadCase{"NoFile", kDomestic, std::nullopt, {}, true},
        LoadCase{"SettledFile", kDomestic, Settled(kDomestic), {}, false},
        LoadCase{"UnknownKeysAreIgnored",
                 kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // The key has no place in the record and gives no reason to save, so
                           // the file on disk keeps it after this load.
                           j["future"] = {{"x", 1}};
                         }),
                 {},
                 false},
        LoadCase{"OnlyGlobalDistributionInADomesticBuild", kDomestic,
                 R"({"distribution":"global"})",
                 [](Config& c) { c.button.side_buttons = Buttons(kLegacyAI, kLegacyVoice); }, true},
        LoadCase{"EmptyObject", kGlobal, "{}",
                 [](Config& c) { c.button.side_buttons = Buttons(kLegacyAI, kLegacyVoice); }, true},
        LoadCase{
            "LongPress1000",
            kDomestic,
            Settled(kDomestic, [](Json& j) { j["button"]["b_key_longpress_threshold_ms"] = 1000; }),
            {},
            true},
        LoadCase{
            "LongPress200",
            kDomestic,
            Settled(kDomestic, [](Json& j) { j["button"]["b_key_longpress_threshold_ms"] = 200; }),
            {},
            true},
        LoadCase{
            "LongPress800Kept", kDomestic,
            Settled(kDomestic, [](Json& j) { j["button"]["b_key_longpress_threshold_ms"] = 800; }),
            [](Config& c) { c.button.b_key_longpress_threshold_ms = 800; }, false},
        LoadCase{"NegativeClickThreshold",
                 kDomestic,
                 Settled(kDomestic, [](Json& j) { j["button"]["b_key_click_threshold_ms"] = -5; }),
                 {},
                 true},
        LoadCase{"EnglishLocaleInADomesticBuild",
                 kDomestic,
                 Settled(kDomestic, [](Json& j) { j["ui"]["locale"] = "en-US"; }),
                 {},
                 true},
        LoadCase{"WrongTypedMembersKeepTheirDefaults", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // Each member stands alone: the string is passed over and the default
                           // duration stays, while the valid flag on the next line, in the same
                           // section, is still read.
                           j["ui"]["toast_duration_s"] = "x";
                           j["ui"]["show_transcription_preview"] = true;
                           // 300.0 is a floating-point value and not an integer, so the default
                           // threshold stays and 300 is not taken.
                           j["button"]["b_key_click_threshold_ms"] = 300.0;
                           j["default_agent"] = 5;
                           j["setup_done"] = "yes";
                           // A whole section of the wrong type leaves all of its members at their
                           // defaults.
                           j["agents"] = "codex";
                           j["diagnostics"]["redact_text"] = nullptr;
                           j["default_agent_user_selected"] = true;
                         }),
                 [](Config& c) {
                   c.ui.show_transcription_preview = true;
                   c.default_agent_user_selected = true;
                 },
                 false},
        LoadCase{
            "HugeIntegersKeepTheirDefaults", kDomestic,
            R"({"distribution":"domestic","ui":{"toast_duration_s":18446744073709551615},
                     "button":{"b_key_click_threshold_ms":1e3,"side_buttons":[{"id":"side_button_1"}]},
                     "translation":{"selected_text":{},"screenshot":{}}})",
            [](Config& c) {
              // The lone entry has just an id, so it takes its actions from the first default
              // entry, and the missing side_button_2 is added with everything disabled. The two
              // odd numbers, one beyond the signed 64-bit range and one written as 1e3, leave
              // their defaults in place.
              c.button.side_buttons = Buttons({"open_mavlin", "disabled", "ai_assistant"}, kOff);
              // With side_button_2 disabled no long press is left for voice_input, so no key is
              // named for dictation.
              c.button.dictation_button = "disabled";
            },
            true},
        // Well-formed, so only the odd values are lost: a number no setting can hold keeps
        // the default, half a surrogate pair reads as U+FFFD, a whole pair as its character.
        LoadCase{"OutOfRangeNumberAndHalfSurrogate", kDomestic,
                 [] {
                   std::string text = Settled(kDomestic, [](Json& j) {
                     // A marker string, because the number meant here is too large to be held as a
                     // JSON value. The replacements below also take away its quotes, so the file
                     // ends up with a bare -1E+400.
                     j["ui"]["toast_duration_s"] = "@huge@";
                     j["button"]["b_key_click_threshold_ms"] = "@tiny@";
                     j["default_agent"] = "@agent@";
                     j["setup_done"] = true;
                   });
                   text = base::ReplaceAll(text, R"("@huge@")", "-1E+400");
                   text = base::ReplaceAll(text, R"("@tiny@")", "1e-400");
                   return base::ReplaceAll(text, R"("@agent@")",
                                           R"("a\ud800b\\ud800\udc00c\ud83d\ude00")");
                 }(),
                 [](Config& c) {
                   c.default_agent =
                       "a\xEF\xBF\xBD"
                       "b\\ud800\xEF\xBF\xBD"
                       "c\xF0\x9F\x98\x80";
                   // The setting is still read, so the odd values cost no more than themselves.
                   c.setup_done = true;
                 },
                 false},
        LoadCase{"NullListIsWrittenEmpty", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           j["agents"]["associated"] = nullptr;
                           // Elements that are not strings keep their place as empty strings, so
                           // three elements stay three: "x", "" and "". The null list above reads
                           // as the default one. Neither causes a save.
                           j["agents"]["hidden_agents"] = {"x", 5, nullptr};
                         }),
                 [](Config& c) {
                   c.agents.hidden_agents = {"x", "", ""};
                 },
                 false},
        LoadCase{"TranslationWithoutScreenshot", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           j["translation"]["source_language"] = "en";
                           j["translation"]["target_language"] = "ja";
                           j["translation"].erase("screenshot");
                         }),
                 [](Config& c) {
                   c.translation.source_language = "en";
                   c.translation.target_language = "ja";
                   // The missing section is filled from the general pair of the file, en to ja,
                   // and not from the defaults. selected_text is present in the file and keeps its
                   // own pair.
                   c.translation.screenshot = {"en", "ja"};
                 },
                 true},
        LoadCase{"NoTranslationObjectIsSaved",
                 kDomestic,
                 Settled(kDomestic, [](Json& j) { j.erase("translation"); }),
                 {},
                 true},
        LoadCase{"SameSourceAndTarget", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // Translating ja to ja makes no sense, so one side has to give way: the
                           // target stays ja and the source goes back to the default.
                           j["translation"]["source_language"] = "ja";
                           j["translation"]["target_language"] = "ja";
                         }),
                 [](Config& c) { c.translation.target_language = "ja"; }, true},
        LoadCase{"EnglishToEnglishAndEmptyScreenshot", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           j["translation"]["source_language"] = "en";
                           j["translation"]["target_language"] = "en";
                           j["translation"]["screenshot"] = {{"source_language", ""},
                                                             {"target_language", ""}};
                         }),
                 [](Config& c) {
                   c.translation.source_language = "en";
                   // For en to en it is the target that moves, to zh. The empty screenshot pair
                   // ends up with this repaired pair and not with the en to en of the file.
                   c.translation.target_language = "zh";
                   c.translation.screenshot = {"en", "zh"};
                 },
                 true},
        // A lone entry is read over the first default entry, so it inherits that entry's
        // click; files written that way keep loading as they always did.
        LoadCase{
            "LoneSideButtonEntryInheritsTheFirstDefault", kDomestic,
            Settled(kDomestic,
                    [](Json& j) {
                      j["button"]["side_buttons"] = Json::parse(
                          R"([{"id":"SIDE_BUTTON_2","long_press_action":"ai_assistant"}])");
                    }),
            [](Config& c) {
              // The id matches in spite of its capitals. The entry lands in second place, where
              // side_button_2 belongs, and the absent side_button_1 is added with everything
              // disabled.
              c.button.side_buttons = Buttons(kOff, {"open_mavlin", "disabled", "ai_assistant"});
              // The key names follow the long presses: the assistant is now on side_button_2, so
              // voice_button is "b", and nothing is left for dictation.
              c.button.voice_button = "b";
              c.button.dictation_button = "disabled";
            },
            true},
        LoadCase{"SideButtonsInReverseOrder",
                 kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           auto& list = j["button"]["side_buttons"];
                           // The actions stay with their ids; only the order differs from a
                           // settled file. The list is put back in order and saved.
                           std::swap(list[0], list[1]);
                         }),
                 {},
                 true},
        LoadCase{"LegacyKeySwap", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // An old section without side_buttons. Under mapping version 3 a
                           // voice_button of "b" ends as the assistant on side_button_1, whereas
                           // the version 5 row below takes "b" as side_button_2.
                           j["button"] = {{"b_key_click_threshold_ms", 500},
                                          {"b_key_longpress_threshold_ms", 500},
                                          {"button_mapping_version", 3},
                                          {"voice_button", "b"}};
                         }),
                 [](Config& c) { c.button.side_buttons = Buttons(kLegacyAI, kLegacyVoice); }, true},
        LoadCase{"LegacyBothOnOneKey", kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // "B_KEY" and "bkey" are both read as "b". The empty side_buttons list
                           // set below counts as no list, so the actions are worked out from these
                           // two names.
                           j["button"]["voice_button"] = "B_KEY";
                           j["button"]["dictation_button"] = "bkey";
                           j["button"]["button_mapping_version"] = 5;
                           j["button"]["side_buttons"] = Json::array();
                         }),
                 [](Config& c) {
                   // Both functions claim side_button_2 and one key can hold just one of them:
                   // dictation wins, the assistant is dropped and voice_button becomes "disabled".
                   c.button.side_buttons = Buttons(kOff, kLegacyVoice);
                   c.button.voice_button = "disabled";
                   c.button.dictation_button = "b";
                 },
                 true},
        LoadCase{"LegacyCloudProviderName",
                 kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // The old provider name is recognised even with blanks around it. The
                           // section then becomes the build's default one, so the key "old" and
                           // the model "m" are gone and the empty language is filled in.
                           j["stt"] = {{"provider", " Lumenvale "},
                                       {"api_key", "old"},
                                       {"model", "m"},
                                       {"language", ""}};
                         }),
                 {},
                 true},
        LoadCase{"GlobalFileInADomesticBuild", kDomestic, GlobalFile().dump(), {}, true},
        LoadCase{"GlobalFileWithOwnServiceInADomesticBuild", kDomestic,
                 [] {
                   Json j = GlobalFile();
                   j["stt"] = {{"provider", "custom"},
                               {"endpoint", "https://api.example.com/v1"},
                               {"api_key", "sk-1"},
                               {"model", "whisper-1"},
                               {"language", "en"}};
                   return j.dump();
                 }(),
                 [](Config& c) {
                   // The user's own endpoint, key and model outlive the change of distribution.
                   // The language does not: en becomes zh, the domestic default, like the rest of
                   // the global settings.
                   c.stt = {"custom", "https://api.example.com/v1", "sk-1", "whisper-1", "zh"};
                 },
                 true},
        LoadCase{"DomesticFileInAGlobalBuild", kGlobal, Settled(kDomestic), {}, true},
        LoadCase{"DomesticCustomWithoutKeyBecomesCloud",
                 kDomestic,
                 Settled(kDomestic,
                         [](Json& j) {
                           // A blank endpoint and no key leave nothing of the user's to protect,
                           // so the default cloud settings take over. With a key the blank
                           // endpoint would have to stay, as BlankCustomEndpointStaysBlank checks.
                           j["stt"] = {{"provider", "custom"}, {"endpoint", " "}, {"language", ""}};
                         }),
                 {},
                 true},
        LoadCase{"GroqWithKeyBecomesCustom", kGlobal,
                 Settled(kGlobal,
                         [](Json& j) {
                           j["stt"] = {{"provider", "groq"},
                                       {"endpoint", "https://api.groq.com/openai/v1"},
                                       {"api_key", "gk"},
                                       {"language", "en"}};
                         }),
                 [](Config& c) {
                   // A provider that is no longer a choice of its own lives on as a custom one,
                   // with the same endpoint and key. The file named no model, so the model stays
                   // empty.
                   c.stt = {"custom", "https://api.groq.com/openai/v1", "gk", "", "en"};
                 },
                 true},
        LoadCase{"GroqWithoutKeyBecomesThePreset",
                 kGlobal,
                 Settled(kGlobal,
                         [](Json& j) {
                           // Without a key there is nothing worth keeping: the endpoint and model
                           // of the file are replaced by the global build's preset.
                           j["stt"] = {{"provider", "GROQ"},
                                       {"endpoint", "https://api.groq.com/openai/v1"},
                                       {"model", "whisper-large-v3"},
                                       {"language", "zh"}};
                         }),
                 {},
                 true},
        LoadCase{"PresetWithEmptyLanguageIsFilledIn",
                 kGlobal,
                 Settled(kGlobal, [](Json& j) { j["stt"]["language"] = ""; }),
                 {},
                 true},
        LoadCase{"NoDistributionChineseLocaleInAGlobalBuild",
                 kGlobal,
                 Settled(kGlobal,
                         [](Json& j) {
                           j.erase("distribution");
                           // The locale does not stand in for the missing distribution: a Chinese
                           // one leaves the record with the plain global defaults.
                           j["ui"]["locale"] = "zh-CN";
                         }),
                 {},
                 true},
        LoadCase{"NoDistributionIsAlwaysWritten",
                 kDomestic,
                 Settled(kDomestic, [](Json& j) { j.erase("distribution"); }),
                 {},
                 true},
        LoadCase{"DistributionInOtherCase",
                 kDomestic,
                 Settled(kDomestic, [](Json& j) { j["distribution"] = " Domestic "; }),
                 {},
                 true},
        LoadCase{"NonObjectDistribution",
                 kDomestic,
                 Settled(kDomestic, [](Json& j) { j["distribution"] = 7; }),
                 {},
                 true},
        LoadCase{"LogLevelIsKept", kDomestic,
                 Settled(kDomestic, [](Json& j) { j["diagnostics"]["log_level"] = "debug"; }),
                 [](Config& c) { c.diagnostics.log_level = "debug"; }, false},
        // A repeated section is read over the first: the key and endpoint stay.
        LoadCase{"RepeatedSectionKeepsWhatItDoesNotRepeat", kGlobal,
                 R"({"distribution":"global",)"
                 R"("stt":{"provider":"custom","endpoint":"https://own.example","api_key":"sk-1"},)"
                 R"("stt":{"language":"zh"}})",
                 [](Config& c) {
                   // The provider, endpoint and key come from the first stt section and the
                   // language from the second. Starting afresh at the second would lose the user's
                   // key.
                   c.stt = {"custom", "https://own.example", "sk-1", "", "zh"};
                   // This file has no button section, so it gets the long-press layout of old
                   // files.
                   c.button.side_buttons = Buttons(kLegacyAI, kLegacyVoice);
                 },
                 true},
        LoadCase{"TopLevelArray", kDomestic, "[1,2,3]", {}, true},
        LoadCase{"TruncatedFile", kDomestic, Settled(kDomestic).substr(0, 100), {}, true},
        LoadCase{"EmptyFile", kDomestic, "", {}, true}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigFile, DistributionChangeIsLogged) {
  HermeticHome home;
  // The file and the build below name different distributions, which is what sets off the message.
  WriteText(home.ConfigFile(), R"({"distribution":"global"})");
  korvalune::test::LogCapture capture;
  LoadFor(kDomestic);
  EXPECT_TRUE(capture.Contains("config distribution migrated to domestic\n")) << capture.Text();
}

TEST(ConfigFile, LoadSetsTheLogLevel) {
  HermeticHome home;
  WriteText(home.ConfigFile(),
            Settled(kDomestic, [](Json& j) { j["diagnostics"]["log_level"] = "ERROR"; }));
  LoadFor(kDomestic);
  // The level was written in capitals as "ERROR" and still takes effect, during the load itself.
  EXPECT_EQ(log::CurrentLevel(), log::Level::kError);
  log::SetLevelFromString("info");
}

// The kept-aside name: "<file>.bad.<local time>" with ".<n>" when that name is taken.
bool IsBackupName(const std::filesystem::path& p, std::string_view file) {
  const std::string name = p.filename().string();
  const std::string prefix = std::string(file) + ".bad.";
  if (!name.starts_with(prefix)) return false;
  const std::string rest = name.substr(prefix.size());
  // The time stamp is eight digits, a dash and six digits, 15 characters with the dash at index 8.
  // An older name such as "config.json.bad.7" leaves only "7" here and is not taken for a new
  // backup.
  if (rest.size() < 15 || rest[8] != '-') return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A dot is allowed at index 15 alone, right after the stamp, where the counter for a taken
    // name begins. With made-up digits, "12345678-123456.2" passes and "12345678-123456x" does
    // not.
    if (i == 8 || (i == 15 && rest[i] == '.')) continue;
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  return true;
}

// The permission bits of the file a path leads to, links followed. A failed stat gives 0, which
// cannot equal the 0600 the tests ask for, so a missing file fails the check.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ConfigFile, UnparsableFileIsKeptAsideNeverOverAnotherBackup) {
  HermeticHome home;
  korvalune::test::LogCapture capture;
  // Backups of earlier runs, under every name older builds used, stay as they are.
  WriteText(home.ConfigHome() / "config.json.bad", "older");
  for (int n = 1; n < 100; ++n) {
    WriteText(home.ConfigHome() / ("config.json.bad." + std::to_string(n)), "older");
  }
  const std::string settled = Settled(kDomestic);
  // The lengths 8 and 28 count the NUL byte inside each literal; without them the string would end
  // at that byte and the case would be lost.
  const std::string broken[] = {
      settled.substr(0, 120),
      settled + "x",
      // A NUL byte is trailing garbage like any other, not the end of the file.
      settled + std::string("\0{\"x\":1}", 8),
      std::string("{\"distribution\":\"domestic\"\0}", 28),
      "[1,2",
  };
  // Collects the backups of all rounds. The loads follow each other quickly, so several are likely
  // to share a time stamp and need the counter to stay apart.
  std::set<std::filesystem::path> backups;
  for (const std::string& text : broken) {
    // Printed in escaped form, so that a NUL byte shows in the failure message.
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)));
    WriteText(home.ConfigFile(), text);
    // Opened up on purpose: the backup must end up as 0600 and not inherit the wider mode, since a
    // settings file can hold an API key.
    ASSERT_EQ(::chmod(home.ConfigFile().c_str(), 0644), 0);
    LoadReport report;
    Config c = LoadFor(kDomestic, &report);
    EXPECT_EQ(c, DefaultConfigFor(kDomestic));
    EXPECT_TRUE(report.saved);
    ASSERT_TRUE(report.backup.has_value());
    EXPECT_EQ(report.backup->parent_path(), home.ConfigHome());
    EXPECT_TRUE(IsBackupName(*report.backup, "config.json")) << *report.backup;
    EXPECT_TRUE(backups.insert(*report.backup).second) << "reused " << *report.backup;
    // The backup holds the broken text byte for byte, including what stands after a NUL, so the
    // user can still recover settings by hand.
    EXPECT_EQ(ReadText(*report.backup), text);
    EXPECT_EQ(ModeOf(*report.backup), 0600u);
    EXPECT_EQ(ReadText(home.ConfigFile()), EncodeConfig(c));
  }
  // Checked after the last round, so a later load that removed or renamed an earlier backup would
  // be noticed.
  for (const std::filesystem::path& b : backups) EXPECT_TRUE(std::filesystem::exists(b)) << b;
  EXPECT_EQ(ReadText(home.ConfigHome() / "config.json.bad"), "older");
  for (int n = 1; n < 100; ++n) {
    EXPECT_EQ(ReadText(home.ConfigHome() / ("config.json.bad." + std::to_string(n))), "older");
  }
  EXPECT_TRUE(capture.Contains("kept it as")) << capture.Text();
}

// Not being able to read a file differs from reading nonsense. Nonsense is set aside and replaced;
// here something is there whose content is unknown, so the load must leave it in place, make no
// backup, and return the defaults in memory only.
TEST(ConfigFile, UnreadableFileIsNeverOverwritten) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      // It exists, yet reading it fails.
      {"folder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p);
         WriteText(p / "keep", "x");
       }},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // Never a real device: should the file be written after all, only the test's own
      // folder suffers.
      {"link to a FIFO",
       [](const std::filesystem::path& p) {
         // The link text "fifo" is relative and so resolves inside the configuration home, next to
         // the link.
         ASSERT_EQ(::mkfifo((p.parent_path() / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink("fifo", p);
       }},
      {"larger than any settings file",
       [](const std::filesystem::path& p) {
         WriteText(p, Settled(kDomestic));
         // Grows the file to 5 MiB, 5,242,880 bytes, by adding NUL bytes. Read in full it would
         // count as unparsable and be set aside, so the missing backup below shows that the size
         // alone stops the load.
         std::filesystem::resize_file(p, 5 << 20);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HermeticHome home;
    std::filesystem::create_directories(home.ConfigHome());
    tc.make(home.ConfigFile());
    // symlink_status looks at the entry itself, so the link to the FIFO is compared as a link and
    // replacing it by a FIFO or a regular file would be noticed.
    const auto kind = std::filesystem::symlink_status(home.ConfigFile()).type();
    const auto size_before = std::filesystem::is_regular_file(home.ConfigFile())
                                 ? std::filesystem::file_size(home.ConfigFile())
                                 : 0;
    korvalune::test::LogCapture capture;
    LoadReport report;
    // Opening a FIFO for reading can block for as long as nobody writes to it, so the load runs on
    // a thread of its own and the test can give up waiting.
    auto load = std::async(std::launch::async, [&] { return LoadFor(kGlobal, &report); });
    if (!test::WaitFor(load, "the load to end")) {
      // Opening the write end lets a reader stuck on the FIFO go on, and closing it gives that
      // reader the end of the file. Without this the get below would block for good. O_NONBLOCK
      // keeps this open from hanging in its turn when there is no reader.
      const int fd = ::open(home.ConfigFile().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(load.get(), DefaultConfigFor(kGlobal));
    EXPECT_FALSE(report.saved);
    EXPECT_FALSE(report.backup.has_value());
    EXPECT_EQ(std::filesystem::symlink_status(home.ConfigFile()).type(), kind);
    // Zero stands for an entry that is not a regular file and has no size to compare.
    if (size_before != 0) {
      EXPECT_EQ(std::filesystem::file_size(home.ConfigFile()), size_before);
    }
    EXPECT_TRUE(capture.Contains("cannot read")) << capture.Text();
    // Looks for strays: a backup or a temporary file left in the folder would fail here, even if
    // the report did not mention it.
    for (const auto& e : std::filesystem::directory_iterator(home.ConfigHome())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "config.json" || name == "fifo") << name;
    }
  }
}

TEST(ConfigFile, LoadRemovesStaleTemporaryFiles) {
  HermeticHome home;
  WriteText(home.ConfigFile(), Settled(kDomestic));
  // What saves cut short by a crash left behind, one of them minutes ago.
  const auto stale = home.ConfigHome() / ".config.json.tmp-Ab12Cd";
  const auto young = home.ConfigHome() / ".config.json.tmp-Yo0ung";
  WriteText(stale, R"({"stt":{"api_key":"sk-secret"}})");
  WriteText(young, "{");
  // The access and modification times, both set five minutes back. The other file keeps the
  // present time and must stay, because a file that young could belong to a save still under way
  // in another process.
  const timespec old[2] = {{::time(nullptr) - 300, 0}, {::time(nullptr) - 300, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  LoadFor(kDomestic);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(young));
}

TEST(ConfigFile, InvalidUTF8InsideStringsReadsAsReplacement) {
  HermeticHome home;
  std::string text = Settled(kDomestic, [](Json& j) { j["default_agent"] = "ab"; });
  // The byte is put in after encoding. The literal is split behind \xff because b is a hexadecimal
  // digit and would otherwise be read as part of the escape.
  text = base::ReplaceAll(text, "\"ab\"",
                          "\"a\xff"
                          "b\"");
  WriteText(home.ConfigFile(), text);
  LoadReport report;
  Config c = LoadFor(kDomestic, &report);
  EXPECT_EQ(c.default_agent,
            "a\xEF\xBF\xBD"
            "b");
  // A bad byte inside a string damages one character and not the structure, so the file still
  // counts as parsable and is not set aside.
  EXPECT_FALSE(report.backup.has_value());
}

TEST(ConfigFile, SaveMakesTheFilePrivate) {
  HermeticHome home;
  WriteText(home.ConfigFile(), Settled(kDomestic));
  // Starts from a file others can read, as an older build or the user may have left it; the save
  // must narrow the mode and not carry it over.
  ASSERT_EQ(::chmod(home.ConfigFile().c_str(), 0644), 0);
  // Save returns an error value, so false means success.
  ASSERT_FALSE(DefaultConfigFor(kDomestic).Save());
  struct stat st {};
  ASSERT_EQ(::stat(home.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.ConfigHome())) {
    (void)e;
    ++entries;
  }
  // The one entry is config.json itself.
  EXPECT_EQ(entries, 1);
}

TEST(ConfigFile, FirstSaveCreatesAPrivateHome) {
  HermeticHome home;
  // Nothing has been created yet: the load makes the folder and the file, and both must be closed
  // to other users from the start.
  LoadFor(kDomestic);
  struct stat st {};
  ASSERT_EQ(::stat(home.ConfigHome().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link to a configuration is written through and stays a link. A link to anything else (no
// configuration, nothing, a folder, a FIFO) is kept aside itself, its target untouched, and a
// regular file takes its place at the first save.
TEST(ConfigFile, LinkedFileStaysLinkedOnlyWhileItLeadsToAConfiguration) {
  enum class Target { kFile, kNothing, kFolder, kFifo };
  struct Case {
    std::string name;
    std::string link;  // as written in the link, from the configuration home
    Target target;
    std::string text;  // of a linked file
    bool linked;       // stays a link
  };
  // Each link is relative and leads out of the configuration home. The second row lacks its
  // translation section, so the load itself already writes through the link, before the Save of
  // the test does.
  const Case cases[] = {
      {"a configuration", "../dotfiles/config.json", Target::kFile, Settled(kDomestic), true},
      {"a configuration that needs a save", "../dotfiles/config.json", Target::kFile,
       Settled(kDomestic, [](Json& j) { j.erase("translation"); }), true},
      {"no configuration", "../dotfiles/config.json", Target::kFile, "{\"stt\":", false},
      {"nothing", "../dotfiles/config.json", Target::kNothing, "", false},
      {"nothing in a missing folder", "../new/dotfiles/config.json", Target::kNothing, "", false},
      {"a folder", "../dotfiles", Target::kFolder, "", false},
      {"a FIFO", "../dotfiles/fifo", Target::kFifo, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HermeticHome home;
    korvalune::test::LogCapture quiet;
    const std::filesystem::path real = home.ConfigHome() / tc.link;
    // This must come first: the path in real runs through the configuration home and then "..",
    // which the system can resolve only if that folder exists.
    std::filesystem::create_directories(home.ConfigHome());
    if (tc.target != Target::kNothing) {
      std::filesystem::create_directories(home.ConfigHome() / "../dotfiles");
    }
    if (tc.target == Target::kFile) WriteText(real, tc.text);
    if (tc.target == Target::kFifo) {
      ASSERT_EQ(::mkfifo(real.c_str(), 0600), 0);
    }
    if (tc.target == Target::kFolder) WriteText(real / "keep", "x");
    std::filesystem::create_symlink(tc.link, home.ConfigFile());

    Config c = LoadFor(kDomestic);
    // A change to the record makes the text of this save differ from what the load left, so
    // reading it back proves that the save arrived.
    c.default_agent = "codex";
    ASSERT_FALSE(c.Save());
    // Reads through the link where one is left, so this holds for both outcomes: the target was
    // written, or a regular file stands in its place.
    EXPECT_EQ(ReadText(home.ConfigFile()), EncodeConfig(c));
    EXPECT_EQ(std::filesystem::is_symlink(home.ConfigFile()), tc.linked);
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(home.ConfigHome())) {
      if (IsBackupName(e.path(), "config.json")) kept.push_back(e.path());
    }
    if (tc.linked) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(ModeOf(real), 0600u);
      continue;
    }
    // The link itself is kept aside; where it led is as it was.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_symlink(kept[0]));
    // The link text is unchanged, so the relative link still leads to the same place from its new
    // name in the same folder.
    EXPECT_EQ(std::filesystem::read_symlink(kept[0]), tc.link);
    EXPECT_EQ(ModeOf(home.ConfigFile()), 0600u);
    switch (tc.target) {
      case Target::kFile:
        // The broken text stays in the target itself; it is the link that was moved and not a copy
        // of the content.
        EXPECT_EQ(ReadText(real), tc.text);
        break;
      case Target::kNothing:
        // Saving through a dangling link would have created its target. symlink_status reports
        // what is at the path without following a link there, so a new link would be noticed as
        // well.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(real)));
        break;
      case Target::kFolder:
        EXPECT_EQ(ReadText(real / "keep"), "x");
        break;
      case Target::kFifo:
        EXPECT_EQ(std::filesystem::status(real).type(), std::filesystem::file_type::fifo);
        break;
    }
  }
}

TEST(ConfigFile, NothingIsWrittenWithoutAHome) {
  // Makes the home folder unknown for as long as no_home lives, so it has to stay a named
  // variable.
  auto no_home = UserHomeHook.Replace([] { return std::optional<std::filesystem::path>(); });
  LoadReport report;
  Config c = LoadFor(kDomestic, &report);
  EXPECT_EQ(c, DefaultConfigFor(kDomestic));
  EXPECT_FALSE(report.saved);
  // Here true means an error: with no place to write, Save has to report failure and not pass in
  // silence.
  EXPECT_TRUE(c.Save());
}

TEST(ConfigRecord, AddAgentAndClone) {
  Config c = DefaultConfigFor(kDomestic);
  // The second "codex" is dropped and the order of first arrival is kept. Names are compared with
  // their case, so "Codex" counts as another agent and three remain.
  for (const char* a : {"codex", "claude", "codex", "Codex"}) c.AddAgent(a);
  EXPECT_EQ(c.agents.associated, (std::vector<std::string>{"codex", "claude", "Codex"}));

  auto clone = c.Clone();
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(*clone, c);
  // Emptying the lists of the clone must leave the original at two side buttons and three agents,
  // which shows that the two records share no storage.
  clone->button.side_buttons.clear();
  clone->agents.associated.clear();
  EXPECT_EQ(c.button.side_buttons.size(), 2u);
  EXPECT_EQ(c.agents.associated.size(), 3u);
}

}  // namespace
}  // namespace korvalune::config
