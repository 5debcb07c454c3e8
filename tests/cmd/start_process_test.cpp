// The built program in a temporary HOME: the embedded start, its log and pid file, a second
// instance, SIGTERM, and the control API of the embedded and the managed start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/dbus/desktop_notifications.h"
#include "platform/dbus/testing/private_bus.h"
#include "product/identity.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/terminal_run.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) { return test::ReadAll(p); }

class StartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("korvalune-start-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::unique_ptr<base::Process> Start(std::vector<std::string> args,
                                       base::Stdio err = base::Stdio::kNull,
                                       std::vector<std::string> env = {},
                                       const char* exe = KORVALUNE_EXE) {
    base::ProcessOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    env.insert(env.end(), {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                           "KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0"});
    o.env = std::move(env);
    o.stderr_mode = err;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  // The exit status; none when the process still ran after a minute (it is killed then).
  std::optional<base::ExitStatus> WaitExit(base::Process& proc) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto status = proc.Wait(ctx);
    cancel();
    if (status.has_value()) return *status;
    ::kill(proc.Pid(), SIGKILL);
    static_cast<void>(proc.Wait(base::Context::Background()));
    return std::nullopt;
  }

  fs::path home_;
};

TEST_F(StartProcess, EmbeddedStartRunsUntilSIGTERMAndCleansUp) {
  const fs::path dir = home_ / ".korvalune";
  auto first = Start({"start", "--embedded"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Read(dir / "korvalune.log").find("embedded 模式已启用") != std::string::npos; },
      "the embedded start's log line"));

  const std::string log = Read(dir / "korvalune.log");
  const std::string first_line = log.substr(0, log.find('\n'));
  const std::string banner = "=== korvalune " + std::string(product::Version()) +
                             " product=" + product::CurrentProduct() +
                             " distribution=" + product::CurrentDistribution() + " started ===";
  // "2006/01/02 15:04:05 " and the banner.
  EXPECT_EQ(first_line.size(), 20 + banner.size()) << first_line;
  EXPECT_TRUE(first_line.ends_with(banner)) << first_line;
  EXPECT_EQ(Read(dir / "korvalune.pid"), std::to_string(first->Pid()));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second start while the first runs: exit 1 with the single-instance text, file kept.
  auto second = Start({"start", "--embedded"}, base::Stdio::kPipe);
  ASSERT_TRUE(second);
  auto second_status = WaitExit(*second);
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(second_status->code, 1);
  EXPECT_EQ(Read(dir / "korvalune.pid"), std::to_string(first->Pid()));

  ASSERT_EQ(::kill(first->Pid(), SIGTERM), 0);
  auto status = WaitExit(*first);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_FALSE(fs::exists(dir / "korvalune.pid"));
  const std::string end = Read(dir / "korvalune.log");
  EXPECT_NE(end.find("收到系统信号: terminated"), std::string::npos);
  EXPECT_NE(end.find("退出完成"), std::string::npos);
  EXPECT_NE(end.find("检测到已有实例在运行，退出"), std::string::npos);
  EXPECT_NE(end.find("启动错误: 已有实例在运行"), std::string::npos);
}

