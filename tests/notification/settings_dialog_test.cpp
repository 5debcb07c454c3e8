#include "notification/settings_dialog.h"

#include <gtest/gtest.h>

#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_program.h"

namespace korvalune::notification {
namespace {

using test::FakeProgram;
using Args = std::vector<std::string>;

TEST(SettingsDialogTest, CustomServiceAsksThreeFieldsAndPassesAnswersThrough) {
  FakeProgram zenity("zenity");
  zenity.Answer(0, "Custom service\n");
  zenity.Answer(0, "https://stt.example/v1 \n");
  zenity.Answer(0, "sk-new\n");
  zenity.Answer(0, "\n");
  STTSettings current{"openai", "http://a\"b\\c\nd", "sk-stored", "whisper-1", "en-US"};

  std::optional<STTSettings> got = ShowSettingsDialog(current, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->provider, "custom");
  EXPECT_EQ(got->endpoint, "https://stt.example/v1");
  EXPECT_EQ(got->api_key, "sk-new");
  EXPECT_EQ(got->model, "");

  const product::CopySet copy = product::Copy("en-US");
  const std::string title = "--title=" + copy.settings_title;
  std::vector<FakeProgram::Call> calls = zenity.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (Args{"--list", "--radiolist", title,
                                 "--text=Choose a speech recognition service:", "--column=",
                                 "--column=Choose a speech recognition service:", "--hide-header",
                                 "FALSE", "Built-in STT", "TRUE", "Custom service"}));
  // Each value is one argument as it stands: quotes, backslashes and line breaks included.
  EXPECT_EQ(calls[1].args, (Args{"--entry", title, "--text=Endpoint:", "--entry-text=http://a\"b\\c\nd"}));
  // The stored key never goes on a command line.
  EXPECT_EQ(calls[2].args, (Args{"--entry", title, "--text=Access key:", "--hide-text"}));
  EXPECT_EQ(calls[3].args, (Args{"--entry", title, "--text=Model:", "--entry-text=whisper-1"}));
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("sk-stored"), std::string::npos) << arg;
  }
}

TEST(SettingsDialogTest, AnEmptyKeyAnswerKeepsTheStoredKey) {
  FakeProgram zenity("zenity");
  zenity.Answer(0, "自定义服务\n");
  zenity.Answer(0, "https://e\n");
  zenity.Answer(0, "\n");
  zenity.Answer(0, "m\n");
  std::optional<STTSettings> got = ShowSettingsDialog({"custom", "e", "sk-stored", "m0", "zh-CN"}, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->api_key, "sk-stored");
  EXPECT_EQ(got->model, "m");
}

TEST(SettingsDialogTest, EveryCancelPointEndsWithoutSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    size_t runs;
  };
  const Case cases[] = {
      {"list cancelled", {{1, ""}}, 1},
      {"list closed", {{-1, ""}}, 1},
      {"list answered nothing", {{0, "\n"}}, 1},
      {"list answer names no entry", {{0, "Some other label\n"}}, 1},
      {"endpoint cancelled", {{0, "自定义服务"}, {1, ""}}, 2},
      {"key cancelled", {{0, "自定义服务"}, {0, "x"}, {1, ""}}, 3},
      {"model cancelled", {{0, "自定义服务"}, {0, "x"}, {0, "k"}, {1, ""}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram zenity("zenity");
    for (const auto& [status, out] : c.answers) zenity.Answer(status, out);
    EXPECT_FALSE(ShowSettingsDialog({"custom", "e", "k", "m", "zh-CN"}, true).has_value());
    EXPECT_EQ(zenity.Calls().size(), c.runs);
  }
}

TEST(SettingsDialogTest, MissingZenityIsACancel) {
  FakeProgram other("not-zenity");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(ShowSettingsDialog({"custom", "", "", "", "en"}, false).has_value());
}

TEST(SettingsDialogTest, BuiltInServiceReturnsItsPresetAtOnce) {
  FakeProgram zenity("zenity");
  zenity.Answer(0, "内置语音转写\n");
  std::optional<STTSettings> got =
      ShowSettingsDialog({" Lumenvale ", "https://old", "sk-old", "old", "zh-CN"}, true);
  ASSERT_TRUE(got.has_value());
  const product::STTPreset preset = product::DefaultSTTProviderFor("domestic");
  EXPECT_EQ(got->provider, "lumenvale-cloud");
  EXPECT_EQ(got->endpoint, preset.endpoint);
  EXPECT_EQ(got->model, preset.model);
  EXPECT_EQ(got->api_key, "");
  ASSERT_EQ(zenity.Calls().size(), 1u);
  const Args args = zenity.Calls()[0].args;
  EXPECT_EQ(Args(args.end() - 4, args.end()), (Args{"TRUE", "内置语音转写", "FALSE", "自定义服务"}));
}

TEST(SettingsDialogTest, ServiceListAndPreselection) {
  struct Case {
    std::string provider;
    bool allow_built_in;
    Args rows;
  };
  const Args built_in = {"TRUE", "Built-in STT", "FALSE", "Custom service"};
  const Args custom = {"FALSE", "Built-in STT", "TRUE", "Custom service"};
  const Args custom_only = {"TRUE", "Custom service"};
  const Case cases[] = {
      {"lumenvale-cloud", true, built_in},    {" Lumenvale ", true, built_in},
      {"lumenvale-cloud", false, custom_only}, {"groq", true, custom},
      {"openai", true, custom},               {"openai-compatible", true, custom},
      {"custom", true, custom},               {"unknown", false, custom_only},
      {"", true, custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeProgram zenity("zenity");
    zenity.Answer(1, "");
    EXPECT_FALSE(ShowSettingsDialog({c.provider, "", "", "", "en"}, c.allow_built_in));
    ASSERT_EQ(zenity.Calls().size(), 1u);
    const Args args = zenity.Calls()[0].args;
    ASSERT_GE(args.size(), c.rows.size());
    EXPECT_EQ(Args(args.end() - static_cast<long>(c.rows.size()), args.end()), c.rows);
  }
}

TEST(SettingsDialogTest, DialogTextIsNotMarkup) {
  EXPECT_EQ(EscapeDialogText("a<b>&c\r\nd"), "a&lt;b&gt;&amp;c  d");
  EXPECT_EQ(EscapeDialogText("设置"), "设置");
}

}  // namespace
}  // namespace korvalune::notification
