// The pieces of the developer commands that need no process: the new-conversation keywords,
// the service presets, the plain-http check, the card results and the conversation file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "cmd/dev_common.h"
#include "cmd/dev_setup.h"
#include "cmd/dev_test.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;

// Matching ignores case and word borders: "renew tasks" holds "new task" from its third letter, so
// cutting it leaves "re" + "s". One keyword is cut and the outer spaces go, but inner ones stay
// ("Please  now"). Text without a keyword comes back untouched, spaces included.
TEST(NewSessionKeywords, TriggerAndStrip) {
  struct Case {
    std::string text;
    bool trigger;
    std::string stripped;
  };
  const Case cases[] = {
      {"新任务", true, ""},
      {"新任务 帮我重构代码", true, "帮我重构代码"},
      {"Please NEW TASK now", true, "Please  now"},
      {"start over new task", true, "start over"},  // "new task" comes first in the list
      {"  New Session  ", true, ""},
      {"renew tasks", true, "res"},
      {"hello", false, "hello"},
      {"  spaced  ", false, "  spaced  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewSessionTrigger(c.text), c.trigger) << c.text;
    EXPECT_EQ(StripNewSessionKeyword(c.text), c.stripped) << c.text;
  }
}

// " Domestic " still selects the two-entry list, so the distribution is trimmed and lower-cased
// before it is compared. The size assertions stop the test before an index could run past the
// list.
TEST(SetupPresets, ByDistribution) {
  const auto global = BuildSTTPresets("global", "en-US");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].provider, "custom");
  EXPECT_EQ(global[0].name, "Custom service");
  EXPECT_EQ(global[0].endpoint, "");

  const auto domestic = BuildSTTPresets(" Domestic ", "zh-CN");
  ASSERT_EQ(domestic.size(), 2u);
  EXPECT_EQ(domestic[0].provider, "lumenvale-cloud");
  EXPECT_EQ(domestic[0].name, "内置语音转写");
  EXPECT_FALSE(domestic[0].endpoint.empty());
  EXPECT_EQ(domestic[1].name, "自定义服务");
}

// An empty list gives an empty name, and an agent the menu does not know is still picked when it
// stands alone. With both present "mavlin" wins from second place, so the order of discovery does
// not decide.
TEST(SetupPresets, DefaultAgentFollowsTheMenuOrder) {
  EXPECT_EQ(PickDefaultAgent({}, "global"), "");
  EXPECT_EQ(PickDefaultAgent({{"zz", "cli", "/zz", "", ""}}, "global"), "zz");
  EXPECT_EQ(PickDefaultAgent({{"zz", "cli", "/zz", "", ""}, {"mavlin", "http", "", "e", "k"}},
                             "domestic"),
            "mavlin");
}

// The access key typed on a terminal is not echoed; the terminal is restored afterwards.
TEST(SetupPresets, AccessKeyReadWithoutEcho) {
  // A pseudo-terminal stands in for the user's terminal: the test types on the master and the code
  // reads the slave. The slave can be opened once grantpt and unlockpt have run; O_NOCTTY keeps it
  // from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* in = std::fopen(::ptsname(master), "r+");
  ASSERT_NE(in, nullptr);
  const int slave = ::fileno(in);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ASSERT_TRUE(t.c_lflag & ECHO);

  // The read blocks until a line arrives, so it runs on its own thread. The terminal echoes input
  // as it arrives, so the key may be typed once ECHO is seen off; sent earlier, it would show up
  // in the output checked below.
  auto answer = std::async(std::launch::async, [in] { return ReadSecretAnswer(in); });
  ASSERT_TRUE(test::WaitUntil([&] { return ::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO); },
                              "echo off"));
  // 12 bytes: a space, the nine of "sk-secret", a space and the line end. The answer comes back
  // without the spaces.
  ASSERT_EQ(::write(master, " sk-secret \n", 12), 12);
  ASSERT_TRUE(test::WaitFor(answer));
  EXPECT_EQ(answer.get(), "sk-secret");
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);

  // What the terminal showed: the line end only.
  std::string shown;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[256];
  // The slave is still open, so a blocking read would hang once the output is drained; with
  // O_NONBLOCK it fails instead and ends the loop.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  EXPECT_EQ(shown.find("sk-secret"), std::string::npos) << shown;
  std::fclose(in);
  ::close(master);
}

TEST(SetupPresets, KeyInClear) {
  const std::pair<const char*, bool> cases[] = {
      {"http://stt.example.test/v1", true},
      {"HTTP://10.0.0.2:8080/v1", true},
      {"https://stt.example.test/v1", false},
      {"http://127.0.0.1:9000/v1", false},
      {"http://[::1]:9000/v1", false},
      {"http://localhost/v1", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, clear] : cases) EXPECT_EQ(SendsKeyInClear(url), clear) << url;
}

TEST(NotifyResults, Described) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "关闭/超时"},
      {"send", "发送 (id=send)"},
      {"expand", "展开（已自动打开完整窗口） (id=expand)"},
      {"open_file", "打开文件 (id=open_file)"},
      {"zzz", "zzz"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(DescribeResult(id), want) << id;
}

TEST(ConversationFile, RoundTripAndRejects) {
  const fs::path dir =
      fs::temp_directory_path() / ("korvalune-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "home" / "session.json";
  const SessionState s{NewUUID(), "mavlin", "2026-01-02T03:04:05+08:00",
                       "2026-01-02T03:04:06+08:00", 3};
  // The result is true on failure, so ASSERT_FALSE means the write succeeded. The folder "home"
  // does not exist yet; the write has to create it.
  ASSERT_FALSE(WriteSessionState(file, s));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto back = ReadSessionState(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->session_id, s.session_id);
  EXPECT_EQ(back->turns, 3);

  // A field of the wrong type rejects the whole file, just as broken JSON does. The temporary
  // stream closes at the end of its statement, so the text is on disk before the read.
  for (const char* bad : {"", "[]", "{\"turns\":\"3\"}", "{\"session_id\":1}", "{"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(ReadSessionState(file).has_value()) << bad;
  }
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // a FIFO is not read (and never blocks)
  EXPECT_FALSE(ReadSessionState(file).has_value());
  EXPECT_FALSE(ReadSessionState(dir / "missing.json").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvalune::cmd
