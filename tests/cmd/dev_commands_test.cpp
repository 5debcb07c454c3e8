// The developer commands run as processes: the built program (or the same program with
// injected agents and a card host that answers from a list) in a temporary HOME, standard
// input from the test, outputs compared exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/dbus/desktop_notifications.h"
#include "platform/dbus/testing/private_bus.h"
#include "product/identity.h"
#include "support/fake_bridge.h"
#include "support/fake_codex.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string JsonReply(std::string_view content) {
  base::Json doc = {{"choices", base::Json::array({{{"message", {{"content", content}}}}})}};
  return base::EncodeJSON(doc);
}

test::ChatReply Whole(std::string_view content) {
  test::ChatReply r;
  r.content_type = "application/json";
  r.pieces = {JsonReply(content)};
  return r;
}

// The body of the last user message of a chat request.
std::string SentText(const test::BridgeRecord& r) {
  auto j = base::DecodeJSON(r.body);
  if (!j) return "<undecodable>";
  return (*j)["messages"].back()["content"].get<std::string>();
}

struct Ran {
  int code = -1;
  std::string out, err;
};

constexpr std::string_view kCLIMenu =
    "操作指令:\n"
    "  s / screenshot  → 截屏发给智能体\n"
    "  v / voice       → 输入文字（模拟语音）发给智能体\n"
    "  c / confirm     → 确认/发送\n"
    "  x / cancel      → 取消任务弹窗\n"
    "  n / new         → 开启新会话\n"
    "  agent           → 切换智能体\n"
    "  status          → 查看当前状态\n"
    "  q / quit        → 退出\n"
    "  直接输入文字    → 当作语音输入发送\n"
    "================\n\n";

class DevCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("korvalune-dev-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "bin");
  }
  void TearDown() override { fs::remove_all(home_); }

  std::vector<std::string> Env(std::vector<std::string> extra) const {
    extra.insert(extra.end(),
                 {"HOME=" + home_.string(), "PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin",
                  "TMPDIR=" + home_.string(), "TZ=UTC-3"});
    return extra;
  }
  std::vector<std::string> BridgeEnv(std::vector<std::string> extra = {}) const {
    extra.push_back("MAVLIN_BRIDGE_ADDR=" + bridge_.Base());
    extra.push_back("MAVLIN_BRIDGE_TOKEN=" + bridge_.Token());
    return Env(std::move(extra));
  }

  Ran Run(std::vector<std::string> args, std::string_view input, std::vector<std::string> env,
          const char* exe = KORVALUNE_EXE) {
    base::ProcessOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::Stdio::kPipe;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto r = base::Run(ctx, std::move(o), input);
    cancel();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->status.code, r->out, r->err};
  }
  // The program with injected agents (a JSON list) and card answers.
  Ran RunFixture(std::vector<std::string> args, std::string_view input, std::string agents,
                 std::string answers = "", std::vector<std::string> env = {}) {
    env.push_back("KORVALUNE_TEST_AGENTS=" + agents);
    if (!answers.empty()) env.push_back("KORVALUNE_TEST_CARD_ANSWERS=" + answers);
    return Run(std::move(args), input, Env(std::move(env)), KORVALUNE_DEV_FIXTURE_EXE);
  }

  fs::path home_;
  test::FakeBridge bridge_;
};

// --- run --cli ---

TEST_F(DevCommands, RunCLIWithoutAgentsFails) {
  Ran r = Run({"run", "--cli"}, "", Env({}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "正在检测已安装的智能体...\n");
  EXPECT_EQ(r.err, "未发现任何智能体，请先安装 Codex 或启动 Mavlin\n");
}

// The companion found through its bridge: one agent, no question; a spoken line, a status,
// a new session, "v" with spaces around it, and quit in capitals.
TEST_F(DevCommands, RunCLIWithTheCompanion) {
  bridge_.QueueChatReply(Whole("你好！"));
  bridge_.QueueChatReply(Whole("second"));
  Ran r =
      Run({"run", "--cli"}, "帮我写代码\nstatus\n\n新任务 写测试\n v \n  \n QUIT \n", BridgeEnv());
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string ep = bridge_.ChatEndpoint();
  EXPECT_EQ(r.out,
            "正在检测已安装的智能体...\n"
            "发现 1 个智能体:\n"
            "  [1] mavlin (" +
                ep +
                ")\n"
                "\n"
                "\n=== 命令行模式 [mavlin] ===\n" +
                std::string(kCLIMenu) +
                "[mavlin] >   [语音] 帮我写代码\n"
                "  [新会话]\n"
                "  发送给 mavlin...\n"
                "  AI 回复:\n你好！\n"
                "\n"
                "[mavlin] >   智能体: mavlin\n"
                "  来源:   \n"
                "  会话:   http\n"
                "  轮数:   1\n"
                "\n"
                "[mavlin] > [mavlin] >   已开启新会话\n"
                "  [语音] 写测试\n"
                "  [新会话]\n"
                "  发送给 mavlin...\n"
                "  AI 回复:\nsecond\n"
                "\n"
                "[mavlin] >   输入内容: \n"
                "[mavlin] > 退出\n");
  const auto reqs = bridge_.Requests();
  std::vector<std::string> sent;
  for (const auto& q : reqs) {
    if (q.target == "/v1/chat/completions") sent.push_back(SentText(q));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"帮我写代码", "写测试"}));
}