// A second status-bar start tells the user through the desktop's notification service (no
// dialog program here) and ends: the notification is sent before the process is gone, every
// time.
TEST_F(StartProcess, SecondStartsNotificationReachesTheDesktopEveryTime) {
  auto bus = platform::PrivateBus::Start();
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  const fs::path calls = home_ / "notify-calls.log";
  base::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3",    "-m", "dbusmock",    "--template",
               "notification_daemon", "-l", calls.string()};
  opts.env = base::CurrentEnv();
  opts.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address());
  auto mock = base::Process::Start(std::move(opts));
  ASSERT_TRUE(mock.has_value()) << mock.error().Message();
  auto notifier = platform::DesktopNotifier::Open((*bus)->Address());
  ASSERT_TRUE(notifier.has_value());
  ASSERT_TRUE(
      test::WaitUntil([&] { return (*notifier)->Available(std::chrono::milliseconds(500)); },
                      "the notification daemon"));

  // The first instance: the pid file's lock held by this test.
  const fs::path dir = home_ / ".korvalune";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "korvalune.pid") << ::getpid();
  const int lock = ::open((dir / "korvalune.pid").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto notified = [&] {
    const std::string log = Read(calls);
    int n = 0;
    for (auto at = log.find(" Notify "); at != std::string::npos; at = log.find(" Notify ", at + 1))
      ++n;
    return n;
  };
  constexpr int kStarts = 30;
  for (int i = 0; i < kStarts; ++i) {
    auto second =
        Start({"start"}, base::Stdio::kNull, {"DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address()});
    ASSERT_TRUE(second);
    auto status = WaitExit(*second);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
  }
  // Each process waited for its notification's answer; the mock's log may lag a little.
  test::WaitUntil([&] { return notified() >= kStarts; }, "the notifications in the mock's log");
  EXPECT_EQ(notified(), kStarts) << Read(calls);
  ::close(lock);
}

// The descriptors of a process whose link names `target` ("/dev/pts/3", "pipe:[1234]"), each
// with the flags from its fdinfo.
std::vector<std::pair<int, long>> DescriptorsTo(pid_t pid, const std::string& target) {
  std::vector<std::pair<int, long>> found;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec).string() != target) continue;
    const std::string info = Read(proc / "fdinfo" / e.path().filename());
    const auto at = info.find("flags:");
    found.emplace_back(std::stoi(e.path().filename().string()),
                       at == std::string::npos ? -1 : std::stol(info.substr(at + 6), nullptr, 8));
  }
  return found;
}

// A second start from a terminal says why it ends there, in the status-bar start and in the
// start without a command alike; the log and the captured standard error keep their lines. With
// a pipe as standard error the pipe gets nothing, as ever.
TEST_F(StartProcess, SecondStartFromATerminalSaysWhyThere) {
  // The first instance: the pid file's lock held by this test.
  const fs::path dir = home_ / ".korvalune";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "korvalune.pid") << ::getpid();
  const int lock = ::open((dir / "korvalune.pid").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no command" : "start");
    fs::remove(dir / "stderr.log");
    std::vector<std::string> argv = {KORVALUNE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = test::TerminalRun::Start(argv, env);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_EQ(run->Output(), "已有实例在运行\n");
    const std::string captured = Read(dir / "stderr.log");
    EXPECT_NE(captured.find("=== korvalune stderr pid="), std::string::npos) << captured;
    EXPECT_NE(captured.find("启动错误:\n"), std::string::npos) << captured;
    EXPECT_TRUE(captured.ends_with("\n已有实例在运行\n")) << captured;

    auto piped = Start(args, base::Stdio::kPipe);
    ASSERT_TRUE(piped);
    std::string through_pipe;
    char buf[4096];
    base::UniqueFd err = piped->TakeStderr();
    for (ssize_t n; (n = ::read(err.Get(), buf, sizeof buf)) > 0;) through_pipe.append(buf, n);
    auto status = WaitExit(*piped);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(through_pipe, "");
  }
  EXPECT_EQ(Read(dir / "korvalune.pid"), std::to_string(::getpid()));
  ::close(lock);
}

