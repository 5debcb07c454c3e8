// The README's speech section followed as a newcomer would: a fresh configuration whose
// built-in transcription service cannot be reached from this build, a local OpenAI-compatible
// recogniser set through PUT /mouse/config (the full transcription URL as the endpoint, and a
// key), then a dictation through the mouse types the recogniser's words, and the log line the
// README names shows that the dictation reached it.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "config/config.h"
#include "e2e/e2e_world.h"
#include "product/identity.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

using base::Json;

TEST(ReadmeSpeech, ALocalRecogniserSetThroughTheControlAPIReceivesTheDictation) {
  WorldOptions options;
  options.cards = false;  // the embedded start, as scripts/run.sh runs it
  // A fresh configuration of the default build: the built-in service, unreachable here.
  options.configure = [](config::Config& cfg) {
    cfg.stt = config::DefaultConfigFor("domestic").stt;
  };
  E2EWorld world(options);
  const std::int32_t editor = world.Desktop().AddApp(7801, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());

  // Nothing points at the local recogniser yet: the built-in service is what a fresh
  // configuration names, and the control API calls it configured.
  std::optional<RawResponse> before = world.Call("GET", "/mouse/config");
  ASSERT_TRUE(before);
  const base::Result<Json> stored = base::DecodeJSON(before->body);
  ASSERT_TRUE(stored.has_value()) << before->body;
  EXPECT_EQ((*stored)["stt"].value("provider", ""), product::kProviderCloud) << before->body;

  const std::string url = world.Recogniser().URL();
  const Json body = {{"stt",
                      {{"provider", "custom"},
                       {"endpoint", url},
                       {"apiKey", "local-key"},
                       {"model", "whisper-1"}}}};
  std::optional<RawResponse> put = world.Call("PUT", "/mouse/config", base::EncodeJSON(body));
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  const base::Result<Json> saved = base::DecodeJSON(put->body);
  ASSERT_TRUE(saved.has_value()) << put->body;
  EXPECT_EQ((*saved)["stt"].value("provider", ""), "custom") << put->body;
  EXPECT_EQ((*saved)["stt"].value("configured", false), true) << put->body;

  ASSERT_TRUE(world.Dictate());
  const std::string words = world.Speech().Text() + "。";
  EXPECT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(editor) == "> " + words; },
                        "the recogniser's words typed"))
      << world.Desktop()->FieldText(editor);
  EXPECT_FALSE(world.Recogniser().Requests().empty());
  const std::string line = world.LastLogLine("STT 开始转写: endpoint=" + url);
  EXPECT_FALSE(line.empty()) << "no log line naming the recogniser";
  EXPECT_EQ(line.find("local-key"), std::string::npos) << line;
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

}  // namespace
}  // namespace korvalune::test