constexpr const char* kThreeAgents =
    R"([{"name":"codex","type":"cli","command":"/opt/codex"},)"
    R"({"name":"mavlin","type":"http","endpoint":"http://127.0.0.1:9/v1/chat/completions"},)"
    R"({"name":"x","type":"cli","command":"/opt/x"}])";

TEST_F(DevCommands, RunCLISelection) {
  const std::string head =
      "正在检测已安装的智能体...\n发现 3 个智能体:\n  [1] codex (/opt/codex)\n"
      "  [2] mavlin (http://127.0.0.1:9/v1/chat/completions)\n  [3] x (/opt/x)\n\n"
      "请选择智能体 [1-3] (默认 1=codex): \n=== 命令行模式 [";
  const std::pair<std::string, std::string> cases[] = {
      {"2\n", "mavlin"},  {"MAVLIN\n", "mavlin"}, {"9\n", "codex"},
      {"abc\n", "codex"}, {"", "codex"},          {" 3 \n", "x"},
  };
  for (const auto& [input, name] : cases) {
    Ran r = RunFixture({"run", "--cli"}, input, kThreeAgents);
    EXPECT_EQ(r.code, 0) << input;
    // End of input at the prompt ends the mode without "退出".
    EXPECT_EQ(r.out, head + name + "] ===\n" + std::string(kCLIMenu) + "[" + name + "] > ")
        << "input " << input;
  }
}

TEST_F(DevCommands, RunCLISelectionDefaultFromConfiguration) {
  fs::create_directories(home_ / ".korvalune");
  std::ofstream(home_ / ".korvalune" / "config.json") << R"({"default_agent":"x"})";
  Ran r = RunFixture({"run", "--cli"}, "\n", kThreeAgents);
  EXPECT_THAT(r.out, HasSubstr("(默认 3=x): \n=== 命令行模式 [x] ===\n"));
}

TEST_F(DevCommands, RunCLIAgentFlag) {
  Ran named = RunFixture({"run", "--cli", "-a", "codex"}, "q\n", kThreeAgents);
  EXPECT_EQ(named.code, 0);
  EXPECT_THAT(named.out, HasSubstr("  [3] x (/opt/x)\n\n\n=== 命令行模式 [codex] ===\n"));
  EXPECT_THAT(named.out, ::testing::EndsWith("[codex] > 退出\n"));

  Ran wrong_case = RunFixture({"run", "--cli", "-a", "Codex"}, "", kThreeAgents);
  EXPECT_EQ(wrong_case.code, 1);
  EXPECT_EQ(wrong_case.err, "未找到智能体: Codex\n");
}

