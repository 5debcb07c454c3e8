// The main road through the whole program beyond plain dictation: a spoken task to the
// companion agent, a spoken translation, a spoken local command, the status the companion
// polls across a link loss, a key rebound through the control API while the mouse is in use,
// and a quit through the control API in the middle of a dictation. Each runs in the
// composition whose behaviour it checks: the cards in the status-bar start's, the embedded
// runtime's control API and its quit in the embedded start's; the spoken task and translation
// in both (the embedded start shows no card: the clipboard and the log say what happened).
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"
#include "e2e/e2e_world.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

using namespace std::chrono_literals;
using base::Json;

std::int64_t ScriptBytes(const E2EWorld& world) {
  return static_cast<std::int64_t>(world.Speech().pcm().size());
}

// Holds key while the whole script is spoken, then releases it.
bool SpeakHolding(E2EWorld& world, device::Button key, const std::function<void()>& also = {}) {
  return world.LongPress(key, [&] {
    if (also) also();
    world.WaitStreamed(ScriptBytes(world));
  });
}

// The bodies of the chat requests the bridge received, in order.
std::vector<std::string> ChatBodies(const FakeBridge& bridge) {
  std::vector<std::string> out;
  for (const BridgeRecord& r : bridge.Requests()) {
    if (r.target.find("/chat/completions") != std::string::npos) out.push_back(r.body);
  }
  return out;
}

ChatReply JsonChatReply(std::string_view content) {
  ChatReply reply;
  reply.content_type = "application/json";
  reply.pieces = {base::EncodeJSON(Json::object(
      {{"choices",
        Json::array({Json::object({{"message", Json::object({{"content", content}})}})})}}))};
  return reply;
}

// The answer's JSON body; a failed expectation and null when there is none.
Json CallJson(E2EWorld& world, std::string_view method, std::string_view path,
              std::string_view body = {}, int want_status = 200) {
  std::optional<RawResponse> r = world.Call(method, path, body);
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return nullptr;
  }
  EXPECT_EQ(r->status, want_status) << method << " " << path << ": " << r->body;
  base::Result<Json> j = base::DecodeJSON(r->body);
  if (!j) {
    ADD_FAILURE() << method << " " << path << ": not JSON: " << r->body;
    return nullptr;
  }
  return *j;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The world of one composition: the status-bar start's with its card host, or the embedded
// start's without a card layer.
WorldOptions In(bool embedded) {
  WorldOptions o;
  o.cards = !embedded;
  return o;
}

std::string CompositionName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Embedded" : "StatusBar";
}

// ---- A spoken task ----

class SpokenTask : public ::testing::TestWithParam<bool> {};

// The AI key's long press is a task for the companion agent: the recognised words reach the
// bridge's chat completions, the task slot with its answer is written to sessions.json, and
// nothing is typed into the application in front. In the status-bar start the thinking card
// gives way to the streamed answer; the embedded start shows no card.
TEST_P(SpokenTask, ReachesTheCompanionAgentAndIsRemembered) {
  const bool embedded = GetParam();
  E2EWorld world(In(embedded));
  const std::int32_t editor = world.Desktop().AddApp(7201, "com.example.editor", "> ");
  ChatReply reply;
  reply.pieces = {SSEEventText(ContentChunk("好的，")), SSEEventText(ContentChunk("已经安排。")),
                  SSEEventText("[DONE]")};
  world.Bridge().QueueChatReply(reply);
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(SpeakHolding(world, device::Button::kAI));

  ASSERT_TRUE(
      WaitUntil([&] { return !ChatBodies(world.Bridge()).empty(); }, "the task at the bridge"));
  const std::string chat = ChatBodies(world.Bridge()).front();
  EXPECT_NE(chat.find(world.Speech().Text()), std::string::npos) << chat;
  if (!embedded) {
    EXPECT_TRUE(world.WaitCard({"build|", "正在思考中"}));
    // The answer card ends with the whole answer and no typing cursor.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const std::string& card : world.Cards()) {
            if (card.ends_with("|好的，已经安排。")) return true;
          }
          return false;
        },
        "the whole answer on its card"));
  }

  const std::filesystem::path sessions = *config::ConfigHome() / "sessions.json";
  Json slot;
  Json store;
  EXPECT_TRUE(WaitUntil(
      [&] {
        base::Result<Json> j = base::DecodeJSON(ReadFile(sessions));
        if (!j || !j->contains("task_slots") || (*j)["task_slots"].empty()) return false;
        store = *j;
        slot = store["task_slots"][0];
        return slot.value("status", "") == "completed";
      },
      "the completed task in sessions.json"))
      << ReadFile(sessions);
  EXPECT_EQ(store["task_slots"].size(), 1u) << store.dump();
  EXPECT_EQ(slot.value("agent", ""), "mavlin");
  EXPECT_EQ(slot.value("last_response", ""), "好的，已经安排。");
  EXPECT_EQ(slot.value("turns", 0), 1);
  EXPECT_EQ(store.value("active_task_slot", ""), slot.value("id", "?"));

  EXPECT_EQ(world.Desktop()->FieldText(editor), "> ") << "a task is not dictation";
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  if (embedded) {
    EXPECT_TRUE(world.Cards().empty()) << ::testing::PrintToString(world.Cards());
  }
  EXPECT_TRUE(world.Copied().empty());
}

