#include "notification/settings_dialog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_program.h"
#include "support/wait.h"

namespace korvalune::notification {
namespace {

using test::FakeProgram;
using Args = std::vector<std::string>;

base::Context Bg() { return base::Context::Background(); }

TEST(SettingsDialogTest, CustomServiceAsksThreeFieldsAndPassesAnswersThrough) {
  FakeProgram zenity("zenity");
  zenity.Answer(0, "Custom service\n");
  // The space before the line break belongs to the answer; the endpoint expected below is without
  // it, so this covers trimming too.
  zenity.Answer(0, "https://stt.example/v1 \n");
  zenity.Answer(0, "sk-new\n");
  zenity.Answer(0, "\n");
  // The endpoint holds a quote, a backslash and a line break, so quoting or escaping on the way to
  // zenity would change the argument compared below.
  STTSettings current{"openai", "http://a\"b\\c\nd", "sk-stored", "whisper-1", "en-US"};

  std::optional<STTSettings> got = ShowSettingsDialog(Bg(), current, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->provider, "custom");
  EXPECT_EQ(got->endpoint, "https://stt.example/v1");
  EXPECT_EQ(got->api_key, "sk-new");
  // An empty model answer is taken as it stands and replaces whisper-1, unlike an empty key
  // answer, which keeps the stored key.
  EXPECT_EQ(got->model, "");

  const product::CopySet copy = product::Copy("en-US");
  const std::string title = "--title=" + copy.settings_title;
  std::vector<FakeProgram::Call> calls = zenity.Calls();
  // Stops the test on a shorter list, since the checks below index up to calls[3].
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (Args{"--list", "--radiolist", title,
                                 "--text=Choose a speech recognition service:", "--column=",
                                 "--column=Choose a speech recognition service:", "--hide-header",
                                 "FALSE", "Built-in STT", "TRUE", "Custom service"}));
  // Each value is one argument as it stands: quotes, backslashes and line breaks included.
  EXPECT_EQ(calls[1].args, (Args{"--entry", "--width=480", title,
                                 "--text=Endpoint:", "--entry-text=http://a\"b\\c\nd"}));
  // The stored key never goes on a command line.
  EXPECT_EQ(calls[2].args,
            (Args{"--entry", "--width=480", title, "--text=Access key:", "--hide-text"}));
  EXPECT_EQ(calls[3].args,
            (Args{"--entry", "--width=480", title, "--text=Model:", "--entry-text=whisper-1"}));
  // Looks through the arguments of all runs, so the key is found under whatever option it might
  // appear, not just in the key prompt.
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("sk-stored"), std::string::npos) << arg;
  }
}

// The key prompt is not prefilled, so an empty answer has to mean "no change"; otherwise
// confirming the prompt untouched would wipe the key.
TEST(SettingsDialogTest, AnEmptyKeyAnswerKeepsTheStoredKey) {
  FakeProgram zenity("zenity");
  zenity.Answer(0, "自定义服务\n");
  zenity.Answer(0, "https://e\n");
  zenity.Answer(0, "\n");
  zenity.Answer(0, "m\n");
  std::optional<STTSettings> got =
      ShowSettingsDialog(Bg(), {"custom", "e", "sk-stored", "m0", "zh-CN"}, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->api_key, "sk-stored");
  EXPECT_EQ(got->model, "m");
}

// Each row lists its answers in run order and ends with the one that cancels. The call count shows
// that no prompt opens after it: with the key cancelled, list, endpoint and key make 3 runs and
// the model is not asked for.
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
      {"key cancelled", {{0, "自定义服务"}, {0, "https://x"}, {1, ""}}, 3},
      {"model cancelled", {{0, "自定义服务"}, {0, "https://x"}, {0, "k"}, {1, ""}}, 4},
      {"refusal message closed", {{0, "自定义服务"}, {0, "http://x"}, {1, ""}}, 3},
      {"prompt cancelled after a refusal",
       {{0, "自定义服务"}, {0, "http://x"}, {0, ""}, {1, ""}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram zenity("zenity");
    for (const auto& [status, out] : c.answers) zenity.Answer(status, out);
    EXPECT_FALSE(ShowSettingsDialog(Bg(), {"custom", "e", "k", "m", "zh-CN"}, true).has_value());
    EXPECT_EQ(zenity.Calls().size(), c.runs);
  }
}