// Cancel card answered both ways and closed; agent switch in and out of range; a screenshot
// without a display (the child has none); a line over 64 KiB ends the mode.
TEST_F(DevCommands, RunCLICardsSwitchScreenshotAndLongLine) {
  const std::string input =
      "x\nx\ncancel\nagent\n5\nagent\n2\nc\ns\n" + std::string(70 * 1024, 'a') + "\nnever read\n";
  Ran r = RunFixture({"run", "--cli", "-a", "codex"}, input, kThreeAgents, "cancel,continue,-");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string out = r.out.substr(r.out.find("[codex] > "));
  const std::regex want(
      "\\[codex\\] >   → 已取消任务\n\n"
      "\\[codex\\] >   → 继续执行\n\n"
      "\\[codex\\] >   → 超时/关闭\n\n"
      "\\[codex\\] > 可用智能体:\n  \\*\\[1\\] codex\n   \\[2\\] mavlin\n   \\[3\\] x\n选择 "
      "\\[1-3\\]: \n"
      "\\[codex\\] > 可用智能体:\n  \\*\\[1\\] codex\n   \\[2\\] mavlin\n   \\[3\\] x\n选择 "
      "\\[1-3\\]: "
      "  已切换到: mavlin\n\n"
      "\\[mavlin\\] >   ✓ 已确认\n\n"
      "\\[mavlin\\] >   截屏失败: 截屏失败: 没有可用的 X11 显示\n\n"
      "\\[mavlin\\] > ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, want)) << out;
}

// --- setup ---

TEST_F(DevCommands, SetupWithoutAgentsSavesNothing) {
  const fs::path file = home_ / ".korvalune" / "config.json";
  Ran first = Run({"setup"}, "", Env({}));
  ASSERT_TRUE(fs::exists(file));  // the load writes the defaults
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string content = Read(file);

  Ran r = Run({"setup"}, "1\nhttp://x\n", Env({}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "正在扫描已安装的智能体...\n"
            "没有发现已安装的智能体。请先安装或启动支持的智能体，然后重新运行 setup。\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
  EXPECT_EQ(Read(file), content);
}

// The custom service over plain http to another host: the key travels in clear, so standard
// error warns (standard output stays as it is). A second run keeps the settings, the default
// agent and the single association.
TEST_F(DevCommands, SetupConfiguresTheCustomServiceOnce) {
  if (product::CurrentDistribution() != "domestic") GTEST_SKIP() << "a domestic build";
  // "Custom" is not one of the configured provider words: the wizard asks.
  fs::create_directories(home_ / ".korvalune");
  std::ofstream(home_ / ".korvalune" / "config.json")
      << R"({"stt":{"provider":"Custom","endpoint":"e","api_key":"k"}})";
  const std::string head = "正在扫描已安装的智能体...\n发现 1 个智能体：\n  [1] mavlin (" +
                           bridge_.ChatEndpoint() + ")\n已关联 1 个智能体。默认智能体：mavlin\n";
  Ran r = Run({"setup"}, "2\nhttp://stt.example.test/v1\nwhisper-1\nsk-123\n", BridgeEnv());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head +
                       "\n配置云端语音识别\n"
                       "  Korvalune 会把语音转成文字，用于语音输入或发送给智能体。\n\n"
                       "  [1] 内置语音转写\n  [2] 自定义服务\n"
                       "  选择服务 [1]:   服务地址:   模型:   访问密钥:   云端语音识别已配置。\n"
                       "\n运行 korvalune start 启动 Korvalune。\n");
  EXPECT_THAT(r.err, HasSubstr("\n警告: 服务地址使用未加密的 http 连接非本机主机，访问密钥将以明文"
                               "传输；请改用 https。\n"));
  auto cfg = base::DecodeJSON(Read(home_ / ".korvalune" / "config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["stt"]["provider"], "custom");
  EXPECT_EQ((*cfg)["stt"]["endpoint"], "http://stt.example.test/v1");
  EXPECT_EQ((*cfg)["stt"]["model"], "whisper-1");
  EXPECT_EQ((*cfg)["stt"]["api_key"], "sk-123");
  EXPECT_EQ((*cfg)["default_agent"], "mavlin");

  Ran again = Run({"setup"}, "", BridgeEnv());
  EXPECT_EQ(again.out, head + "云端语音识别已配置。\n\n运行 korvalune start 启动 Korvalune。\n");
  EXPECT_THAT(again.err, ::testing::Not(HasSubstr("警告")));
  cfg = base::DecodeJSON(Read(home_ / ".korvalune" / "config.json"));
  EXPECT_EQ((*cfg)["agents"]["associated"], base::Json::array({"mavlin"}));
}

// The domestic distribution offers the built-in service first; only the answer's first
// character counts. The custom path with an https endpoint and an empty key keeps the stored
// key and warns about nothing.
TEST_F(DevCommands, SetupDomesticChoices) {
  if (product::CurrentDistribution() != "domestic") GTEST_SKIP() << "a domestic build";
  const fs::path file = home_ / ".korvalune" / "config.json";
  const std::string presets = "  [1] 内置语音转写\n  [2] 自定义服务\n  选择服务 [1]: ";
  const std::string builtin = presets + "  已选择内置语音转写。国内版无需填写访问密钥。\n";
  const std::pair<std::string, std::string> cases[] = {
      {"12\n", builtin},
      {"0\n", builtin},
      {"\n", builtin},
      {"", builtin},
      // An over-long answer is an empty one; its rest is not taken for the next answer.
      {"2\n" + std::string(70 * 1024, 'h') + "\n\n\n",
       presets +
           "  服务地址:   模型:   访问密钥:   未填写访问密钥。补全设置前，云端语音识别不可用。\n"},
      {"2\nhttps://stt.example.test/v1\n\n\n",
       presets +
           "  服务地址:   模型:   访问密钥:   未填写访问密钥。补全设置前，云端语音识别不可用。\n"},
  };
  for (const auto& [input, want] : cases) {
    fs::remove_all(home_ / ".korvalune");
    fs::create_directories(home_ / ".korvalune");
    std::ofstream(file) << R"({"distribution":"domestic","default_agent":"codex",)"
                        << R"("stt":{"provider":"Custom","endpoint":"e","api_key":"old"}})";
    Ran r = Run({"setup"}, input, BridgeEnv());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("已关联 1 个智能体。默认智能体：codex\n"));
    EXPECT_THAT(r.out, HasSubstr(want + "\n运行 korvalune start 启动 Korvalune。\n")) << input;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("警告")));
    auto cfg = base::DecodeJSON(Read(file));
    ASSERT_TRUE(cfg.has_value());
    const bool custom = input.starts_with("2");
    if (custom) {
      EXPECT_EQ((*cfg)["stt"].value("model", ""), "") << "the rest of a long line";
    }
    EXPECT_EQ((*cfg)["stt"]["provider"], custom ? "custom" : "lumenvale-cloud") << input;
    EXPECT_EQ((*cfg)["stt"].value("api_key", ""), custom ? "old" : "") << input;
  }
}

TEST_F(DevCommands, SetupSaveFailure) {
  Run({"setup"}, "", Env({}));  // the configuration home and its file exist
  const fs::path dir = home_ / ".korvalune";
  // A loop of links in place of the folder: nothing there can be kept aside or written.
  fs::rename(dir, home_ / "moved");
  fs::create_symlink(".korvalune", dir);
  Ran r = Run({"setup"}, "\nhttps://e\nm\nk\n", BridgeEnv());
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("\nsave config: "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("运行 korvalune start")));
}

