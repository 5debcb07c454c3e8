// The companion relaunch: the script text, the bundle of an executable, the choice of target,
// and a real detached script that waits for its processes and opens a target whose name tries
// to run commands, through a recording opener in a temporary folder.
#include "cmd/relaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "support/raw_http_client.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;

// Each nonzero pid adds one wait loop, the process itself first and then the companion. A pid of 0
// adds none, and a companion equal to the process is not waited for twice: {4242, 4242} gives the
// same text as {4242, 0}. In the target, double quotes, backslashes, dollar signs and backquotes
// get a backslash, because the shell still interprets those four inside double quotes.
TEST(RelaunchScript, Texts) {
  struct Case {
    pid_t self, companion;
    std::string target;
    std::string want;
  };
  // Signal 0 delivers nothing and only asks whether the pid exists, so the loop ends at the first
  // failing probe, whose error text goes to /dev/null.
  const std::string loop42 = "while kill -0 4242 2>/dev/null; do sleep 0.2; done; ";
  const Case cases[] = {
      {4242, 4243, "/Applications/Mavlin.app",
       "while kill -0 4242 2>/dev/null; do sleep 0.2; done; while kill -0 4243 2>/dev/null; do "
       "sleep 0.2; done; /usr/bin/open \"/Applications/Mavlin.app\""},
      {4242, 0, "/A.app", loop42 + "/usr/bin/open \"/A.app\""},
      {4242, 4242, "/A.app", loop42 + "/usr/bin/open \"/A.app\""},
      {0, 0, "/A.app", "/usr/bin/open \"/A.app\""},
      {0, 7, "/A.app", "while kill -0 7 2>/dev/null; do sleep 0.2; done; /usr/bin/open \"/A.app\""},
      {0, 0, R"(/x/"q"\b.app)", R"(/usr/bin/open "/x/\"q\"\\b.app")"},
      {0, 0, "/x/$(touch y)`id`${HOME}.app", R"(/usr/bin/open "/x/\$(touch y)\`id\`\${HOME}.app")"},
      {0, 0, "/Users/é 程序/M.app", "/usr/bin/open \"/Users/é 程序/M.app\""},
      // Invisible characters are valid path characters: written as they are, not escaped.
      {0, 0, "/a\u00a0b\u2028c\u200bd\ufeff.app",
       "/usr/bin/open \"/a\u00a0b\u2028c\u200bd\ufeff.app\""},
  };
  for (const Case& c : cases) {
    auto got = RelaunchScript(c.self, c.companion, c.target);
    ASSERT_TRUE(got.has_value()) << c.target;
    EXPECT_EQ(*got, c.want);
  }
  // The optional fourth argument replaces the opener and is written without quotes; only the
  // target is quoted.
  EXPECT_EQ(*RelaunchScript(0, 0, "/A.app", "/opt/fake/open"), "/opt/fake/open \"/A.app\"");
}

// Refusal covers control characters (newline, tab, DEL, and U+0085 as the bytes C2 85) and broken
// UTF-8: a lone FF, and E4 B8, which lacks the third byte of its sequence. In these literals the
// dot also ends the hex escape; a hex digit straight after it would be read as part of the byte.
TEST(RelaunchScript, RefusesTargetsTheShellCannotTakeLiterally) {
  for (std::string target :
       {std::string("/x\n/A.app"), std::string("/x\t.app"), std::string("/x\x7f.app"),
        std::string("/x\xc2\x85.app"), std::string("/x\xff.app"), std::string("/x\xe4\xb8.app")}) {
    auto got = RelaunchScript(1, 2, target);
    ASSERT_FALSE(got.has_value()) << target;
    EXPECT_TRUE(got.error().Message().starts_with("重启目标路径含有控制字符或无效 UTF-8: "))
        << got.error().Message();
  }
}

// The tail must be Contents/MacOS/<name> in exactly that case, directly under a folder ending in
// .app; otherwise the result is empty. The path is normalized first, so
// /a/Bar/../Foo.app/Contents/MacOS/x gives /a/Foo.app, and a relative path stays relative. The
// test creates none of these paths.
TEST(RelaunchBundle, RootFromExecutable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/x/Apps/Mavlin.app/Contents/MacOS/korvalune-m", "/Users/x/Apps/Mavlin.app"},
      {"/usr/local/bin/korvalune-m", ""},
      {"/a/Foo.app/contents/MacOS/x", ""},
      {"/a/Foo.app/Contents/macos/x", ""},
      {"/a/Foo.APP/Contents/MacOS/x", ""},
      {"/a//Foo.app/./Contents//MacOS/x", "/a/Foo.app"},
      {"/a/Bar/../Foo.app/Contents/MacOS/x", "/a/Foo.app"},
      {"Foo.app/Contents/MacOS/x", "Foo.app"},
      {"/Contents/MacOS/x", ""},
      {"", ""},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(AppBundleRootFromExecutable(exe), want) << exe;
}

class Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time apart; the removal below clears what
    // an earlier run with the same pid may have left.
    dir_ = fs::temp_directory_path() / ("korvalune-relaunch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    opener_ = (dir_ / "open").string();
    // The fake opener writes its arguments to a .tmp file and renames it to .done, so whoever sees
    // .done can read the complete text. The unnamed stream closes at the end of this statement,
    // before the script can be run.
    std::ofstream(opener_)
        << "#!/bin/sh\nprintf '%s' \"$*\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.done\"\n";
    fs::permissions(opener_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The only candidate does not exist, so by default the choice falls to the bundle of the given
  // executable path.
  RelaunchSettings Settings(pid_t self, pid_t companion, std::string exe) {
    RelaunchSettings s;
    s.opener = opener_;
    s.candidates = {(dir_ / "missing.app").string()};
    s.executable_path = [exe] { return base::Result<std::string>(exe); };
    s.self_pid = [self] { return self; };
    s.companion_pid = [companion] { return companion; };
    return s;
  }
  // Returns an empty string if the opener never finishes. The .done file stays in place, so a test
  // that runs the opener again has to remove it first.
  std::string Opened() {
    const fs::path done = opener_ + ".done";
    if (!test::WaitUntil([&] { return fs::exists(done); }, "the opener")) return "";
    std::ifstream in(done);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A real process for the script's loops to probe; the 60 seconds bound its life if a test ends
  // early.
  static std::unique_ptr<base::Process> Sleeper() {
    base::ProcessOptions o;
    o.argv = {"/bin/sleep", "60"};
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  fs::path dir_;
  std::string opener_;
};

TEST_F(Relaunch, RefusedWithoutABundle) {
  base::Error err = ScheduleCompanionRelaunch(Settings(0, 0, "/usr/local/bin/korvalune-m"));
  EXPECT_EQ(err.Message(), "未找到可重启的 Mavlin.app");

  // A failed executable lookup is reported with its cause after the prefix, not as a missing
  // bundle.
  RelaunchSettings s = Settings(0, 0, "");
  s.executable_path = [] {
    return base::Result<std::string>(std::unexpected(base::Error("gone")));
  };
  EXPECT_EQ(ScheduleCompanionRelaunch(s).Message(), "定位当前 Mavlin 失败: gone");
  EXPECT_FALSE(fs::exists(opener_ + ".done"));
}

// The bundle folder is never created: unlike a candidate, the executable's own bundle is accepted
// from its path alone. With both pids 0 the script opens it without waiting.
TEST_F(Relaunch, OpensTheBundleOfTheExecutable) {
  const fs::path bundle = dir_ / "Apps" / "Mavlin.app";
  ASSERT_FALSE(ScheduleCompanionRelaunch(
      Settings(0, 0, (bundle / "Contents" / "MacOS" / "korvalune-m").string())));
  EXPECT_EQ(Opened(), bundle.string());
}

// The candidate wins over the executable's own bundle. Its name tries command substitution,
// backquotes, a variable and quotes: the opener gets the name as it is and nothing runs. The
// script opens only once the process and the companion stand-ins have both ended.
TEST_F(Relaunch, WaitsForBothProcessesAndOpensAHostileNameLiterally) {
  const std::string d = dir_.string();
  // The slashes inside the touch arguments split this name into nested folders, hence the
  // recursive creation below. Had the shell expanded it, pwned1 and pwned2 would appear directly
  // in the temporary folder.
  const fs::path target =
      d + "/M $(touch " + d + "/pwned1) `touch " + d + "/pwned2` ${HOME} \"q\" 'a' \\.app";
  fs::create_directories(target);
  auto self = Sleeper();
  auto companion = Sleeper();
  RelaunchSettings s =
      Settings(self->Pid(), companion->Pid(), d + "/Other.app/Contents/MacOS/korvalune-m");
  // The missing first candidate is skipped and the existing second one chosen.
  s.candidates = {(dir_ / "missing.app").string(), target.string()};
  ASSERT_FALSE(ScheduleCompanionRelaunch(s));

  // Reaping matters: a dead child that has not been waited for still answers signal 0, so the loop
  // would go on.
  companion->Kill();  // kills and reaps
  EXPECT_FALSE(fs::exists(opener_ + ".done")) << "opened while the process still ran";
  self->Kill();
  EXPECT_EQ(Opened(), target.string());
  // The shell expands arguments before it starts the opener, so by now a substitution would
  // already have left its file.
  EXPECT_FALSE(fs::exists(dir_ / "pwned1"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

// The shell hands the opener every valid path exactly as it is, invisible characters included.
TEST_F(Relaunch, TheShellPassesEveryValidPathAsItIs) {
  // The last case holds a literal backslash followed by u00a0, not the no-break space itself.
  const std::string cases[] = {
      "/Apps/M\u00a0N.app",          // no-break space
      "/Apps/M\u2028N.app",          // line separator
      "/Apps/M\u200bN.app",          // zero-width space
      "/Apps/\ufeffM.app",           // byte-order mark
      "/Apps/é 程序 \U0001F600.app",  // outside the basic plane
      "/Apps/\\u00a0 $x `y` \"z\" \\.app",
  };
  for (const std::string& target : cases) {
    SCOPED_TRACE(target);
    // Without this, Opened would return at once with the previous case's target.
    fs::remove(opener_ + ".done");
    auto script = RelaunchScript(0, 0, target, opener_);
    ASSERT_TRUE(script.has_value()) << script.error().Message();
    base::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", *script};
    auto run = base::Run(base::Context::Background(), o);
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    EXPECT_TRUE(run->status.Success()) << run->err;
    EXPECT_EQ(Opened(), target);
  }
}

// The whole way: the embedded runtime answers the relaunch request, quits, and the script it
// left behind opens the bundle once the process has ended (and been reaped).
TEST_F(Relaunch, EmbeddedRuntimeRelaunchesAfterItsExit) {
  const fs::path home = dir_ / "home";
  const fs::path bundle = dir_ / "Mavlin.app";
  fs::create_directories(bundle);
  const std::string token = "relaunch-test-token";
  base::ProcessOptions o;
  o.argv = {KORVALUNE_DEV_FIXTURE_EXE, "start", "--embedded"};
  // Port 0 lets the system pick a free port, which the test then reads from the log under the
  // temporary HOME.
  o.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0",
           "KORVALUNE_RUNTIME_TOKEN=" + token, "KORVALUNE_TEST_RELAUNCH_DIR=" + dir_.string()};
  auto proc = base::Process::Start(std::move(o));
  ASSERT_TRUE(proc.has_value());
  std::uint16_t port = 0;
  const std::string prefix = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // Until the log exists the stream reads as empty, the prefix is not found and the wait
        // goes on. The number conversion stops at the first character after the port's digits.
        std::ifstream in(home / ".korvalune" / "korvalune.log");
        std::stringstream s;
        s << in.rdbuf();
        const std::string log = s.str();
        const auto at = log.find(prefix);
        if (at == std::string::npos) return false;
        port = static_cast<std::uint16_t>(std::stoi(log.substr(at + prefix.size())));
        return true;
      },
      "the control API"));
  auto r =
      test::RawExchange(port, test::RawRequest("POST", "/runtime/relaunch",
                                               {"X-Korvalune-Runtime-Token: " + token}, {}, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "{\"accepted\":true}\n");

  // This wait also reaps the runtime, without which the script's probe would keep succeeding and
  // the bundle would not be opened.
  auto status = (*proc)->Wait(base::Context::Background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_EQ(Opened(), bundle.string());
}

}  // namespace
}  // namespace korvalune::cmd
