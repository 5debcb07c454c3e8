// The Codex agent against the real Codex command-line agent. The whole test process moves into
// a network namespace of its own with only a loopback interface before any test runs, so
// nothing the CLI tries can leave the machine; the model it talks to is a local fake of the
// streaming responses endpoint.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/codex_agent.h"
#include "agent/codex_app_server.h"
#include "base/process.h"
#include "config/paths.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

std::string g_skip;  // why the real CLI cannot run here; empty when it can

bool BringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

std::string CliPath() {
  if (const char* p = std::getenv("KORVALUNE_CODEX_CLI"); p && *p) return p;
  // The install script's default cache: <build>/codex-cli, the binary being
  // <build>/tests/codex_cli/test_codex_cli.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path().parent_path() / "codex-cli/node_modules/.bin/codex")
      .string();
}

class LoopbackOnlyNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::access(CliPath().c_str(), X_OK) != 0) {
      g_skip = "the Codex CLI is not installed (scripts/install-codex-cli.sh): " + CliPath();
    } else if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = std::string("no network namespace: ") + std::strerror(errno);
    } else if (!BringLoopbackUp()) {
      g_skip = "cannot bring the loopback interface up";
    }
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyNetwork);

std::string Sse(const Json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + base::EncodeJSON(event) +
         "\n\n";
}

// A streaming responses endpoint that answers every request with one assistant message; while
// `hold` is set it keeps the stream open until the client goes away or the hold is lifted.
class FakeModel {
 public:
  FakeModel()
      : server_([this](const korvalune::test::HttpTestRequest& req,
                       korvalune::test::HttpTestReply& reply) { Serve(req, reply); }) {}