// --- test ---

// Two runs with the companion continue one conversation; session.json as it is written.
TEST_F(DevCommands, TestKeepsTheCompanionConversation) {
  bridge_.QueueChatReply(Whole("one"));
  bridge_.QueueChatReply(Whole("two"));
  Ran first = Run({"test"}, "", BridgeEnv());
  EXPECT_EQ(first.code, 0) << first.err;
  std::smatch m;
  const std::string out1 = first.out;
  ASSERT_TRUE(std::regex_match(
      out1, m,
      std::regex(
          "未配置默认智能体，自动选择: mavlin\n"
          "\\[新会话\\] ID: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n"
          "目标智能体: mavlin\n发送消息: 你好\n---\n智能体回复:\none\n")))
      << out1;
  const std::string id = m[1].str();

  const fs::path file = home_ / ".korvalune" / "session.json";
  const std::string json = Read(file);
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+03:00";
  EXPECT_TRUE(std::regex_match(
      json, std::regex("\\{\n  \"session_id\": \"" + id +
                       "\",\n  \"agent\": \"mavlin\",\n  \"created_at\": \"" + stamp +
                       "\",\n  \"last_used\": \"" + stamp + "\",\n  \"turns\": 1\n\\}")))
      << json;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran second = Run({"test", "-m", "再来"}, "", BridgeEnv());
  EXPECT_EQ(second.out,
            "未配置默认智能体，自动选择: mavlin\n[继续会话] ID: " + id +
                " (第 2 轮)\n目标智能体: mavlin\n发送消息: 再来\n---\n智能体回复:\ntwo\n");
  EXPECT_THAT(Read(file), HasSubstr("\"turns\": 2"));
  const auto reqs = bridge_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().headers.at("x-mavlin-session"), "korvalune:" + id);
}

TEST_F(DevCommands, TestNewConversationKeywordAndFailures) {
  bridge_.QueueChatReply(Whole("ok"));
  Ran r = Run({"test", "-a", "mavlin", "-m", "新任务"}, "", BridgeEnv());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("\n目标智能体: mavlin\n发送消息: 你好，我准备开始一个新任务\n---\n"));
  const fs::path file = home_ / ".korvalune" / "session.json";
  const std::string saved = Read(file);

  // No reply left: the bridge answers 500; the conversation file stays as it was.
  Ran failed = Run({"test", "-a", "mavlin", "-m", "hi"}, "", BridgeEnv());
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, ::testing::EndsWith("\n通信失败: HTTP 500: no scripted reply\n"));
  EXPECT_EQ(Read(file), saved);

  Ran unknown = Run({"test", "-a", "nope"}, "", BridgeEnv());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, ::testing::EndsWith("未找到智能体: nope\n可用智能体: [mavlin]\n"));

  Ran none = Run({"test"}, "", Env({}));
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, ::testing::EndsWith("未发现任何智能体，请先运行 korvalune setup\n"));
}

// A conversation file that cannot be written only warns.
TEST_F(DevCommands, TestUnwritableConversationFileWarns) {
  bridge_.QueueChatReply(Whole("ok"));
  fs::create_directories(home_ / ".korvalune" / "session.json");
  Ran r = Run({"test", "-a", "mavlin"}, "", BridgeEnv());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              MatchesRegex("(.|\n)*\n---\n警告: 保存会话状态失败: [^\n]+\n智能体回复:\nok\n"));
}