// A running start keeps the terminal it was started from, close-on-exec so no program it
// starts inherits it, and keeps nothing of a standard error that is a pipe: whoever reads that
// pipe sees its end as soon as the capture took over.
TEST_F(StartProcess, ARunningStartKeepsOnlyATerminalAndNeverPassesItOn) {
  const fs::path dir = home_ / ".korvalune";
  auto started = [&] {
    return test::WaitUntil(
        [&] { return Read(dir / "korvalune.log").find("启动系统托盘...") != std::string::npos; },
        "the tray's start in the log");
  };
  {
    auto run = test::TerminalRun::Start({KORVALUNE_EXE, "start"},
                                        {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(run);
    ASSERT_TRUE(started());
    const auto kept = DescriptorsTo(run->Pid(), run->Name());
    ASSERT_EQ(kept.size(), 1u) << run->Name();
    EXPECT_GT(kept[0].first, 2);
    EXPECT_NE(kept[0].second & O_CLOEXEC, 0) << std::oct << kept[0].second;
    ASSERT_EQ(::kill(run->Pid(), SIGTERM), 0);
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_EQ(run->Output(), "");  // a start that goes well says nothing there
  }
  fs::remove(dir / "korvalune.log");
  {
    auto proc = Start({"start"}, base::Stdio::kPipe);
    ASSERT_TRUE(proc);
    base::UniqueFd err = proc->TakeStderr();
    struct stat st {};
    ASSERT_EQ(::fstat(err.Get(), &st), 0);
    ASSERT_TRUE(started());
    const bool kept =
        !DescriptorsTo(proc->Pid(), "pipe:[" + std::to_string(st.st_ino) + "]").empty();
    EXPECT_FALSE(kept);
    char c;
    if (!kept) {
      EXPECT_EQ(::read(err.Get(), &c, 1), 0);  // the pipe's end while the program runs
    }
    ASSERT_EQ(::kill(proc->Pid(), SIGTERM), 0);
    auto status = WaitExit(*proc);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << status->String();
  }
}

// With a session bus the status item keeps its picture in a private folder of the runtime
// directory; the folder goes when the process ends.
TEST_F(StartProcess, TheStatusItemsPictureFolderGoesWithTheProcess) {
  auto bus = platform::PrivateBus::Start();
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  const fs::path run = home_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  auto tray_folders = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(run))
      n += e.path().filename().string().starts_with("korvalune-tray-");
    return n;
  };
  auto proc =
      Start({"start"}, base::Stdio::kNull,
            {"DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(), "XDG_RUNTIME_DIR=" + run.string()});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(
      test::WaitUntil([&] { return tray_folders() == 1; }, "the status item's picture folder"));
  ASSERT_EQ(::kill(proc->Pid(), SIGTERM), 0);
  auto status = WaitExit(*proc);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_EQ(tray_folders(), 0);
}

// The status-bar start: the tray's main loop runs until SIGTERM, which shuts the App down and
// ends the process through the host's ending with status 0 and the pid file removed.
TEST_F(StartProcess, StatusBarStartEndsOnSIGTERM) {
  const fs::path dir = home_ / ".korvalune";
  auto proc = Start({"start"});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Read(dir / "korvalune.log").find("启动系统托盘...") != std::string::npos; },
      "the tray's start in the log"));
  EXPECT_EQ(Read(dir / "korvalune.pid"), std::to_string(proc->Pid()));
  ASSERT_EQ(::kill(proc->Pid(), SIGTERM), 0);
  auto status = WaitExit(*proc);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM: " << Read(dir / "korvalune.log");
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_FALSE(fs::exists(dir / "korvalune.pid"));
  const std::string log = Read(dir / "korvalune.log");
  const auto signal_at = log.find("收到系统信号: terminated");
  EXPECT_NE(signal_at, std::string::npos) << log;
  EXPECT_LT(signal_at, log.find("退出完成")) << log;
  // Standard error of a status-bar start goes to the capture file.
  EXPECT_NE(Read(dir / "stderr.log").find("=== korvalune stderr pid="), std::string::npos);
}

// SIGTERM while the App is still being built is kept until the start sequence can take it:
// the process finishes its construction, shuts down and exits 0 with its pid file removed,
// in the embedded start and in the status-bar start alike.
TEST_F(StartProcess, SignalDuringConstructionStillShutsDownCleanly) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start", "--embedded"}, std::vector<std::string>{"start"}}) {
    SCOPED_TRACE(args.back());
    const fs::path dir = home_ / ".korvalune";
    fs::remove(home_ / "constructing");
    fs::remove(home_ / "go");
    fs::remove(dir / "korvalune.log");
    auto proc = Start(args, base::Stdio::kNull, {}, KORVALUNE_SLOW_START_EXE);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(home_ / "constructing"); },
                                "the program's construction"));
    EXPECT_TRUE(fs::exists(dir / "korvalune.pid"));
    ASSERT_EQ(::kill(proc->Pid(), SIGTERM), 0);
    std::ofstream(home_ / "go").put('\n');

    auto status = WaitExit(*proc);
    ASSERT_TRUE(status.has_value())
        << "still running after SIGTERM: " << Read(dir / "korvalune.log");
    EXPECT_EQ(status->code, 0) << status->String();
    EXPECT_FALSE(fs::exists(dir / "korvalune.pid"));
    const std::string log = Read(dir / "korvalune.log");
    EXPECT_NE(log.find("收到系统信号: terminated"), std::string::npos) << log;
    EXPECT_NE(log.find("退出完成"), std::string::npos) << log;
  }
}