INSTANTIATE_TEST_SUITE_P(MainRoad, SpokenTask, ::testing::Bool(), CompositionName);

// ---- A spoken translation ----

class SpokenTranslation : public ::testing::TestWithParam<bool> {};

// The M key's long press translates through the bridge, and the translation goes to the
// application that was in front when the recording started: typed there when it is in front
// again at delivery, and typed nowhere (copied, with its card in the status-bar start) when
// another one stayed in front.
TEST_P(SpokenTranslation, IsTypedOnlyIntoTheApplicationInFrontAtTheRecordingsStart) {
  const bool embedded = GetParam();
  E2EWorld world(In(embedded));
  const std::int32_t editor = world.Desktop().AddApp(7301, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());
  std::int32_t browser = 0;

  {
    SCOPED_TRACE("the editor back in front before the release");
    world.Bridge().QueueChatReply(JsonChatReply("Good weather today"));
    ASSERT_TRUE(SpeakHolding(world, device::Button::kM, [&] {
      browser = world.Desktop().AddApp(7302, "com.example.browser", "search");
      // Typed into neither while the recording runs.
      world.WaitStreamed(ScriptBytes(world) / 2);
      world.Desktop()->SetFrontmost(editor);
    }));
    EXPECT_TRUE(
        WaitUntil([&] { return world.Desktop()->FieldText(editor) == "> Good weather today"; },
                  "the translation in the editor"))
        << world.Desktop()->FieldText(editor);
    ASSERT_EQ(ChatBodies(world.Bridge()).size(), 1u);
    EXPECT_NE(ChatBodies(world.Bridge())[0].find(world.Speech().Text()), std::string::npos)
        << ChatBodies(world.Bridge())[0];
  }
  {
    SCOPED_TRACE("the browser still in front at delivery");
    world.Bridge().QueueChatReply(JsonChatReply("Let us walk in the park"));
    ASSERT_TRUE(
        SpeakHolding(world, device::Button::kM, [&] { world.Desktop()->SetFrontmost(browser); }));
    EXPECT_TRUE(WaitUntil([&] { return !world.Copied().empty(); }, "the translation copied"));
    EXPECT_EQ(world.Copied(), std::vector<std::string>{"Let us walk in the park"});
    if (!embedded) {
      EXPECT_TRUE(world.WaitCard({"完整译文已复制到剪贴板"}))
          << ::testing::PrintToString(world.Cards());
    }
    EXPECT_EQ(ChatBodies(world.Bridge()).size(), 2u);
  }
  // Once the runtime has ended nothing more can arrive: the fields hold their final text.
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  EXPECT_EQ(world.Desktop()->FieldText(editor), "> Good weather today");
  EXPECT_EQ(world.Desktop()->FieldText(browser), "search");
  EXPECT_TRUE(world.Desktop().PostsTo(browser).empty());
  if (embedded) {
    EXPECT_TRUE(world.Cards().empty()) << ::testing::PrintToString(world.Cards());
  }
}