  std::string BaseURL() const { return server_.URL("/v1"); }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // Each reply streams its text as this many one-character deltas first.
  void StreamDeltas(int n) { deltas_ = n; }
  size_t Responses() const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.target.ends_with("/responses");
    return n;
  }
  // The CLI starts first: an outside program's start on a loaded machine.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return test::WaitFor(
        cv_, lock, [&] { return held_; }, "the reply to be held", test::kProgramStartBound);
  }

 private:
  void Serve(const korvalune::test::HttpTestRequest& req, korvalune::test::HttpTestReply& reply) {
    if (!req.target.ends_with("/responses")) {
      reply.Respond(404, "{}", {{"Content-Type", "application/json"}});
      return;
    }
    int n = ++count_;
    reply.StartChunked(200, {{"Content-Type", "text/event-stream"}});
    std::string id = "resp_" + std::to_string(n);
    reply.Chunk(Sse({{"type", "response.created"}, {"response", {{"id", id}}}}));
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        test::WaitFor(
            cv_, lock, [&] { return !hold_; }, "the held reply to be let go");
      }
    }
    const std::string msg_id = "msg_" + std::to_string(n);
    std::string text = "pong " + std::to_string(n);
    if (const int deltas = deltas_; deltas > 0) {
      text = std::string(static_cast<size_t>(deltas), 'x');
      reply.Chunk(Sse({{"type", "response.output_item.added"},
                       {"output_index", 0},
                       {"item",
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"id", msg_id},
                         {"content", Json::array()}}}}));
      std::string burst;
      for (int i = 0; i < deltas; ++i) {
        burst += Sse({{"type", "response.output_text.delta"},
                      {"item_id", msg_id},
                      {"output_index", 0},
                      {"content_index", 0},
                      {"delta", "x"}});
      }
      reply.Chunk(burst);
    }
    reply.Chunk(Sse({{"type", "response.output_item.done"},
                     {"output_index", 0},
                     {"item",
                      {{"type", "message"},
                       {"role", "assistant"},
                       {"id", msg_id},
                       {"content", {{{"type", "output_text"}, {"text", text}}}}}}}));
    reply.Chunk(Sse({{"type", "response.completed"},
                     {"response",
                      {{"id", id},
                       {"usage",
                        {{"input_tokens", 1},
                         {"input_tokens_details", nullptr},
                         {"output_tokens", 1},
                         {"output_tokens_details", nullptr},
                         {"total_tokens", 2}}}}}}));
    reply.EndChunked();
  }

  std::atomic<int> count_{0};
  std::atomic<int> deltas_{0};
  std::mutex mu_;  // guards hold_ and held_
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  korvalune::test::HttpTestServer server_;
};

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    char tmpl[] = "/tmp/cxcliXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / ".codex");
    fs::create_directories(home_ / "rec");
    std::ofstream(home_ / ".codex/config.toml") << "model = \"fake-model\"\n"
                                                   "model_provider = \"fake\"\n"
                                                   "[model_providers.fake]\n"
                                                   "name = \"fake\"\n"
                                                   "base_url = \""
                                                << model_.BaseURL()
                                                << "\"\n"
                                                   "wire_api = \"responses\"\n"
                                                   "env_key = \"FAKE_KEY\"\n"
                                                   "requires_openai_auth = false\n"
                                                   "request_max_retries = 0\n"
                                                   "stream_max_retries = 0\n";
    env_ = base::CurrentEnv();
    std::erase_if(env_, [](const std::string& kv) {
      return kv.starts_with("HOME=") || kv.starts_with("CODEX_HOME=") || kv.starts_with("OPENAI_");
    });
    for (std::string kv : {"HOME=" + home_.string(), "CODEX_HOME=" + (home_ / ".codex").string(),
                           std::string("FAKE_KEY=test"), "REC_DIR=" + (home_ / "rec").string()}) {
      env_.push_back(kv);
    }
    home_hook_.emplace(config::UserHomeHook.Replace([this] { return std::optional(home_); }));
    bundled_hook_.emplace(CodexBundledCLIPathHook().Replace([] { return std::string(); }));
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // The CLI behind a recorder that keeps both directions of the conversation.
  std::pair<std::string, std::vector<std::string>> Command() const {
    return {"/bin/sh",
            {"-c", R"(tee -a "$REC_DIR/sent.$$" | "$0" "$@" | tee -a "$REC_DIR/received.$$")",
             CliPath()}};
  }

  base::Result<std::shared_ptr<CodexAppServerConn>> Connect() {
    CodexAppServerConn::Options opts;
    opts.env = env_;
    opts.handshake_timeout = 60s;
    // Whether the CLI ends once its input does is the question, not how fast: on two loaded
    // cores its runtime took longer than the program's 3 s to shut down.
    opts.close_grace = 60s;
    auto [exe, args] = Command();
    return CodexAppServerConn::Start(exe, args, "命令行安装", home_.string(), opts);
  }

  std::unique_ptr<CodexAgent> NewAgent() {
    CodexAgent::Options opts;
    opts.conn.env = env_;
    opts.conn.handshake_timeout = 60s;
    opts.turn_limit = 3min;
    auto [exe, args] = Command();
    return std::make_unique<CodexAgent>(exe, args, opts);
  }

  fs::path home_;
  FakeModel model_;
  std::vector<std::string> env_;
  std::optional<base::Hook<std::optional<fs::path>()>::Override> home_hook_;
  std::optional<base::Hook<std::string()>::Override> bundled_hook_;
  korvalune::test::LogCapture log_;
};

TEST_F(CodexCLITest, AnswersTheRequestsTheAgentMakes) {
  auto conn = Connect();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ctx = base::Context::Background();

  auto cfg = (*conn)->CallWithLimit(ctx, "config/read", Json::object());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)["config"]["model"], "fake-model");

  auto model = ResolveCodexTaskModel(ctx, **conn);
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_FALSE(model->empty());

  Json start = {{"approvalPolicy", "never"},
                {"cwd", home_.string()},
                {"model", *model},
                {"sandbox", "workspace-write"}};
  auto thread = (*conn)->CallWithLimit(ctx, "thread/start", start);
  ASSERT_TRUE(thread) << thread.error().Message();
  auto parsed = ParseCodexThread(*thread, "新建");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->cwd, home_.string());

  // A steer with no turn running, and the resume of a thread that does not exist, are refused
  // with error objects.
  auto steer = (*conn)->CallWithLimit(
      ctx, "turn/steer",
      {{"expectedTurnId", "nope"}, {"input", CodexTextInput("x")}, {"threadId", parsed->id}});
  ASSERT_FALSE(steer);
  EXPECT_NE(base::As<CodexRPCError>(steer.error()), nullptr) << steer.error().Message();
  auto resume = (*conn)->CallWithLimit(ctx, "thread/resume",
                                       {{"approvalPolicy", "never"},
                                        {"model", *model},
                                        {"sandbox", "workspace-write"},
                                        {"threadId", "00000000-0000-0000-0000-000000000000"}});
  ASSERT_FALSE(resume);
  EXPECT_NE(base::As<CodexRPCError>(resume.error()), nullptr) << resume.error().Message();

  // The child ends when its input does.
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE(log_.Contains("强制结束"));
}