TEST(SettingsDialogTest, MissingZenityIsACancel) {
  FakeProgram other("not-zenity");
  ::setenv("PATH", "/nonexistent", 1);
  // A program that cannot be found gives the same empty result as a cancelled prompt, so the
  // return value does not tell the two apart.
  EXPECT_FALSE(ShowSettingsDialog(Bg(), {"custom", "", "", "", "en"}, false).has_value());
}

// Choosing the built-in service ends the dialog after the list, as the single recorded call shows.
// Nothing of the old settings is carried over: endpoint and model come from the preset, and the
// key is emptied.
TEST(SettingsDialogTest, BuiltInServiceReturnsItsPresetAtOnce) {
  FakeProgram zenity("zenity");
  zenity.Answer(0, "内置语音转写\n");
  // The stored provider has outer spaces and a capital letter; it still counts as the built-in
  // one, and its row is preselected.
  std::optional<STTSettings> got =
      ShowSettingsDialog(Bg(), {" Lumenvale ", "https://old", "sk-old", "old", "zh-CN"}, true);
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
    // The last arguments of the list: a mark and a label for each row, so four strings for two
    // services and two for one.
    Args rows;
  };
  const Args built_in = {"TRUE", "Built-in STT", "FALSE", "Custom service"};
  const Args custom = {"FALSE", "Built-in STT", "TRUE", "Custom service"};
  const Args custom_only = {"TRUE", "Custom service"};
  // Where the built-in service is not allowed, its row is missing and the custom one is marked,
  // even if the stored provider is the built-in one. An empty provider marks the custom service.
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
    EXPECT_FALSE(ShowSettingsDialog(Bg(), {c.provider, "", "", "", "en"}, c.allow_built_in));
    ASSERT_EQ(zenity.Calls().size(), 1u);
    const Args args = zenity.Calls()[0].args;
    // Guards the iterator arithmetic below: with fewer arguments than expected rows, the range
    // would begin before the vector does.
    ASSERT_GE(args.size(), c.rows.size());
    EXPECT_EQ(Args(args.end() - static_cast<long>(c.rows.size()), args.end()), c.rows);
  }
}