INSTANTIATE_TEST_SUITE_P(MainRoad, SpokenTranslation, ::testing::Bool(), CompositionName);

// ---- A spoken local command ----

struct LocalCommandCase {
  const char* name;
  const char* type;
};

class SpokenLocalCommand : public ::testing::TestWithParam<LocalCommandCase> {};

// A spoken task whose words are a configured phrase (said with other punctuation and spacing)
// is carried out on the computer instead of going to the agent: a folder is opened through the
// desktop's opener (a recording fake first on PATH), a text is typed at the cursor.
TEST_P(SpokenLocalCommand, RunsInsteadOfGoingToTheAgent) {
  const std::string type = GetParam().type;
  // The opener, found by name on PATH before anything else; it notes its arguments.
  const std::filesystem::path bin =
      std::filesystem::temp_directory_path() /
      base::Sprintf("korvalune-e2e-bin-%d-%s", static_cast<int>(::getpid()), GetParam().name);
  std::filesystem::remove_all(bin);
  std::filesystem::create_directories(bin);
  struct RemoveAtEnd {
    std::filesystem::path dir;
    ~RemoveAtEnd() { std::filesystem::remove_all(dir); }
  } remove_bin{bin};
  const std::filesystem::path opened = bin / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv path_env("PATH", path.c_str());
  const std::filesystem::path folder = bin / "项目";
  std::filesystem::create_directories(folder);

  // The phrase as the user wrote it: spaces between the words and other closing punctuation
  // than the recogniser's "。".
  const std::string words = ChineseSpeech().Text();
  std::string phrase = " ";
  for (std::string_view rune : base::SplitRunes(words)) phrase += std::string(rune) + " ";
  phrase += "！";
  const std::string typed = "下午三点开会";
  WorldOptions o;
  o.configure = [&](config::Config& cfg) {
    cfg.local_commands = {
        {"unused", "url", "另一句话", "https://example.com", true},
        {"cmd-1", type, phrase, type == "text" ? typed : folder.string(), true},
    };
  };
  E2EWorld world(std::move(o));
  const std::int32_t editor = world.Desktop().AddApp(7401, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(SpeakHolding(world, device::Button::kAI));

  EXPECT_TRUE(world.WaitCard({"本地指令已执行"})) << ::testing::PrintToString(world.Cards());
  if (type == "text") {
    EXPECT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(editor) == "> " + typed; },
                          "the command's text typed"))
        << world.Desktop()->FieldText(editor);
  } else {
    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile(opened) == folder.string() + "\n"; }, "the folder opened"))
        << ReadFile(opened);
    EXPECT_EQ(world.Desktop()->FieldText(editor), "> ");
  }
  EXPECT_FALSE(world.HasCard({"本地指令执行失败"}));
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  EXPECT_TRUE(ChatBodies(world.Bridge()).empty()) << "the task never reaches the agent";
}