TEST_F(DevCommands, TestInteractive) {
  bridge_.QueueChatReply(Whole("a"));
  Ran r = Run({"test", "-i", "-a", "mavlin"}, "\nhello\nQuit\nquit\nnot read\n", BridgeEnv());
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string head =
      "=== 交互模式 ===\n模拟语音输入，直接输入文字发送给智能体\n"
      "输入 '新任务' 或 'new task' 开启新会话\n输入 'quit' 或 'exit' 退出\n================\n\n"
      "🎤 语音输入> 🎤 语音输入> [新会话] ID: ";
  ASSERT_THAT(r.out, ::testing::StartsWith(head));
  // "Quit" is not the quit word: it is sent, fails (no reply left) and the loop goes on.
  EXPECT_THAT(r.out,
              MatchesRegex("(.|\n)*目标智能体: mavlin\n发送消息: hello\n---\n智能体回复:\na\n\n"
                           "🎤 语音输入> \\[继续会话\\] ID: [-0-9a-f]+ \\(第 2 轮\\)\n"
                           "目标智能体: mavlin\n发送消息: Quit\n---\n错误: 通信失败: [^\n]+\n\n"
                           "🎤 语音输入> 退出交互模式\n"));
}

// --- test keys ---

TEST_F(DevCommands, TestKeysRunInOrder) {
  Ran r = Run({"test", "keys", "--b-click", "--ai-click"}, "", Env({}));
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, MatchesRegex("\\[1/4\\] AI 键单击 → 截屏\n  模拟: 截取当前屏幕...\n"
                                  "  ✗ 截屏失败: 截屏失败: 没有可用的 X11 显示\n"
                                  "\\[3/4\\] B 键单击 → 确认\n  模拟: 快速按下松开 B 键\n"
                                  "  → 单击触发: 确认/发送\n  ✓ 单击确认流程正确\n"
                                  "\n=== 按键测试完成 ===\n"));
}

TEST_F(DevCommands, TestKeysLongPressAndCancelCard) {
  // The recording toast is a toast card of its own here (no notification service): closed.
  Ran r = RunFixture({"test", "keys", "--ai-long", "--b-long"}, "", "[]", "-,cancel");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "[2/4] AI 键长按 → 语音输入\n  模拟: 按下 AI 键 1.5 秒后松开\n"
            "  → 长按触发: 开始录音\n  → 松开: 停止录音\n  ✓ 长按 → 录音 → 松开 流程正确\n"
            "[4/4] B 键长按 → 取消任务弹窗\n  模拟: 弹出取消确认卡片\n"
            "  → 用户选择: 确认取消\n  ✓ 取消弹窗流程完成\n"
            "\n=== 按键测试完成 ===\n");
}

// --- test notify ---

constexpr std::string_view kToasts =
    "Toast 通知测试，共 8 种\n===\n[1/8] Toast: 设备连接\n[2/8] Toast: 录音中\n"
    "[3/8] Toast: 转写结果\n[4/8] Toast: 任务执行中\n[5/8] Toast: 任务完成\n"
    "[6/8] Toast: 任务失败\n[7/8] Toast: 任务已取消\n[8/8] Toast: 新会话\n";
constexpr std::string_view kEnd = "===\n测试完成。\n";
// The commands run with no DISPLAY: there is no clipboard to write, and the copy says so.
constexpr std::string_view kCopyFallback = "   → 剪贴板写入失败: 剪贴板写入失败\n";

std::string Cards(const std::vector<std::string>& results) {
  const char* labels[] = {"[1/5] 转写预览（发送/取消）", "[2/5] AI 短回复（不可展开）",
                          "[3/5] AI 长回复（点击「展开」查看完整 Markdown 渲染）",
                          "[4/5] 任务完成（打开文件/关闭）", "[5/6] 错误（重试/关闭）"};
  std::string out = "悬浮卡片测试（含展开功能）\n===\n";
  for (int i = 0; i < 5; ++i) out += std::string(labels[i]) + "\n   → " + results[i] + "\n\n";
  return out + "[6/6] 语音复制兜底 toast（底部居中，3s 自动消失，无按钮）\n" +
         std::string(kCopyFallback);
}

