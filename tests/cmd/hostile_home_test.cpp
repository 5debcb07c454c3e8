// The built program in a hostile temporary HOME: FIFOs and links where its files go, an
// oversized configuration, every termination signal at every stage, addresses and tokens no
// request can use, and the developer commands under Ctrl+C and SIGTERM.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "product/identity.h"
#include "support/fake_bridge.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "hostile-test-token-7Hq2Lm9Xv4Rt";

// A file's bytes; never opens anything but a regular file (a FIFO would block the read).
std::string ReadRegular(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return "";
  return test::ReadAll(p);
}

// The program as a child with its three streams piped; what it writes is collected.
class Child {
 public:
  Child(const char* exe, std::vector<std::string> args, std::vector<std::string> env) {
    base::ProcessOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::Stdio::kPipe;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    if (!p) return;
    proc_ = std::move(*p);
    stdin_ = proc_->TakeStdin();
    out_thread_ = std::thread([this, fd = proc_->TakeStdout()] { Drain(fd.Get(), out_); });
    err_thread_ = std::thread([this, fd = proc_->TakeStderr()] { Drain(fd.Get(), err_); });
  }
  ~Child() {
    if (proc_ && !waited_) {
      ::kill(proc_->Pid(), SIGKILL);
      static_cast<void>(proc_->Wait(base::Context::Background()));
    }
    stdin_ = base::UniqueFd();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  bool ok() const { return proc_ != nullptr; }
  pid_t Pid() const { return proc_->Pid(); }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  bool Signal(int sig) { return ::kill(proc_->Pid(), sig) == 0; }
  bool WaitOut(std::string_view text, const char* what) {
    return test::WaitUntil([&] { return Out().find(text) != std::string::npos; }, what);
  }
  // The exit status; none when it still ran after a minute (it is killed then).
  std::optional<base::ExitStatus> Wait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto status = proc_->Wait(ctx);
    cancel();
    if (!status) return std::nullopt;
    waited_ = true;
    // Everything it wrote is read before the status is looked at.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    return *status;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<base::Process> proc_;
  base::UniqueFd stdin_;  // held open: a command reading it waits instead of seeing its end
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
  bool waited_ = false;
};

class HostileHome : public ::testing::Test {
 protected:
  fs::path Home() const { return home_.path(); }
  fs::path Dir() const { return home_.path() / ".korvalune"; }
  void SetUp() override { fs::create_directories(Dir()); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(), {"HOME=" + Home().string(), "PATH=/usr/bin:/bin",
                               "TMPDIR=" + Home().string(), "KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0",
                               std::string("KORVALUNE_RUNTIME_TOKEN=") + kToken});
    return extra;
  }
  std::unique_ptr<Child> Start(std::vector<std::string> args, std::vector<std::string> env = {},
                               const char* exe = KORVALUNE_EXE) {
    auto c = std::make_unique<Child>(exe, std::move(args), Env(std::move(env)));
    EXPECT_TRUE(c->ok());
    return c;
  }
  bool WaitPidFile(const Child& c) {
    return test::WaitUntil(
        [&] { return ReadRegular(Dir() / "korvalune.pid") == std::to_string(c.Pid()); },
        "the pid file");
  }
  // The control API's port from the log line.
  std::uint16_t WaitPort() {
    std::uint16_t port = 0;
    const std::string prefix = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          const std::string log = ReadRegular(Dir() / "korvalune.log");
          const auto at = log.find(prefix);
          if (at == std::string::npos) return false;
          port = static_cast<std::uint16_t>(std::stoi(log.substr(at + prefix.size())));
          return true;
        },
        "the service address in the log"));
    return port;
  }
  // Ends the child with sig and expects a clean end: status 0 and the pid file gone.
  void ExpectCleanEnd(Child& c, int sig) {
    ASSERT_TRUE(c.Signal(sig));
    auto status = c.Wait();
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_EQ(status->code, 0) << status->String() << "\n" << c.Err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() / "korvalune.pid")));
  }

  test::TempDir home_{"korvalune-hostile"};
};

// --- files where the program's own files go ---