INSTANTIATE_TEST_SUITE_P(Types, SpokenLocalCommand,
                         ::testing::Values(LocalCommandCase{"Folder", "folder"},
                                           LocalCommandCase{"Text", "text"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A text command types where the user was when the AI key went down. The editor is in front at
// the press and a chat comes to the front as the recording is recognised, after the release:
// the chat gets nothing, and the text goes to the clipboard with its card instead of the
// editor's field (which is not in front), with no card saying the command ran. In the embedded
// start, without cards, the clipboard alone.
TEST(MainRoad, ASpokenTextCommandGoesWhereTheKeyWasPressedNeverToTheFront) {
  for (const bool embedded : {false, true}) {
    SCOPED_TRACE(embedded ? "embedded" : "status bar");
    const std::string typed = "下午三点开会";
    WorldOptions o = In(embedded);
    o.configure = [&](config::Config& cfg) {
      cfg.local_commands = {{"cmd-1", "text", ChineseSpeech().Text(), typed, true}};
    };
    E2EWorld world(std::move(o));
    constexpr std::int32_t kChat = 7402;
    world.Desktop().AddApp(kChat, "com.example.chat", "chat draft");
    const std::int32_t editor = world.Desktop().AddApp(7401, "com.example.editor", "> ");
    world.Recogniser().SetFaults([&world](const RecognitionRequest&) {
      world.Desktop()->SetFrontmost(kChat);
      return RecognitionFault{};
    });
    ASSERT_TRUE(world.Start());

    ASSERT_TRUE(SpeakHolding(world, device::Button::kAI));

    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> copied = world.Copied();
          return std::find(copied.begin(), copied.end(), typed) != copied.end();
        },
        "the command's text on the clipboard"));
    if (!embedded) {
      EXPECT_TRUE(world.WaitCard({"完整文字已复制到剪贴板"}));
    }
    EXPECT_EQ(world.QuitThroughAPI(), 0);
    EXPECT_TRUE(world.Desktop().PostsTo(kChat).empty());
    EXPECT_EQ(world.Desktop()->FieldText(kChat), "chat draft");
    EXPECT_EQ(world.Desktop()->FieldText(editor), "> ");
    EXPECT_FALSE(world.HasCard({"本地指令已执行"}));
    EXPECT_TRUE(world.Logs().Contains("本地指令执行失败")) << "the log tells what happened";
    EXPECT_TRUE(ChatBodies(world.Bridge()).empty()) << "the task never reaches the agent";
  }
}

// ---- The status the companion polls ----

// GET /status from the status-bar start's control API follows the Bluetooth link: ready and
// connected once the mouse is adopted, disconnected (with the device's card) when the link
// breaks, and ready again when the mouse reconnects by itself. The input pipeline names the
// system as the kernel does.
TEST(MainRoad, StatusFollowsTheLinkThroughLossAndReconnect) {
  E2EWorld world;
  world.Desktop().AddApp(7501, "com.example.editor", "");
  ASSERT_TRUE(world.Start());

  Json status = CallJson(world, "GET", "/status");
  EXPECT_EQ(status.value("readiness", ""), "ready") << status.dump();
  EXPECT_TRUE(status.value("connected", false));
  EXPECT_EQ(status.value("connectionType", ""), "ble");
  EXPECT_EQ(status["deviceHealth"].value("physicalLink", ""), "online");
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(status["inputPipeline"].value("platform", ""), base::ToLowerASCII(u.sysname))
      << status.dump();

  // Every readiness the companion would see, polled until the link is back.
  std::vector<std::string> seen;
  auto poll = [&] {
    status = CallJson(world, "GET", "/status");
    const std::string readiness = status.value("readiness", "");
    if (seen.empty() || seen.back() != readiness) seen.push_back(readiness);
  };
  // The mouse stays out of reach until the companion's polls have seen the link down.
  world.HoldReconnect(true);
  world.DropLink();
  EXPECT_TRUE(WaitUntil(
      [&] {
        poll();
        return seen.back() != "ready";
      },
      "the link loss in the status"));
  EXPECT_EQ(seen.back(), "disconnected") << status.dump();
  EXPECT_FALSE(status.value("connected", true)) << status.dump();
  EXPECT_TRUE(world.WaitCard({"设备已断开"})) << ::testing::PrintToString(world.Cards());
  world.HoldReconnect(false);

  EXPECT_TRUE(WaitUntil(
      [&] {
        poll();
        return seen.back() == "ready";
      },
      "the status ready again"));
  EXPECT_TRUE(status.value("connected", false)) << status.dump();
  EXPECT_EQ(status.value("connectionType", ""), "ble");
  EXPECT_TRUE(world.App().IsPhysicalMouseConnected());
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

// ---- Rebinding a key while the mouse is in use ----

// A v2 PATCH in the middle of a dictation rebinds the AI key's long press to dictation: the
// dictation in flight ends with its whole text, and the AI key's next long press dictates
// instead of giving the agent a task. The embedded start's control API.
TEST(MainRoad, ARebindingDuringADictationTakesEffectOnTheNextPress) {
  E2EWorld world(In(/*embedded=*/true));
  const std::int32_t editor = world.Desktop().AddApp(7601, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());
  const std::string words = world.Speech().Text() + "。";

  const Json before = CallJson(world, "GET", "/mouse/config/v2");
  ASSERT_EQ(before.value("contractId", ""), "command_ble_0601_three_key") << before.dump();
  const std::int64_t revision = before.value("configRevision", std::int64_t{0});
  Json after;
  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(ScriptBytes(world) / 3);
    const Json patch = Json::object({{"schemaVersion", 1},
                                     {"contractId", "command_ble_0601_three_key"},
                                     {"contractVersion", 1},
                                     {"expectedConfigRevision", revision},
                                     {"buttonId", "ai_key"},
                                     {"gesture", "longPress"},
                                     {"actionId", "voice_input"}});
    after = CallJson(world, "PATCH", "/mouse/config/v2", base::EncodeJSON(patch));
  }));
  EXPECT_EQ(after.value("configRevision", std::int64_t{0}), revision + 1) << after.dump();
  for (const Json& button : after.value("buttons", Json::array())) {
    if (button.value("id", "") != "ai_key") continue;
    EXPECT_EQ(button["gestures"]["longPress"].value("currentActionId", ""), "voice_input");
  }
  EXPECT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(editor) == "> " + words; },
                        "the first dictation's whole text"))
      << world.Desktop()->FieldText(editor);

  ASSERT_TRUE(SpeakHolding(world, device::Button::kAI));
  EXPECT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(editor) == "> " + words + words; },
                        "the AI key dictating"))
      << world.Desktop()->FieldText(editor);
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  EXPECT_TRUE(ChatBodies(world.Bridge()).empty()) << "no task went to the agent";
}