// Which tests each flag combination runs (the cards closed as they come).
TEST_F(DevCommands, TestNotifyFlags) {
  const std::string closed = Cards(std::vector<std::string>(5, "关闭/超时"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, std::string(kToasts)},
      {{"--card"}, closed},
      {{"--card", "--all"}, closed + std::string(kToasts)},
      {{"--all"}, closed + std::string(kToasts)},
      {{"--toast", "--all"}, std::string(kCopyFallback)},
  };
  for (const auto& [flags, body] : cases) {
    std::vector<std::string> args = {"test", "notify", "-t", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    Ran r = RunFixture(args, "", "[]", "-,-,-,-,-,-,-");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, body + std::string(kEnd)) << ::testing::PrintToString(flags);
  }
}

// Without the resident program the command shows its cards through a card host of its own: the
// copy-fallback toast is built, closes after its 3 s, and no card fails.
TEST_F(DevCommands, TestNotifyShowsItsCardsThroughItsOwnHost) {
  Ran r = Run({"test", "notify", "-t", "0", "--toast"}, "", Env({}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(kCopyFallback) + std::string(kEnd));
  EXPECT_EQ(r.err.find("卡片创建失败"), std::string::npos) << r.err;
}

// Without a display nobody can answer a card: each step closes at once and the command goes
// on to its end.
TEST_F(DevCommands, TestNotifyCardsWithoutADisplayEndAtOnce) {
  const std::string closed = Cards(std::vector<std::string>(5, "关闭/超时"));
  for (const auto& [flags, body] :
       {std::pair<std::vector<std::string>, std::string>{{"--card"}, closed},
        {{"--all"}, closed + std::string(kToasts)}}) {
    std::vector<std::string> args = {"test", "notify", "-t", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    Ran r = Run(args, "", Env({}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, body + std::string(kEnd)) << ::testing::PrintToString(flags);
  }
}

// A desktop notification service on a bus of the test's own: python-dbusmock's notification
// daemon, logging its calls, or (`never_answers`) a service that takes every notification and
// never answers it.
struct NotificationService {
  std::unique_ptr<platform::PrivateBus> bus;
  std::unique_ptr<base::Process> daemon;
  fs::path calls;

  static std::optional<NotificationService> Start(const fs::path& dir, bool never_answers) {
    auto bus = platform::PrivateBus::Start();
    EXPECT_TRUE(bus.has_value()) << bus.error().Message();
    if (!bus) return std::nullopt;
    NotificationService s;
    s.bus = std::move(*bus);
    s.calls = dir / "notify-calls.log";
    base::ProcessOptions opts;
    if (never_answers) {
      opts.argv = {"/usr/bin/python3", "-c", R"py(
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
IFACE = 'org.freedesktop.Notifications'
class Mute(dbus.service.Object):
    @dbus.service.method(IFACE, out_signature='ssss')
    def GetServerInformation(self):
        return ('mute', 'test', '1.0', '1.2')
    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u',
                         async_callbacks=('ok', 'fail'))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, expire, ok, fail):
        pass
name = dbus.service.BusName(IFACE, dbus.SessionBus())
Mute(dbus.SessionBus(), '/org/freedesktop/Notifications')
GLib.MainLoop().run()
)py"};
    } else {
      opts.argv = {"/usr/bin/python3",    "-m", "dbusmock",      "--template",
                   "notification_daemon", "-l", s.calls.string()};
    }
    opts.env = base::CurrentEnv();
    opts.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + s.bus->Address());
    auto daemon = base::Process::Start(std::move(opts));
    EXPECT_TRUE(daemon.has_value()) << daemon.error().Message();
    if (!daemon) return std::nullopt;
    s.daemon = std::move(*daemon);
    auto notifier = platform::DesktopNotifier::Open(s.bus->Address());
    EXPECT_TRUE(notifier.has_value());
    if (!notifier ||
        !test::WaitUntil([&] { return (*notifier)->Available(std::chrono::milliseconds(500)); },
                         "the notification service")) {
      return std::nullopt;
    }
    return s;
  }

  std::string Env() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus->Address(); }

  // The Notify calls in the mock's log.
  int Notified() const {
    const std::string log = Read(calls);
    int n = 0;
    for (auto at = log.find(" Notify "); at != std::string::npos; at = log.find(" Notify ", at + 1))
      ++n;
    return n;
  }
};

// The command ends right after its last toast: every toast still reaches the desktop's
// notification service, run after run, with the cards' steps before them or without.
TEST_F(DevCommands, TestNotifyEveryToastReachesTheDesktop) {
  auto service = NotificationService::Start(home_, false);
  ASSERT_TRUE(service.has_value());
  constexpr int kRuns = 12;
  int expected = 0;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> args = {"test", "notify", "-t", "0"};
    if (i % 2) args.push_back("--all");
    Ran r = Run(args, "", Env({service->Env()}));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_THAT(r.out, HasSubstr(std::string(kToasts) + std::string(kEnd)));
    expected += 8;
    // Each run waited for its toasts' answers; the mock's log may lag a little behind them.
    test::WaitUntil([&] { return service->Notified() >= expected; }, "the run's toasts");
    ASSERT_EQ(service->Notified(), expected) << "run " << i << ":\n" << Read(service->calls);
  }
}