// An agent whose Close never returns holds neither the shutdown nor the exit: the clean-up
// gives up after its limit and the process still ends with status 0 and its pid file removed.
TEST_F(StartProcess, AnAgentThatNeverClosesDoesNotKeepTheProcessAlive) {
  const fs::path dir = home_ / ".korvalune";
  std::ofstream(home_ / "hang-close").put('\n');
  std::ofstream(home_ / "go").put('\n');
  auto proc = Start({"start", "--embedded"}, base::Stdio::kNull, {}, KORVALUNE_SLOW_START_EXE);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Read(dir / "korvalune.log").find("embedded runtime HTTP 服务已启动") !=
               std::string::npos;
      },
      "the HTTP service's start in the log"));
  ASSERT_NE(Read(dir / "korvalune.log").find("注册智能体: closer"), std::string::npos);
  ASSERT_EQ(::kill(proc->Pid(), SIGTERM), 0);

  auto status = WaitExit(*proc);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM: " << Read(dir / "korvalune.log");
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_FALSE(fs::exists(dir / "korvalune.pid"));
  EXPECT_NE(Read(dir / "korvalune.log").find("清理超时，强制退出"), std::string::npos)
      << Read(dir / "korvalune.log");
}

// Every file under dir, read whole.
std::string ReadAll(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += Read(e.path());
  }
  return all;
}

struct ControlCase {
  const char* name;
  std::vector<std::string> args;
  const char* started;  // the log line's prefix before the address
  const char* quit_line;
};

class ControlProcess : public StartProcess, public ::testing::WithParamInterface<ControlCase> {};