// A FIFO where the log or the standard-error capture goes never holds the start: the program
// says why on standard error and runs, and a signal still ends it cleanly.
TEST_F(HostileHome, AFIFOInPlaceOfTheLogOrTheStderrCaptureDoesNotHoldTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* fifo;
    const char* said;
  };
  const Case cases[] = {
      {"log, embedded", {"start", "--embedded"}, "korvalune.log",
       "日志文件不可用，日志写到标准错误: open "},
      {"stderr capture, status bar", {"start"}, "stderr.log",
       "标准错误捕获文件不可用，标准错误保持不变: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    ASSERT_EQ(::mkfifo((Dir() / c.fifo).c_str(), 0600), 0);
    auto child = Start(c.args);
    ASSERT_TRUE(WaitPidFile(*child)) << child->Err();
    ASSERT_TRUE(test::WaitUntil([&] { return child->Err().find(c.said) != std::string::npos; },
                                "the line that says why"));
    ExpectCleanEnd(*child, SIGTERM);
    EXPECT_EQ(fs::status(Dir() / c.fifo).type(), fs::file_type::fifo);
  }
}

// A pid path that is no regular file fails the start as an unwritable one does.
TEST_F(HostileHome, APidPathThatIsNoRegularFileFailsTheStart) {
  const fs::path pid = Dir() / "korvalune.pid";
  const std::function<void()> make[] = {
      [&] { ASSERT_EQ(::mkfifo(pid.c_str(), 0600), 0); },
      [&] { fs::create_directory(pid); },
  };
  for (const auto& m : make) {
    fs::remove_all(pid);
    m();
    auto child = Start({"start", "--embedded"});
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value()) << "the start did not end";
    EXPECT_EQ(status->code, 1);
    EXPECT_THAT(child->Err(), HasSubstr("写入 PID 文件失败: "));
  }
}

// --- signals ---

// Every termination signal ends the running start with its clean-up and status 0: closing
// the terminal sends SIGHUP, Ctrl+\ SIGQUIT.
TEST_F(HostileHome, EveryTerminationSignalShutsTheRunningStartDownCleanly) {
  const std::pair<int, const char*> cases[] = {
      {SIGHUP, "hangup"}, {SIGQUIT, "quit"}, {SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    fs::remove(Dir() / "korvalune.log");
    auto child = Start({"start", "--embedded"});
    ASSERT_NE(WaitPort(), 0);
    ExpectCleanEnd(*child, sig);
    const std::string log = ReadRegular(Dir() / "korvalune.log");
    EXPECT_THAT(log, HasSubstr(std::string("收到系统信号: ") + name));
    EXPECT_THAT(log, HasSubstr("退出完成"));
  }
}

// A signal before the App exists ends the start at once: status 0, the pid file this process
// wrote removed and the ledger stopped.
TEST_F(HostileHome, ASignalBeforeTheAppExistsEndsTheStartCleanly) {
  std::ofstream(Home() / "hold-ledger").put('\n');
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(Home() / "ledger");
    fs::remove(Home() / "ledger-stopped");
    auto child = Start({"start", "--embedded"}, {}, KORVALUNE_SLOW_START_EXE);
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(Home() / "ledger"); },
                                "the ledger's start"));
    ASSERT_TRUE(WaitPidFile(*child));
    ExpectCleanEnd(*child, sig);
    EXPECT_TRUE(fs::exists(Home() / "ledger-stopped"));
    EXPECT_FALSE(fs::exists(Home() / "constructing")) << "the App was built after the signal";
    EXPECT_THAT(ReadRegular(Dir() / "korvalune.log"), HasSubstr("启动未完成，退出"));
  }
}

// --- address and token ---