// ---- Quit in the middle of a dictation ----

// POST /runtime/quit while the voice key is held and words are being typed: the recording is
// cancelled, the words already typed stay, nothing is typed once the quit was accepted, and the
// runtime ends with exit status 0. The embedded runtime's quit.
TEST(MainRoad, AQuitDuringADictationKeepsTheTypedWordsAndWritesNoMore) {
  E2EWorld world(In(/*embedded=*/true));
  const std::int32_t editor = world.Desktop().AddApp(7701, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());
  const std::string whole = "> " + world.Speech().Text() + "。";

  world.Press(device::Button::kVoice);
  ASSERT_TRUE(WaitUntil([&] { return world.App().Recording().Recording(); }, "the recording"));
  ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(editor).size() > 2; },
                        "the first words typed"));

  const std::optional<RawResponse> quit = world.Call("POST", "/runtime/quit");
  // Shutting down began before the answer: what stands now is all that may ever be typed.
  const std::vector<std::string> posts = world.Desktop().PostsTo(editor);
  const std::string typed = world.Desktop()->FieldText(editor);
  ASSERT_TRUE(quit && quit->status == 202) << (quit ? quit->body : "no answer");
  EXPECT_EQ(world.WaitRuntimeEnd(), 0);
  world.Release(device::Button::kVoice);
  EXPECT_FALSE(world.App().Recording().Recording());

  // Past the time the rest of the script would have taken to arrive and be typed.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(world.Desktop().PostsTo(editor), posts);
  EXPECT_EQ(world.Desktop()->FieldText(editor), typed);
  EXPECT_TRUE(whole.starts_with(typed) && typed.size() < whole.size())
      << "typed: " << typed << "\nwhole: " << whole;
  EXPECT_FALSE(world.LastLogLine("收到 embedded runtime 退出请求").empty());
  EXPECT_FALSE(world.LastLogLine("录音取消 session=1").empty());
  const std::string summary = world.LastLogLine("语音输入会话汇总");
  EXPECT_NE(summary.find("status=cancelled"), std::string::npos) << summary;
}

}  // namespace
}  // namespace korvalune::test