// A notification service that never answers holds the command's end only for a few seconds,
// far less than the bus's own 25 s time-out of an unanswered call.
TEST_F(DevCommands, TestNotifyDoesNotWaitLongForAServiceThatNeverAnswers) {
  auto service = NotificationService::Start(home_, true);
  ASSERT_TRUE(service.has_value());
  base::ProcessOptions o;
  o.argv = {KORVALUNE_EXE, "test", "notify", "-t", "0"};
  o.env = Env({service->Env()});
  o.stdout_mode = base::Stdio::kPipe;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto r = base::Run(ctx, std::move(o));
  cancel();
  ASSERT_TRUE(r.has_value()) << "still running after 20 s: " << r.error().Message();
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(r->out, std::string(kToasts) + std::string(kEnd));
}

// The cards answered through a card host: the long reply's "expand" opens the full card,
// whose answer is the step's result.
TEST_F(DevCommands, TestNotifyCardsAnswered) {
  Ran r = RunFixture({"test", "notify", "--card", "-t", "0"}, "", "[]",
                     "send,-,expand,continue,open_file,retry,-");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, Cards({"发送 (id=send)", "关闭/超时", "继续对话 (id=continue)",
                          "打开文件 (id=open_file)", "重试 (id=retry)"}) +
                       std::string(kEnd));
}

// --- Codex (found only through injected discovery: the shipped catalog offers the companion) ---

// A Codex stand-in whose every turn answers "你好" on thread th1.
base::Json CodexPlan() {
  using base::Json;
  auto completed = [] {
    return Json{{"method", "turn/completed"},
                {"params",
                 {{"threadId", "$threadId"},
                  {"turn", {{"id", "tu1"}, {"status", "completed"}, {"items", Json::array()}}}}}};
  };
  Json turn = Json::array(
      {{{"result", {{"turn", {{"id", "tu1"}}}}}},
       {{"send",
         {{"method", "item/completed"},
          {"params",
           {{"threadId", "$threadId"},
            {"turnId", "tu1"},
            {"item", {{"type", "agentMessage"}, {"text", "你好"}, {"phase", "final_answer"}}}}}}}},
       {{"send", completed()}}});
  Json models = {{"data", Json::array({{{"id", "m1"}, {"model", "m1"}, {"isDefault", true}}})}};
  return {{"on",
           {{"config/read", {{{{"result", {{"config", {{"model", "m1"}}}}}}}}},
            {"model/list", {{{{"result", models}}}}},
            {"thread/start", {{{{"result", {{"thread", {{"id", "th1"}, {"cwd", "/w"}}}}}}}}},
            {"thread/resume", {{{{"result", {{"thread", {{"id", "$threadId"}}}}}}}}},
            {"turn/start", {turn}}}}};
}