// An endpoint the speech client would refuse is not taken: the dialog says why, in the
// dialog's language, and asks again with the refused answer to correct.
TEST(SettingsDialogTest, AnEndpointTheClientRefusesIsAskedAgain) {
  const std::string empty_en = "--text=Enter the address of the speech recognition service.";
  const std::string clear_en =
      "--text=The access key is sent only over https. Enter an address that starts with "
      "https://; http:// works only for a service on this computer (localhost or 127.0.0.1).";
  const std::string empty_zh = "--text=请填写语音转写服务地址。";
  struct Case {
    const char* name;
    const char* locale;
    std::vector<std::string> endpoints;  // the answers to the endpoint prompts, in order
    // One fewer than the endpoints, because the last answer of each row is accepted.
    std::vector<std::string> reasons;    // the --text of each message shown between them
  };
  // An answer of spaces counts as empty, and an address without a scheme gets the same message as
  // remote http.
  const Case cases[] = {
      {"empty, then valid", "en-US", {"  ", "https://stt.example/v1"}, {empty_en}},
      {"remote http, then valid",
       "en-US",
       {"http://stt.example/v1", "https://stt.example/v1"},
       {clear_en}},
      {"no scheme, then empty, then valid",
       "en-US",
       {"stt.example/v1", "", "https://stt.example/v1"},
       {clear_en, empty_en}},
      {"in Chinese", "zh-CN", {"", "https://stt.example/v1"}, {empty_zh}},
      {"this computer over http", "en-US", {"http://localhost:8080/v1"}, {}},
      {"loopback address over http", "en-US", {"http://127.0.0.1/v1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const product::CopySet copy = product::Copy(c.locale);
    FakeProgram zenity("zenity");
    zenity.Answer(0, copy.custom_service_option + "\n");
    // Queues the answers as the dialog uses them up: endpoint, message button, next endpoint. No
    // message follows the last endpoint, so the key answer comes right after it.
    for (size_t i = 0; i < c.endpoints.size(); ++i) {
      zenity.Answer(0, c.endpoints[i] + "\n");
      if (i + 1 < c.endpoints.size()) zenity.Answer(0, "");  // the message's button
    }
    zenity.Answer(0, "sk\n");
    zenity.Answer(0, "m\n");
    std::optional<STTSettings> got =
        ShowSettingsDialog(Bg(), {"custom", "https://old/v1", "", "", c.locale}, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->endpoint, c.endpoints.back());
    EXPECT_EQ(got->api_key, "sk");

    const std::vector<FakeProgram::Call> calls = zenity.Calls();
    // For n endpoint answers: 1 list, n prompts, n - 1 messages, then key and model. With n = 3
    // that is 1 + 6 - 1 + 2 = 8 runs.
    ASSERT_EQ(calls.size(), 1 + 2 * c.endpoints.size() - 1 + 2);
    const std::string title = "--title=" + copy.settings_title;
    std::string shown = "https://old/v1";  // each prompt shows the answer it asks to correct
    // Prompt i is call 1 + 2i and the message after it call 2 + 2i: with three answers, prompts
    // are calls 1, 3 and 5, messages 2 and 4.
    for (size_t i = 0; i < c.endpoints.size(); ++i) {
      const Args& prompt = calls[1 + 2 * i].args;
      EXPECT_EQ(prompt,
                (Args{"--entry", "--width=480", title,
                      "--text=" + copy.settings_endpoint_label + ":", "--entry-text=" + shown}));
      if (i < c.reasons.size()) {
        EXPECT_EQ(calls[2 + 2 * i].args,
                  (Args{"--error", "--no-markup", "--width=480", title, c.reasons[i]}));
      }
      shown = std::string(base::TrimSpace(c.endpoints[i]));
    }
  }
}

// A dialog nobody answers ends with its context: zenity is killed and reaped (it does not live
// on without a parent), and the dialog returns nothing.
TEST(SettingsDialogTest, AnEndedContextClosesTheDialogOnScreen) {
  for (int held_prompt : {1, 2}) {  // the service list, the endpoint prompt
    SCOPED_TRACE(held_prompt);
    FakeProgram zenity("zenity");
    int run = 0;
    if (held_prompt == 1) {
      run = zenity.Hold();
    } else {
      zenity.Answer(0, "Custom service\n");
      run = zenity.Hold();
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Starts with a value, so the check after the join proves that the dialog returned nothing; an
    // empty optional would pass even if it were not assigned.
    std::optional<STTSettings> got = STTSettings{};
    // The init-capture gives the thread its own copy of the context; C++17 does not let a lambda
    // capture a structured binding directly.
    std::thread dialog([&, ctx = ctx] {
      got = ShowSettingsDialog(ctx, {"custom", "", "", "", "en"}, true);
    });
    // Cancelling before the held run has a pid would leave no process to check afterwards.
    ASSERT_TRUE(test::WaitUntil([&] { return zenity.HeldPid(run) != 0; }, "the dialog on screen"));
    const pid_t pid = zenity.HeldPid(run);
    cancel();
    dialog.join();
    EXPECT_FALSE(got.has_value());
    // Signal 0 is not delivered; it asks whether the pid exists. ESRCH needs the process reaped as
    // well as killed, since kill still succeeds on a zombie.
    EXPECT_EQ(::kill(pid, 0), -1) << "the dialog still runs";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(zenity.Calls().size(), static_cast<size_t>(run));
  }
}

TEST(SettingsDialogTest, DialogTextIsNotMarkup) {
  // The line break \r\n becomes two spaces, one for each character.
  EXPECT_EQ(EscapeDialogText("a<b>&c\r\nd"), "a&lt;b&gt;&amp;c  d");
  EXPECT_EQ(EscapeDialogText("设置"), "设置");
}

}  // namespace
}  // namespace korvalune::notification
