/*
 * Checks how BuildSTT turns settings into a client: which concrete class it returns, which
 * endpoint and model that client holds and what is logged. The provider name picks the branch, and
 * for the cloud provider an environment variable then decides whether the batch client is wrapped
 * in the realtime one. Results are examined through dynamic_cast, because BuildSTT returns the
 * common interface, and each test sets the variable itself so that the surrounding shell cannot
 * change the outcome.
 */
#include "stt/builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "product/identity.h"
#include "stt/batch_clients.h"
#include "stt/realtime_dictation.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace korvalune::stt {
namespace {

using test::ScopedEnv;

TEST(BuildSTT, ProviderTable) {
  ScopedEnv env(kRealtimeDictationEnv, nullptr);
  enum class Kind { kNone, kOpenAI, kRealtimeCloud };
  struct Case {
    config::STTConfig settings;
    Kind kind;
    std::string log;
  };
  // Shared by the cases that lack an endpoint or a key. Both give a null client and this hint, not
  // a client that would fail on first use.
  const std::string unconfigured =
      "⚠️  自定义语音转写未配置，请在托盘设置中补全服务信息";
  // Provider names are matched exactly, without trimming or folding case: "OpenAI" and " groq" are
  // unknown, and the log quotes them so that the stray space can be seen. An empty name selects
  // the OpenAI-compatible client.
  const Case cases[] = {
      {{"", "https://api.example.com/v1/audio/transcriptions", "k", "m", "zh"}, Kind::kOpenAI, ""},
      {{"groq", "https://g.example.com/t", "k", "", ""}, Kind::kOpenAI, ""},
      {{"custom", "https://c.example.com/t", "k", "", ""}, Kind::kOpenAI, ""},
      {{"openai", "https://o.example.com/t", "k", "", ""}, Kind::kOpenAI, ""},
      {{"openai-compatible", "https://o.example.com/t", "k", "", ""}, Kind::kOpenAI, ""},
      {{"openai", "https://o.example.com/t", "", "", ""}, Kind::kNone, unconfigured},
      {{"custom", "", "k", "", ""}, Kind::kNone, unconfigured},
      {{"lumenvale-cloud", "", "", "", ""},
       Kind::kRealtimeCloud,
       "语音输入实时听写已开启（KORVALUNE_REALTIME_DICTATION=0 可关闭）"},
      {{"OpenAI", "https://o.example.com/t", "k", "", ""},
       Kind::kNone,
       "⚠️  未知 STT provider \"OpenAI\"，语音转写未配置"},
      {{" groq", "https://o.example.com/t", "k", "", ""},
       Kind::kNone,
       "⚠️  未知 STT provider \" groq\"，语音转写未配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.provider);
    test::LogCapture logs;
    auto client = BuildSTT(c.settings);
    switch (c.kind) {
      case Kind::kNone:
        EXPECT_EQ(client, nullptr);
        break;
      case Kind::kOpenAI: {
        auto* openai = dynamic_cast<OpenAICompatibleSTT*>(client.get());
        ASSERT_NE(openai, nullptr);
        EXPECT_EQ(openai->endpoint(), c.settings.endpoint);
        EXPECT_EQ(openai->model(), c.settings.model);
        EXPECT_NE(dynamic_cast<Warmable*>(client.get()), nullptr);
        // Callers find out what a client can do by casting it. This one can be warmed up but must
        // not pass for a streaming client.
        EXPECT_EQ(dynamic_cast<StreamingSTT*>(client.get()), nullptr);
        break;
      }
      case Kind::kRealtimeCloud: {
        auto* rt = dynamic_cast<RealtimeDictationSTT*>(client.get());
        ASSERT_NE(rt, nullptr);
        // The realtime client keeps a batch client inside for whole recordings. With an empty
        // endpoint in the settings, that inner client uses the product's default address.
        auto* cloud = dynamic_cast<LumenvaleCloudSTT*>(rt->base().get());
        ASSERT_NE(cloud, nullptr);
        EXPECT_EQ(cloud->endpoint(), product::CloudSTTEndpoint());
        EXPECT_TRUE(cloud->endpoint().ends_with("/app-api/keyboard/audio/transcriptions"));
        break;
      }
    }
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
    } else {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
  }
}

TEST(BuildSTT, CloudEndpointResolverAndRealtimeSwitch) {
  // The endpoint has white space round it to show that BuildSTT trims it for the cloud client.
  const config::STTConfig settings{"lumenvale-cloud", "  https://stt.example.com/x \n", "", "", ""};
  {
    ScopedEnv env(kRealtimeDictationEnv, "0");
    test::LogCapture logs;
    auto client = BuildSTT(settings);
    auto* cloud = dynamic_cast<LumenvaleCloudSTT*>(client.get());
    ASSERT_NE(cloud, nullptr) << "realtime dictation is off";
    EXPECT_EQ(cloud->endpoint(), "https://stt.example.com/x");
    EXPECT_FALSE(logs.Contains("实时听写"));
  }
  test::LogCapture quiet;
  // Just the exact value "0" switches realtime dictation off. An empty value, "false" and even "
  // 0" with a leading space leave it on.
  for (const char* value : {"1", "", "false", " 0"}) {
    ScopedEnv env(kRealtimeDictationEnv, value);
    EXPECT_NE(dynamic_cast<RealtimeDictationSTT*>(BuildSTT(settings).get()), nullptr) << value;
  }
  // The first resolver is the one used: without a device id nothing would be sent.
  ScopedEnv env(kRealtimeDictationEnv, "0");
  // The first resolver yields an empty id and the second a usable one. The missing-id error shows
  // that an empty answer ends the search and the second is not tried. Realtime is off here, so
  // Transcribe runs on the cloud client directly.
  const DeviceIDResolver resolvers[] = {[] { return std::string(); }, [] { return "FFFFFF"; }};
  auto client = BuildSTT(settings, resolvers);
  auto text = client->Transcribe(base::Context::Background(), "RIFF");
  ASSERT_FALSE(text);
  EXPECT_TRUE(base::Is(text.error(), ErrCloudDeviceIDMissing()));
}

}  // namespace
}  // namespace korvalune::stt
