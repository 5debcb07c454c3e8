#include "notification/settings_dialog.h"

#include <gtest/gtest.h>

#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_program.h"

namespace korvalune::notification {
namespace {

using test::FakeProgram;

std::string Returned(const std::string& text) {
  return "button returned:OK, text returned:" + text + "\n";
}

TEST(SettingsDialogTest, CustomServiceAsksThreeFieldsAndPassesAnswersThrough) {
  FakeProgram osascript("osascript");
  osascript.Answer(0, "Custom service\n");
  osascript.Answer(0, Returned("https://stt.example/v1 "));
  osascript.Answer(0, Returned("sk text returned:tail"));
  osascript.Answer(0, Returned(""));
  STTSettings current{"openai", "http://a\"b\\c\nd", "sk-stored", "whisper-1", "en-US"};

  std::optional<STTSettings> got = ShowSettingsDialog(current, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->provider, "custom");
  // Trimmed as a whole, then everything after the first marker.
  EXPECT_EQ(got->endpoint, "https://stt.example/v1");
  EXPECT_EQ(got->api_key, "sk text returned:tail");
  EXPECT_EQ(got->model, "");

  const product::CopySet copy = product::Copy("en-US");
  std::vector<FakeProgram::Call> calls = osascript.Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const FakeProgram::Call& call : calls) {
    EXPECT_TRUE(call.args.empty()) << "scripts go on standard input";
  }
  EXPECT_EQ(calls[0].input,
            "choose from list {\"Built-in STT\", \"Custom service\"} with prompt \"Choose a speech "
            "recognition service:\" with title \"" +
                copy.settings_title + "\" default items {\"Custom service\"}");
  EXPECT_EQ(calls[1].input, "display dialog \"Endpoint:\" with title \"" + copy.settings_title +
                                "\" default answer \"http://a\\\"b\\\\c\nd\" with icon note");
  EXPECT_EQ(calls[2].input,
            "display dialog \"Access key:\" with title \"" + copy.settings_title +
                "\" default answer \"sk-stored\" with hidden answer with icon note");
  EXPECT_EQ(calls[3].input, "display dialog \"Model:\" with title \"" + copy.settings_title +
                                "\" default answer \"whisper-1\" with icon note");
}

TEST(SettingsDialogTest, EveryCancelPointEndsWithoutSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    size_t runs;
  };
  const Case cases[] = {
      {"list answered false", {{0, "false\n"}}, 1},
      {"list failed", {{1, "execution error: User canceled. (-128)"}}, 1},
      {"list answer names no entry", {{0, "Some other label\n"}}, 1},
      {"endpoint cancelled", {{0, "自定义服务"}, {1, ""}}, 2},
      {"key cancelled", {{0, "自定义服务"}, {0, Returned("x")}, {1, ""}}, 3},
      {"model cancelled", {{0, "自定义服务"}, {0, Returned("x")}, {0, Returned("k")}, {1, ""}}, 4},
      {"model answer without marker",
       {{0, "自定义服务"}, {0, Returned("x")}, {0, Returned("k")}, {0, "button returned:OK"}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram osascript("osascript");
    for (const auto& [status, out] : c.answers) osascript.Answer(status, out);
    EXPECT_FALSE(ShowSettingsDialog({"custom", "e", "k", "m", "zh-CN"}, true).has_value());
    EXPECT_EQ(osascript.Calls().size(), c.runs);
  }
}

TEST(SettingsDialogTest, MissingOsascriptIsACancel) {
  FakeProgram other("not-osascript");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(ShowSettingsDialog({"custom", "", "", "", "en"}, false).has_value());
}

TEST(SettingsDialogTest, BuiltInServiceReturnsItsPresetAtOnce) {
  FakeProgram osascript("osascript");
  osascript.Answer(0, "内置语音转写\n");
  std::optional<STTSettings> got =
      ShowSettingsDialog({" Lumenvale ", "https://old", "sk-old", "old", "zh-CN"}, true);
  ASSERT_TRUE(got.has_value());
  const product::STTPreset preset = product::DefaultSTTProviderFor("domestic");
  EXPECT_EQ(got->provider, "lumenvale-cloud");
  EXPECT_EQ(got->endpoint, preset.endpoint);
  EXPECT_EQ(got->model, preset.model);
  EXPECT_EQ(got->api_key, "");
  ASSERT_EQ(osascript.Calls().size(), 1u);
  EXPECT_NE(osascript.Calls()[0].input.find("default items {\"内置语音转写\"}"), std::string::npos);
}

TEST(SettingsDialogTest, ServiceListAndPreselection) {
  struct Case {
    std::string provider;
    bool allow_built_in;
    std::string list;
    std::string preselected;
  };
  const std::string both = "{\"Built-in STT\", \"Custom service\"}";
  const std::string custom_only = "{\"Custom service\"}";
  const Case cases[] = {
      {"lumenvale-cloud", true, both, "Built-in STT"},
      {" Lumenvale ", true, both, "Built-in STT"},
      {"lumenvale-cloud", false, custom_only, "Custom service"},
      {"groq", true, both, "Custom service"},
      {"openai", true, both, "Custom service"},
      {"openai-compatible", true, both, "Custom service"},
      {"custom", true, both, "Custom service"},
      {"unknown", false, custom_only, "Custom service"},
      {"", true, both, "Custom service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeProgram osascript("osascript");
    osascript.Answer(0, "false");
    EXPECT_FALSE(ShowSettingsDialog({c.provider, "", "", "", "en"}, c.allow_built_in));
    ASSERT_EQ(osascript.Calls().size(), 1u);
    const std::string script = osascript.Calls()[0].input;
    EXPECT_TRUE(script.starts_with("choose from list " + c.list + " with prompt")) << script;
    EXPECT_TRUE(script.ends_with("default items {\"" + c.preselected + "\"}")) << script;
  }
}

TEST(SettingsDialogTest, EscapesAppleScriptLiterals) {
  EXPECT_EQ(EscapeAppleScriptLiteral("a\\b\"c\r\nd"), "a\\\\b\\\"c  d");
  EXPECT_EQ(EscapeAppleScriptLiteral("设置"), "设置");
}

}  // namespace
}  // namespace korvalune::notification