TEST_F(DevCommands, CodexEveryTestRunStartsANewThread) {
  test::FakeCodex codex(home_, CodexPlan());
  std::vector<std::string> env;
  for (const std::string& kv : codex.Env()) {
    if (kv.starts_with("FAKE_CODEX_")) env.push_back(kv);
  }
  const std::string agents =
      R"([{"name":"codex","type":"cli","command":")" + codex.Executable() + R"("}])";
  const std::string want =
      "[新会话] codex 每次新开一条线程，不续接上次对话\n目标智能体: codex\n发送消息: hi\n---\n"
      "智能体回复:\n你好\n";
  for (int run = 0; run < 2; ++run) {
    Ran r = RunFixture({"test", "-a", "codex", "-m", "hi"}, "", agents, "", env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << "run " << run;
  }
  EXPECT_THAT(Read(home_ / ".korvalune" / "session.json"), HasSubstr("\"agent\": \"codex\""));

  // The command-line mode keeps the thread: the second message shows its turn and the
  // thread id, whole because it is shorter than 8 characters.
  Ran cli = RunFixture({"run", "--cli"}, "one\ntwo\nstatus\nq\n", agents, "", env);
  EXPECT_EQ(cli.code, 0) << cli.err;
  EXPECT_THAT(cli.out,
              HasSubstr("[codex] >   [语音] one\n  [新会话]\n  发送给 codex...\n"
                        "  AI 回复:\n你好\n\n"
                        "[codex] >   [语音] two\n  [会话 #2] th1\n  发送给 codex...\n"
                        "  AI 回复:\n你好\n\n"
                        "[codex] >   智能体: codex\n  来源:   " +
                        codex.Executable() + "\n  会话:   th1\n  轮数:   2\n\n[codex] > 退出\n"));
}

// A signal while a Codex turn runs ends test with 128 + the signal's number and the Codex child
// ended with it, even one that ignores the end of its input.
TEST_F(DevCommands, ASignalDuringACodexTurnEndsTheChildToo) {
  base::Json plan = CodexPlan();
  plan["on"]["turn/start"] = {{{{"result", {{"turn", {{"id", "tu1"}}}}}}}};  // never completes
  plan["ignore_eof"] = true;
  test::FakeCodex codex(home_, plan);
  std::vector<std::string> env;
  for (const std::string& kv : codex.Env()) {
    if (kv.starts_with("FAKE_CODEX_")) env.push_back(kv);
  }
  env.push_back(R"(KORVALUNE_TEST_AGENTS=[{"name":"codex","type":"cli","command":")" +
                codex.Executable() + R"("}])");
  base::ProcessOptions o;
  o.argv = {KORVALUNE_DEV_FIXTURE_EXE, "test", "-a", "codex", "-m", "hi"};
  o.env = Env(std::move(env));
  o.stdout_mode = o.stderr_mode = base::Stdio::kNull;
  auto proc = base::Process::Start(std::move(o));
  ASSERT_TRUE(proc.has_value());
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const base::Json& line : codex.Received()) {
          if (line.is_object() && line.value("method", "") == "turn/start") return true;
        }
        return false;
      },
      "the turn's start"));
  const pid_t pid = (*proc)->Pid();
  const std::string children =
      Read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  ASSERT_FALSE(children.empty()) << "no Codex child";
  const pid_t child = std::stoi(children);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto status = (*proc)->Wait(ctx);
  cancel();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(status->code, 143) << status->String();
  // Ended (a zombie until its new parent reaps it): its state in /proc is gone or "Z".
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const std::string stat = Read("/proc/" + std::to_string(child) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
      },
      "the Codex child's end"));
  if (HasFailure()) ::kill(child, SIGKILL);  // never left behind by a failed test
}

// --- run (hardware mode) ---

// Beside a resident instance: run says so in its log, never touches its pid file, and ends
// on SIGTERM with status 0.
TEST_F(DevCommands, HardwareModeBesideAResidentInstance) {
  base::ProcessOptions o;
  o.argv = {KORVALUNE_EXE, "start", "--embedded"};
  o.env = Env({"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0"});
  auto resident = base::Process::Start(std::move(o));
  ASSERT_TRUE(resident.has_value());
  const fs::path pid_file = home_ / ".korvalune" / "korvalune.pid";
  const std::string resident_pid = std::to_string((*resident)->Pid());
  ASSERT_TRUE(test::WaitUntil([&] { return Read(pid_file) == resident_pid; }, "the pid file"));

  base::ProcessOptions r;
  r.argv = {KORVALUNE_EXE, "run"};
  r.env = Env({});
  r.stdout_mode = r.stderr_mode = base::Stdio::kPipe;
  auto run = base::Process::Start(std::move(r));
  ASSERT_TRUE(run.has_value());
  base::UniqueFd out = (*run)->TakeStdout();
  std::string text;
  const std::string banner =
      "此系统不支持蓝牙，仅可连接 2.4G 接收器\n"
      "=== 硬件模式 ===\n按键映射:\n"
      "  AI 键按下       → 开始录音\n"
      "  AI 键长按松开   → 停止录音并发送给当前智能体\n"
      "  AI 键短按松开   → 取消本次录音\n"
      "  B 键按下/松开   → 语音输入到当前光标位置\n"
      "\n等待鼠标连接... (Ctrl+C 退出)\n";
  char buf[4096];
  while (text.size() < banner.size()) {
    const ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text, banner);
  ASSERT_EQ(::kill((*run)->Pid(), SIGTERM), 0);
  for (ssize_t n; (n = ::read(out.Get(), buf, sizeof buf)) > 0;) text.append(buf, n);
  base::UniqueFd err = (*run)->TakeStderr();
  std::string log;
  for (ssize_t n; (n = ::read(err.Get(), buf, sizeof buf)) > 0;) log.append(buf, n);
  auto status = (*run)->Wait(base::Context::Background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_EQ(text, banner + "\n正在停止...\n");
  EXPECT_THAT(log, HasSubstr("检测到常驻实例正在运行 (pid=" + resident_pid +
                             ")，run 不会改动它的 PID 文件"));
  EXPECT_EQ(Read(pid_file), resident_pid);

  ASSERT_EQ(::kill((*resident)->Pid(), SIGTERM), 0);
  auto rs = (*resident)->Wait(base::Context::Background());
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->code, 0);
}

}  // namespace
}  // namespace korvalune::cmd