// A port that is not 0 to 65535 in decimal digits, an address off the loopback, a port that
// is taken or a token that no request can carry is refused at start with status 1 and a line
// naming the problem (never the token), on standard error and in the log before the quit.
TEST_F(HostileHome, AnAddressOrTokenNoRequestCanUseIsRefusedAtStart) {
  struct Case {
    std::string env;
    const char* said;
  };
  // A port someone else holds.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string taken_addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::vector<Case> cases = {
      {"KORVALUNE_EMBEDDED_ADDR=" + taken_addr, "启动 embedded runtime HTTP 服务失败"},
      {"KORVALUNE_EMBEDDED_ADDR=0.0.0.0:0", "embedded runtime 只允许绑定 loopback 地址: 0.0.0.0:0"},
      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:99999", "端口只允许 0-65535 的十进制数字"},
      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:65536", "端口只允许 0-65535 的十进制数字"},
      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:4294967297", "端口只允许 0-65535 的十进制数字"},
      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:http", "端口只允许 0-65535 的十进制数字"},
      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:+80", "端口只允许 0-65535 的十进制数字"},
      {"KORVALUNE_RUNTIME_TOKEN=" + std::string(10 * 1024, 'k'), "token 过长: 10240 字节"},
      {"KORVALUNE_RUNTIME_TOKEN=secret\nline", "token 只允许可打印 ASCII 字符"},
      {"KORVALUNE_RUNTIME_TOKEN=secret word", "token 只允许可打印 ASCII 字符"},
      {"KORVALUNE_RUNTIME_TOKEN=secret\xc3\xa9", "token 只允许可打印 ASCII 字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.substr(0, 60));
    auto child = Start({"start", "--embedded"}, {c.env});
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value()) << "the start did not end";
    EXPECT_EQ(status->code, 1);
    EXPECT_THAT(child->Err(), HasSubstr(c.said));
    EXPECT_THAT(child->Err(), Not(HasSubstr("secret")));
    EXPECT_FALSE(fs::exists(Dir() / "korvalune.pid"));
    const std::string log = ReadRegular(Dir() / "korvalune.log");
    const auto reported = log.find("启动错误: ");
    ASSERT_NE(reported, std::string::npos) << log;
    const std::string line = log.substr(reported, log.find('\n', reported) - reported);
    EXPECT_THAT(line, HasSubstr(c.said));
    EXPECT_LT(reported, log.find("正在退出")) << log;
    EXPECT_THAT(log, Not(HasSubstr("secret")));
    fs::remove(Dir() / "korvalune.log");
  }
  ::close(taken);
}

// --- connections ---

