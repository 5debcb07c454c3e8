/*
 * Exercises locating, launching, reusing and stopping the bundled Mavlin companion, and the text
 * of its diagnostics. The path and environment tests need no process; the rest share a fixture
 * that lays out a temporary tree with a shell script in the companion's place. Hooks point the
 * executable path, the home and the bridge variables at that tree, and a local HTTP server plays
 * the bridge. A launching test writes the script first, then calls the launcher and reads the
 * files the script left behind, the log or the returned error.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "agent/companion_diagnostics.h"
#include "agent/companion_launcher.h"
#include "config/paths.h"
#include "product/build_identity.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvalune::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ReadAll;

// A name ending in ".exe" loses its last four characters, so "a.exe" becomes "a"; other names pass
// unchanged. The expected paths are built from this form.
std::string PayloadName() {
  std::string n(product::build::kBundledPayloadExeName);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

TEST(CompanionExecutable, CandidatesAndChoice) {
  const std::string n = PayloadName();
  const std::string dir(product::build::kBundledPayloadDirName);
  // An executable in an app bundle's Contents/MacOS gives two candidates, the nested app under
  // Resources first. Elsewhere there is just the sibling directory.
  EXPECT_EQ(BundledMavlinExecutableCandidatesFrom("/Applications/X.app/Contents/MacOS/x"),
            (std::vector<std::string>{
                "/Applications/X.app/Contents/Resources/" + n + ".app/Contents/MacOS/" + n,
                "/Applications/X.app/Contents/MacOS/" + dir + "/" + n}));
  EXPECT_EQ(BundledMavlinExecutableCandidatesFrom("/opt/k/bin/korvalune"),
            (std::vector<std::string>{"/opt/k/bin/" + dir + "/" + n}));

  test::TempDir t;
  fs::path exe = t.path() / "X.app/Contents/MacOS/x";
  fs::path in_bundle = t.path() / "X.app/Contents/Resources" / (n + ".app") / "Contents/MacOS" / n;
  fs::path sibling = exe.parent_path() / dir / n;
  // With neither candidate present the error names the last one tried, the sibling.
  auto missing = BundledMavlinExecutableFrom(exe.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + sibling.string() + ": No such file or directory");
  fs::create_directories(in_bundle);  // a directory is not the program
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "x";
  EXPECT_EQ(*BundledMavlinExecutableFrom(exe.string()), sibling.string());
  fs::remove(sibling);
  // Only the directory at the bundle path is left. It still does not count, so the error is the
  // same as with nothing there.
  EXPECT_EQ(BundledMavlinExecutableFrom(exe.string()).error().Message(),
            "stat " + sibling.string() + ": No such file or directory");
  // The remove succeeds because the directory is empty, and the path can then be reused for a
  // regular file. No execute bit is set on it, yet it is accepted.
  fs::remove(in_bundle);
  std::ofstream(in_bundle) << "x";
  EXPECT_EQ(*BundledMavlinExecutableFrom(exe.string()), in_bundle.string());
  EXPECT_EQ(BundledMavlinExecutableFrom("").error().Message(), "Korvalune 可执行文件路径为空");
}

// Managed keys already in the list are overwritten where they stand, so "=0" becomes "=1" in
// second place. Keys not yet there are appended, and an entry without "=" passes through.
TEST(CompanionExecutable, ManagedEnvironment) {
  EXPECT_EQ(
      MavlinManagedEnv({"A=1", "MAVLIN_KORVALUNE_MANAGED=0", "NOEQ", "KORVALUNE_RUNTIME_TOKEN=old"},
                       "127.0.0.1:9", "tok"),
      (std::vector<std::string>{
          "A=1", "MAVLIN_KORVALUNE_MANAGED=1", "NOEQ", "KORVALUNE_RUNTIME_TOKEN=tok",
          "MAVLIN_KORVALUNE_RUNTIME_DISABLED=1", "KORVALUNE_RUNTIME_ADDR=127.0.0.1:9"}));
}

// A bundle next to a fake executable, a home with the bridge file, and a bridge whose health
// answers once the companion has said it is up.
class CompanionLaunchTest : public ::testing::Test {
 protected:
  // The lambdas read t_, mu_ and env_vars_, which are declared before the members that hold those
  // lambdas. Keep that order: it means they are built first and destroyed last.
  CompanionLaunchTest()
      : bridge_([this](const korvalune::test::HttpTestRequest&, korvalune::test::HttpTestReply& r) {
          // Only existence is checked, so a directory named "up" turns health to 200 just as a
          // file does; the diagnostics test relies on this.
          r.Respond(fs::exists(t_.path() / "up") ? 200 : 503, "{}");
        }),
        self_(SelfExecutableHook().Replace([this]() -> base::Result<std::string> {
          return (t_.path() / "bin/korvalune").string();
        })),
        home_(config::UserHomeHook.Replace([this] { return std::optional(t_.path() / "home"); })),
        env_(BridgeEnvHook.Replace([this](std::string_view name) -> std::optional<std::string> {
          // Names missing from env_vars_ read as unset, so bridge variables of the machine running
          // the tests do not show through this hook.
          std::lock_guard lock(mu_);
          auto it = env_vars_.find(std::string(name));
          return it == env_vars_.end() ? std::nullopt : std::optional(it->second);
        })) {
    fs::create_directories(t_.path() / "home/.mavlin");
    // The file carries the test server's own port, which is how the code under test comes to talk
    // to bridge_.
    std::ofstream(t_.path() / "home/.mavlin/mavlin-bridge.json")
        << R"({"addr":"127.0.0.1:)" << bridge_.port() << R"(","token":"tok-secret"})";
    SetCompanionControlAPI("127.0.0.1:7777", "ctl-token");
  }
  // A destructor body runs before the members are destroyed, so companions are stopped while the
  // directory, hooks and server still exist.
  ~CompanionLaunchTest() override { StopAllBundledMavlinCompanions(); }

  // The bundled companion: records its start, then runs body.
  void Companion(const std::string& body) {
    // This is the sibling candidate for the executable path that self_ reports, bin/korvalune.
    fs::path p =
        t_.path() / "bin" / std::string(product::build::kBundledPayloadDirName) / PayloadName();
    fs::create_directories(p.parent_path());
    // Starts are appended, one line each, while the environment file is overwritten and shows the
    // latest start. The stream is a temporary closed at the end of the statement, so the script is
    // complete before it can be run.
    std::ofstream(p) << "#!/bin/sh\necho \"$1\" >> " << (t_.path() / "starts").string()
                     << "\nenv > " << (t_.path() / "env").string() << "\n"
                     << body;
    ::chmod(p.c_str(), 0755);
  }
  // Put this in front of a body to make the bridge healthy; without it health stays at 503.
  std::string Up() const { return "touch " + (t_.path() / "up").string() + "\n"; }
  size_t Starts() const {
    std::string s = ReadAll(t_.path() / "starts");
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  test::TempDir t_;
  korvalune::test::HttpTestServer bridge_;
  base::Hook<base::Result<std::string>()>::Override self_;
  base::Hook<std::optional<fs::path>()>::Override home_;
  std::mutex mu_;
  std::map<std::string, std::string> env_vars_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override env_;
  korvalune::test::LogCapture log_;
};

TEST_F(CompanionLaunchTest, StartsTheCompanionAndWaitsForItsBridge) {
  // With exec the sleep takes over the shell's process, so the pid that was started is the one
  // that sleeps and receives signals.
  Companion(Up() + "exec sleep 100\n");
  auto ep = EnsureBundledMavlinBridge(30s);
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->token, "tok-secret");
  EXPECT_EQ(ReadAll(t_.path() / "starts"), "--korvalune-managed\n");
  std::string env = ReadAll(t_.path() / "env");
  // The newline in each entry pins the end of the value, so "=1" cannot match "=10".
  for (const char* want :
       {"MAVLIN_KORVALUNE_MANAGED=1\n", "MAVLIN_KORVALUNE_RUNTIME_DISABLED=1\n",
        "KORVALUNE_RUNTIME_ADDR=127.0.0.1:7777\n", "KORVALUNE_RUNTIME_TOKEN=ctl-token\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want;
  }
  EXPECT_TRUE(log_.Contains("Mavlin companion 诊断: bundled companion bridge 已就绪: endpoint="));

  // With the bridge up nothing more is started.
  ASSERT_TRUE(EnsureBundledMavlinBridge(30s));
  EXPECT_EQ(Starts(), 1u);
  EXPECT_TRUE(log_.Contains("bridge 已存在，无需拉起 companion"));
}

TEST_F(CompanionLaunchTest, EarlyExitEndsTheWait) {
  // The script never creates "up", so the wait cannot end in success.
  Companion("exit 3\n");
  auto ep = EnsureBundledMavlinBridge(10min);  // the exit, not the limit, ends it
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().Message().starts_with(
      "Mavlin companion 进程提前退出: exit status 3；最后一次 bridge 检查: "))
      << ep.error().Message();
}

TEST_F(CompanionLaunchTest, ASlowCompanionIsReusedNotStartedAgain) {
  Companion("exec sleep 100\n");
  // The limit passes while the script sleeps on. The failed call leaves that process running, and
  // the second call waits for it instead of starting another.
  auto first = EnsureBundledMavlinBridge(1s);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("等待 Mavlin bridge 就绪超时: "))
      << first.error().Message();
  auto second = EnsureBundledMavlinBridge(1s);
  ASSERT_FALSE(second);
  EXPECT_EQ(Starts(), 1u);
  EXPECT_TRUE(log_.Contains("bundled companion 仍在运行，等待其 bridge: pid="));
}

TEST_F(CompanionLaunchTest, ExplicitBridgeIsNeverLaunched) {
  Companion("exec sleep 100\n");
  {
    // With address and token set in the environment, both calls report the bridge as unavailable.
    // The absent "starts" file at the end shows that the script never ran.
    std::lock_guard lock(mu_);
    env_vars_["MAVLIN_BRIDGE_ADDR"] = "127.0.0.1:1";
    env_vars_["MAVLIN_BRIDGE_TOKEN"] = "x";
  }
  auto ep = EnsureBundledMavlinBridge(1s);
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().Message().starts_with("Mavlin bridge 不可用: ")) << ep.error().Message();
  EXPECT_TRUE(OpenBundledMavlinWorkspace().Message().starts_with("Mavlin bridge 不可用: "));
  EXPECT_FALSE(fs::exists(t_.path() / "starts"));
}

TEST_F(CompanionLaunchTest, WorkspaceIsManagedAndStopped) {
  Companion("exec sleep 100\n");
  EXPECT_TRUE(StopBundledMavlinWorkspace());  // nothing managed yet
  // Open returns an error, so false means success here; the two stop calls return true for
  // success.
  ASSERT_FALSE(OpenBundledMavlinWorkspace());
  pid_t pid = ManagedMavlinPIDSnapshot();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(StopBundledMavlinWorkspaceAndWait(30s));
  EXPECT_EQ(ManagedMavlinPIDSnapshot(), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
  // child would still exist.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_TRUE(log_.Contains("已停止 managed workspace 进程: pid="));
  EXPECT_TRUE(log_.Contains("bundled workspace 进程退出: pid="));
}

TEST_F(CompanionLaunchTest, DiagnosticsSnapshot) {
  // Of 150 events the newest 100 are kept, so 0 to 49 are gone and 50 comes first.
  for (int i = 0; i < 150; ++i) RecordMavlinCompanionEvent("event %d", i);
  auto events = MavlinDiagnosticEventsSnapshot();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().text, "event 50");
  EXPECT_EQ(events.back().text, "event 149");

  fs::create_directories(t_.path() / "up");  // the bridge answers
  std::string text = BuildMavlinCompanionDiagnostics("测试");
  EXPECT_TRUE(text.starts_with("=== Mavlin companion 启动诊断快照开始: 测试 ===\ntime="));
  // The 12 characters after the last "[" are the event's time. They are taken from the text
  // itself, so the line's shape is checked without knowing the clock.
  EXPECT_TRUE(text.ends_with("mavlin.launch.recent[" + text.substr(text.rfind("[") + 1, 12) +
                             "] event 149\n=== Mavlin companion 启动诊断快照结束: 测试 ==="));
  EXPECT_NE(text.find(" os=linux arch="), std::string::npos);
  EXPECT_NE(text.find("korvalune.executable=" + (t_.path() / "bin/korvalune").string() + "\n"),
            std::string::npos);
  // Companion() was not called in this test, so there is no bundled program to find.
  EXPECT_NE(text.find("bundled.executable.exists=false error="), std::string::npos);
  EXPECT_NE(text.find("bridge.config.exists=true isDir=false size="), std::string::npos);
  EXPECT_NE(text.find(base::Sprintf("bridge.addr=http://127.0.0.1:%d\nbridge.token.present=true\n"
                                    "bridge.health.reachable=true\n",
                                    bridge_.port())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("mavlin.launch.recent.events=100\n"), std::string::npos);
  // The report says that a token is present but must not contain its value.
  EXPECT_EQ(text.find("tok-secret"), std::string::npos);

  // Without the file there is no address to probe, so the health line is left out altogether.
  fs::remove(t_.path() / "home/.mavlin/mavlin-bridge.json");
  text = BuildMavlinCompanionDiagnostics("x");
  EXPECT_NE(text.find("bridge.config.exists=false error=stat "), std::string::npos);
  EXPECT_NE(text.find("bridge.read.error="), std::string::npos);
  EXPECT_EQ(text.find("bridge.health.reachable"), std::string::npos);
}

}  // namespace
}  // namespace korvalune::agent