TEST_F(CodexCLITest, FullTurnsThroughTheAgentMatchTheSchema) {
  auto agent = NewAgent();
  ChatResult r = agent->Chat(base::Context::Background(), "ping");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, "pong 1");
  auto [thread, turns] = agent->GetSession();
  EXPECT_FALSE(thread.empty());

  // The second turn resumes the thread.
  r = agent->Chat(base::Context::Background(), "again");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, "pong 2");
  EXPECT_EQ(agent->GetSession(), (std::pair{thread, std::int64_t{2}}));
  EXPECT_TRUE(log_.Contains("[codex] 线程去向 continued thread=" + thread));

  // Every message we wrote and every answer we read matches the CLI's own schema.
  fs::path schema = home_ / "schema";
  base::ProcessOptions gen;
  gen.argv = {CliPath(), "app-server", "generate-json-schema", "--out", schema.string()};
  gen.env = env_;
  auto g = base::Run(base::Context::Background(), gen);
  ASSERT_TRUE(g && g->status.Success()) << (g ? g->err : g.error().Message());
  base::ProcessOptions check;
  // Debian's interpreter: the set-up script installs its jsonschema package.
  check.argv = {"/usr/bin/python3", std::string(KORVALUNE_CODEX_CLI_TEST_DIR) + "/check_schema.py",
                schema.string(), (home_ / "rec").string()};
  auto c = base::Run(base::Context::Background(), check);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->status.Success()) << c->out << c->err;
  for (const char* m : {"config/read", "model/list", "thread/start", "thread/resume", "turn/start",
                        "turn/completed", "thread/start response", "turn/start response"}) {
    EXPECT_NE(c->out.find(m), std::string::npos) << m << " was not checked: " << c->out;
  }
}

TEST_F(CodexCLITest, SteerAndInterruptARunningTurn) {
  auto agent = NewAgent();
  model_.Hold(true);
  ChatResult r;
  std::thread turn([&] { r = agent->Chat(base::Context::Background(), "long task"); });
  if (!model_.WaitHeld()) {
    // The turn never reached the model: let it go and end it before failing.
    model_.Hold(false);
    agent->Cancel().IgnoreError();
    turn.join();
    FAIL() << "the turn never reached the model";
  }
  base::Error steer;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        steer = agent->Steer(base::Context::Background(), "and one more thing");
        return !base::As<NoRunningTurn>(steer);
      },
      "a running turn to steer"));
  EXPECT_FALSE(steer) << steer.Message();

  EXPECT_FALSE(agent->Cancel());
  turn.join();
  model_.Hold(false);
  EXPECT_EQ(r.error.Message(), "Codex 任务已中断");
  // The CLI answered the interrupt: its child was left to end on its own.
  EXPECT_FALSE(log_.Contains("结束 app-server 进程组"));
}

// Thousands of streamed deltas before the end of the turn: the end still reaches the waiter.
TEST_F(CodexCLITest, AFloodOfDeltasDoesNotHideTheEndOfTheTurn) {
  model_.StreamDeltas(20'000);
  auto agent = NewAgent();
  ChatResult r = agent->Chat(base::Context::Background(), "long answer");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, std::string(20'000, 'x'));
  EXPECT_FALSE(log_.Contains("通知缓冲已满"));
}

}  // namespace
}  // namespace korvalune::agent