// Silent connections past the cap do not lock a real client out: the oldest waiting ones make
// room for new ones.
TEST_F(HostileHome, SilentConnectionsDoNotLockTheControlAPIOut) {
  auto child = Start({"start", "--embedded"});
  const std::uint16_t port = WaitPort();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<test::RawConnection>> silent;
  for (int i = 0; i < 2000; ++i) {
    silent.push_back(std::make_unique<test::RawConnection>(port));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  test::RawConnection status(port);
  ASSERT_TRUE(status.Send(test::RawRequest("GET", "/status", {}, {}, true)));
  auto r = status.Read(std::chrono::seconds(10));
  ASSERT_TRUE(r) << "no answer while 2000 silent connections are held";
  EXPECT_EQ(r->status, 200);
  silent.clear();
  ExpectCleanEnd(*child, SIGTERM);
}

// --- the configuration ---

// A valid configuration past the read limit is used as defaults for now and never replaced by
// a read; the first save keeps it aside whole before writing.
TEST_F(HostileHome, AConfigurationThatCannotBeReadIsNeverReplaced) {
  base::Json cfg = {{"stt", {{"apiKey", "sk-keep-me"}, {"endpoint", "https://stt.example"}}},
                    {"padding", std::string(5 << 20, 'p')}};
  const std::string original = cfg.dump(2);
  std::ofstream(Dir() / "config.json", std::ios::binary) << original;

  auto child = Start({"start", "--embedded"});
  const std::uint16_t port = WaitPort();
  ASSERT_NE(port, 0);
  const std::string auth = std::string("X-Korvalune-Runtime-Token: ") + kToken;
  for (const char* route : {"/mouse/config", "/mouse/config/v2"}) {
    auto r = test::RawExchange(port, test::RawRequest("GET", route, {auth}, {}, true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << route << ": " << r->body;
    EXPECT_EQ(ReadRegular(Dir() / "config.json"), original) << "after GET " << route;
  }

  // A save keeps the unreadable file aside first.
  auto got = test::RawExchange(port, test::RawRequest("GET", "/mouse/config/v2", {auth}, {}, true));
  ASSERT_TRUE(got);
  auto snapshot = base::DecodeJSON(got->body);
  ASSERT_TRUE(snapshot.has_value());
  const base::Json& click = (*snapshot)["buttons"][0]["gestures"]["click"];
  base::Json body = {{"schemaVersion", 1},
                     {"contractId", (*snapshot)["contractId"]},
                     {"contractVersion", (*snapshot)["contractVersion"]},
                     {"expectedConfigRevision", (*snapshot)["configRevision"]},
                     {"buttonId", (*snapshot)["buttons"][0]["id"]},
                     {"gesture", "click"},
                     {"actionId", click["currentActionId"]}};
  auto patch = test::RawExchange(
      port, test::RawRequest("PATCH", "/mouse/config/v2", {auth}, body.dump(), true));
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 200) << patch->body;
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("config.json.bad.")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadRegular(kept[0]), original);
  EXPECT_THAT(ReadRegular(Dir() / "config.json"), HasSubstr("mouse_contract_configs"));
  ExpectCleanEnd(*child, SIGTERM);
}

// --- developer commands ---

// Each developer command ends on SIGINT or SIGTERM: run with status 0, the others with
// 128 + the signal's number.
TEST_F(HostileHome, DeveloperCommandsEndOnASignal) {
  test::FakeBridge bridge;
  const std::string agents = R"([{"name":"mavlin","type":"http","endpoint":")" + bridge.Base() +
                             R"(","api_key":")" + bridge.Token() + R"("}])";
  struct Case {
    std::vector<std::string> args;
    const char* ready;  // on standard output once the command waits
    int sig;
    int code;
  };
  const Case cases[] = {
      {{"test", "notify", "-t", "60"}, "", SIGINT, 130},
      {{"test", "notify", "-t", "60"}, "", SIGTERM, 143},
      {{"test", "keys"}, "", SIGINT, 130},
      {{"test", "-i"}, "语音输入> ", SIGTERM, 143},
      {{"run", "--cli"}, "[mavlin] > ", SIGINT, 130},
      {{"setup"}, "选择服务", SIGTERM, 143},
      {{"run"}, "等待鼠标连接", SIGINT, 0},
      {{"run"}, "等待鼠标连接", SIGTERM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " " +
                 std::to_string(c.sig));
    // A speech service still to be chosen, so setup asks for it (the domestic build has its
    // built-in service and never asks).
    if (c.args[0] == "setup" && product::CurrentDistribution() == "domestic") continue;
    std::ofstream(Dir() / "config.json") << R"({"stt": {"provider": "custom"}})";
    auto child = std::make_unique<Child>(
        KORVALUNE_DEV_FIXTURE_EXE, c.args, Env({"KORVALUNE_TEST_AGENTS=" + agents}));
    ASSERT_TRUE(child->ok());
    // Some wait for a prompt; for the others any output shows the command is under way.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          const std::string out = child->Out();
          return !out.empty() && out.find(c.ready) != std::string::npos;
        },
        "the command's output"));
    ASSERT_TRUE(child->Signal(c.sig));
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value()) << "still running after the signal:\n" << child->Out();
    EXPECT_EQ(status->code, c.code) << status->String();
  }
}

// run on a system without Bluetooth says so before it waits for a mouse.
TEST_F(HostileHome, RunSaysThatThisSystemHasNoBluetooth) {
  auto child = Start({"run"});
  ASSERT_TRUE(child->WaitOut("等待鼠标连接", "the hardware mode's banner"));
  EXPECT_TRUE(child->Out().starts_with("此系统不支持蓝牙，仅可连接 2.4G 接收器\n")) << child->Out();
  ASSERT_TRUE(child->Signal(SIGINT));
  ASSERT_TRUE(child->Wait().has_value());
}

// A bad argument prints its error and then the usage.
TEST_F(HostileHome, ABadArgumentPrintsTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bogus"}, std::vector<std::string>{"test", "--no-such-flag"},
        std::vector<std::string>{"--version", "extra"}}) {
    SCOPED_TRACE(args[0]);
    auto child = Start(args);
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_THAT(child->Err(), HasSubstr("Usage:"));
    EXPECT_THAT(child->Err(), HasSubstr("SUBCOMMAND"));
  }
}

}  // namespace
}  // namespace korvalune::cmd