// The control API of the running program: status without a token, a route without a handler,
// the token's refusal, quit with its exact answer, a clean exit, and the token nowhere in the
// log, the captured standard error, the files or the answers.
TEST_P(ControlProcess, ServesTheControlAPIUntilQuitAndNeverShowsTheToken) {
  const ControlCase& c = GetParam();
  if (std::string(c.name) == "managed" && product::CurrentProduct() != product::kEditionManaged) {
    GTEST_SKIP() << "the managed control API belongs to the managed edition";
  }
  const std::string token = "wire-test-token-Zq8Xv2Lm7Np4Rt6Yw1Bc9Df3";
  const fs::path dir = home_ / ".korvalune";
  auto proc =
      Start(c.args, base::Stdio::kPipe,
            {"KORVALUNE_RUNTIME_TOKEN=" + token, R"(KORVALUNE_PRIVACY={"accessibility": false})"});
  ASSERT_TRUE(proc);
  std::string stderr_text;
  std::jthread drain([fd = proc->TakeStderr(), &stderr_text]() mutable {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0;) stderr_text.append(buf, n);
  });
  // A failed assertion ends the child first, so the drain ends too.
  struct KillOnFailure {
    base::Process& proc;
    bool waited = false;
    ~KillOnFailure() {
      if (!waited) {
        ::kill(proc.Pid(), SIGKILL);
        static_cast<void>(proc.Wait(base::Context::Background()));
      }
    }
  } guard{*proc};

  std::uint16_t port = 0;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const std::string log = Read(dir / "korvalune.log");
        const std::string prefix = std::string(c.started) + "127.0.0.1:";
        const auto at = log.find(prefix);
        if (at == std::string::npos) return false;
        port = static_cast<std::uint16_t>(std::stoi(log.substr(at + prefix.size())));
        return true;
      },
      "the service address in the log"));
  ASSERT_NE(port, 0);
  std::string answers;
  const std::string auth = "X-Korvalune-Runtime-Token: " + token;
  auto exchange = [&](std::string_view method, std::string_view path,
                      std::vector<std::string> headers, std::string_view body = {}) {
    auto r = test::RawExchange(port, test::RawRequest(method, path, headers, body, true));
    if (r) answers += r->body;
    return r;
  };
  auto status = exchange("GET", "/status", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->Header("Content-Type"), "application/json");
  auto json = base::DecodeJSON(status->body);
  ASSERT_TRUE(json.has_value()) << status->body;
  EXPECT_EQ((*json)["running"], true);
  EXPECT_EQ((*json)["version"], std::string(product::Version()));
  // The permission checks come from the platform's privacy states.
  const base::Json& states = (*json)["details"]["permissionStates"];
  EXPECT_EQ(states["accessibility"]["granted"], false) << status->body;
  EXPECT_EQ(states["microphone"]["granted"], true) << status->body;

  // No mouse: no cloud device id.
  auto identity = exchange("GET", "/device/identity", {auth});
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->status, 200);
  EXPECT_EQ(identity->body, "{}\n");

  // No mouse: the Bluetooth contract. One gesture changed to another allowed action, saved
  // with the revision raised; the same expected revision again is a conflict.
  auto contract = exchange("GET", "/mouse/config/v2", {auth});
  ASSERT_TRUE(contract);
  ASSERT_EQ(contract->status, 200) << contract->body;
  auto snapshot = base::DecodeJSON(contract->body);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["contractId"], "command_ble_0601_three_key");
  const base::Json& click = (*snapshot)["buttons"][0]["gestures"]["click"];
  std::string action;
  for (const auto& a : click["allowedActionIds"]) {
    if (a != click["currentActionId"]) action = a.get<std::string>();
  }
  ASSERT_FALSE(action.empty()) << contract->body;
  base::Json body = {{"schemaVersion", 1},
                     {"contractId", (*snapshot)["contractId"]},
                     {"contractVersion", (*snapshot)["contractVersion"]},
                     {"expectedConfigRevision", (*snapshot)["configRevision"]},
                     {"buttonId", (*snapshot)["buttons"][0]["id"]},
                     {"gesture", "click"},
                     {"actionId", action}};
  const std::vector<std::string> json_headers = {auth, "Content-Type: application/json"};
  auto patch = exchange("PATCH", "/mouse/config/v2", json_headers, body.dump());
  ASSERT_TRUE(patch);
  ASSERT_EQ(patch->status, 200) << patch->body;
  auto patched = base::DecodeJSON(patch->body);
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ((*patched)["configRevision"], (*snapshot)["configRevision"].get<int>() + 1);
  EXPECT_EQ((*patched)["buttons"][0]["gestures"]["click"]["currentActionId"], action);
  EXPECT_NE(Read(dir / "config.json").find(action), std::string::npos);
  auto stale = exchange("PATCH", "/mouse/config/v2", json_headers, body.dump());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409) << stale->body;

  // The first version reads the same live settings; a refused update changes nothing.
  auto v1 = exchange("GET", "/mouse/config", {auth});
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->status, 200) << v1->body;
  const std::string saved = Read(dir / "config.json");
  auto refused_update = exchange("PUT", "/mouse/config", json_headers,
                                 R"({"sideButtons":[{"id":"no-such-key","action":"x"}]})");
  ASSERT_TRUE(refused_update);
  EXPECT_EQ(refused_update->status, 400) << refused_update->body;
  EXPECT_EQ(Read(dir / "config.json"), saved);

  // The diagnostics export writes a feedback file and names it.
  auto exported = exchange("POST", "/mouse/diagnostics/export", {auth});
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
  auto export_json = base::DecodeJSON(exported->body);
  ASSERT_TRUE(export_json.has_value());
  EXPECT_EQ((*export_json)["ok"], true) << exported->body;
  EXPECT_TRUE(fs::exists((*export_json)["filePath"].get<std::string>())) << exported->body;

  auto refused = exchange("POST", "/runtime/quit", {"X-Korvalune-Runtime-Token: " + token + "x"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  auto quit = exchange("POST", "/runtime/quit", {auth});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 202);
  EXPECT_EQ(quit->body, "{\"accepted\":true}\n");

  auto exit = proc->Wait(base::Context::Background());
  guard.waited = true;
  drain.join();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << exit->String();
  EXPECT_FALSE(fs::exists(dir / "korvalune.pid"));
  const std::string log = Read(dir / "korvalune.log");
  EXPECT_NE(log.find(c.quit_line), std::string::npos) << log;
  EXPECT_NE(log.find("退出完成"), std::string::npos) << log;

  EXPECT_EQ(ReadAll(home_).find(token), std::string::npos);
  EXPECT_EQ(stderr_text.find(token), std::string::npos);
  EXPECT_EQ(answers.find(token), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ControlProcess,
    ::testing::Values(ControlCase{"embedded",
                                  {"start", "--embedded"},
                                  "embedded runtime HTTP 服务已启动: ",
                                  "收到 embedded runtime 退出请求"},
                      ControlCase{"managed",
                                  {"start"},
                                  "Mavlin 控制 API 已启动: ",
                                  "收到 Mavlin 受控退出请求（quit/relaunch），准备退出当前 Host"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalune::cmd
