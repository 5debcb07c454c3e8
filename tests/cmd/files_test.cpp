/*
 * Checks the files and the dialog the program handles around its start: the rotating log, the pid
 * file that keeps a second instance out, and the start-up error message. The log and pid tests
 * share one fixture under two alias names, which gives each test an empty folder to prepare files
 * in, run the code on and read back. Process identity and the dialog are swapped through hooks, so
 * no real /proc entry or screen is needed. Functions that return an error value are checked with
 * ASSERT_FALSE, where false means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/sync.h"
#include "cmd/log_file.h"
#include "cmd/pid_file.h"
#include "cmd/start.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test programs that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("korvalune-cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder of the same name, as process ids are reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) { return test::ReadAll(p); }
  // Overwrites the file in place, so a lock held on it stays with the same file. The temporary
  // stream closes at the end of the statement, which puts the bytes on disk before the next call
  // reads them.
  static void Put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path dir_;
};

using RotatingLog = TempDir;

// 100 bytes at a limit of 100 already count as full. New itself does the rotation, so the old text
// is in .1 and the live file is empty before anything is written.
TEST_F(RotatingLog, ALiveFileAtTheLimitIsRotatedBeforeTheFirstWrite) {
  const fs::path live = dir_ / "k.log";
  Put(live, std::string(100, 'x'));
  auto w = RotatingLogWriter::New(live, 100, 3);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(Read(dir_ / "k.log.1"), std::string(100, 'x'));
  EXPECT_EQ(fs::file_size(live), 0u);
  EXPECT_EQ(fs::status(live).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RotatingLog, RotationShiftsBackupsAndDropsTheOldest) {
  const fs::path live = dir_ / "k.log";
  Put(dir_ / "k.log.1", "one\n");
  Put(dir_ / "k.log.2", "two\n");
  auto w = RotatingLogWriter::New(live, 10, 3);
  ASSERT_TRUE(w.has_value());
  // Exactly 10 bytes still fit, so this write does not rotate. The next one would make 15, which
  // moves .2 to .3, .1 to .2 and the live file to .1.
  ASSERT_FALSE((*w)->WriteBytes("live-1234\n"));
  ASSERT_FALSE((*w)->WriteBytes("next\n"));  // would pass 10 bytes: rotate first
  EXPECT_EQ(Read(dir_ / "k.log.3"), "two\n");
  EXPECT_EQ(Read(dir_ / "k.log.2"), "one\n");
  EXPECT_EQ(Read(dir_ / "k.log.1"), "live-1234\n");
  EXPECT_EQ(Read(live), "next\n");
  ASSERT_FALSE((*w)->WriteBytes("0123456789abcdef\n"));  // rotates again: .3 "two" is dropped
  EXPECT_EQ(Read(dir_ / "k.log.3"), "one\n");
  // A single write larger than the limit into an empty live file is written whole.
  EXPECT_EQ(Read(live), "0123456789abcdef\n");
}

// Whatever sits in a backup slot that is no regular file (a link, a FIFO) is removed at
// rotation, never what a link points to, and the log goes on in the file: at the start and
// during a run alike.
TEST_F(RotatingLog, ALinkOrFIFOInABackupSlotIsRemovedAndTheLogGoesOn) {
  const fs::path live = dir_ / "k.log";
  const fs::path outside = dir_ / "outside.txt";
  struct Case {
    const char* name;
    const char* slot;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a link in the first slot", "k.log.1",
       [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"a dangling link in the second slot", "k.log.2",
       [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"a FIFO in the first slot", "k.log.1",
       [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    // Both ways fill the live file with 100 bytes, the limit, and cause one rotation: in New when
    // the file was there before, otherwise at the write of "kept", which would make 105.
    for (const bool at_start : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? " at the start" : " during a run"));
      for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
      Put(outside, "not a log\n");
      c.make(dir_ / c.slot);
      if (at_start) Put(live, std::string(99, 'x') + "\n");
      auto w = RotatingLogWriter::New(live, 100, 3);
      ASSERT_TRUE(w.has_value()) << w.error().Message();
      if (!at_start) {
        ASSERT_FALSE((*w)->WriteBytes(std::string(99, 'x') + "\n"));
      }
      ASSERT_FALSE((*w)->WriteBytes("kept\n"));
      EXPECT_EQ(Read(live), "kept\n");
      EXPECT_EQ(Read(dir_ / "k.log.1"), std::string(99, 'x') + "\n");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "k.log.1")));
      EXPECT_EQ(Read(outside), "not a log\n");
      for (int n = 2; n <= 3; ++n) {
        // symlink_status looks at the slot itself. Plain exists follows links and would report a
        // dangling link left behind as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ("k.log." + std::to_string(n)))));
      }
    }
  }
}

// The live file must be a regular file reached without a link; a FIFO there never blocks.
TEST_F(RotatingLog, ALiveFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
  const fs::path live = dir_ / "k.log";
  Put(dir_ / "target", "kept\n");
  const std::function<void()> make[] = {
      [&] { ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0); },
      [&] { fs::create_symlink(dir_ / "target", live); },
      [&] { fs::create_directory(live); },
  };
  for (const auto& m : make) {
    // Clears whichever kind the last round made, a folder included; for a link it removes the link
    // and leaves the target.
    fs::remove_all(live);
    m();
    auto w = RotatingLogWriter::New(live, 100, 3);
    EXPECT_FALSE(w.has_value());
  }
  EXPECT_EQ(Read(dir_ / "target"), "kept\n");
}

TEST_F(RotatingLog, NoBackupsMeansTheLiveFileStartsAgain) {
  const fs::path live = dir_ / "k.log";
  auto w = RotatingLogWriter::New(live, 8, 0);
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->WriteBytes("abcdef\n"));
  // 7 + 6 bytes pass the limit of 8. With no backup slot the old text is dropped.
  ASSERT_FALSE((*w)->WriteBytes("ghijk\n"));
  EXPECT_EQ(Read(live), "ghijk\n");
  EXPECT_FALSE(fs::exists(dir_ / "k.log.1"));
}

TEST_F(RotatingLog, TrimKeepsWholeLinesOfTheTail) {
  struct Case {
    std::string name, content;
    std::int64_t max;
    std::string want;
  };
  // First case: the last 8 of 15 bytes are "bb\ncccc\n", and the broken line up to the first line
  // end goes too. In the third case that cut would leave nothing, so the tail stays whole.
  const std::vector<Case> cases = {
      {"cut after the first line end", "aaaa\nbbbb\ncccc\n", 8, "cccc\n"},
      {"exactly the limit is left alone", "12345678", 8, "12345678"},
      {"tail whose only line end is its last byte", "xxxxabcdefg\n", 8, "abcdefg\n"},
      {"no line end in the tail", "0123456789", 8, "23456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "t.log";
    Put(p, c.content);
    ASSERT_FALSE(TrimLogFileToTail(p, c.max));
    EXPECT_EQ(Read(p), c.want);
  }
  // A missing file is no error.
  EXPECT_FALSE(TrimLogFileToTail(dir_ / "missing.log", 8));
}

using PidFileTest = TempDir;

TEST_F(PidFileTest, SingleInstanceRules) {
  test::LogCapture logs;
  const fs::path pid = dir_ / "korvalune.pid";

  EXPECT_TRUE(CheckSingleInstance(pid));  // no file

  struct Case {
    std::string name, content, log;
  };
  // True means this instance may start, and the stale file is gone by then. Our own id is stale
  // because this process has not written the file yet, so an earlier process with the same id must
  // have. 999999999 lies above the highest id Linux hands out.
  for (const Case& c : std::vector<Case>{{"letters", "abc", "PID 文件无效，清理: \"abc\""},
                                         {"zero", "0", "PID 文件无效，清理: \"0\""},
                                         {"own id is stale", std::to_string(::getpid()), ""},
                                         {"dead process", "999999999", ""}}) {
    SCOPED_TRACE(c.name);
    Put(pid, c.content);
    EXPECT_TRUE(CheckSingleInstance(pid));
    EXPECT_FALSE(fs::exists(pid));
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
  }

  // A live process: named by /proc (the tests point it at a fixture folder).
  base::ProcessOptions o;
  // The child has to be real because the check for a living process does not use the fixture
  // folder; its identity alone is read from there.
  o.argv = {"sleep", "30"};
  auto child = base::Process::Start(o);
  ASSERT_TRUE(child.has_value());
  const pid_t live = (*child)->Pid();
  const fs::path proc = dir_ / "proc";
  fs::create_directories(proc / std::to_string(live));
  auto hook = ProcRootHook().Replace([&] { return proc; });

  Put(proc / std::to_string(live) / "comm", "sleep\n");
  // The id is read despite the spaces and line end around it. The process lives, but its name is
  // another program's, so the file counts as stale.
  Put(pid, " " + std::to_string(live) + " \n");
  EXPECT_TRUE(CheckSingleInstance(pid));
  EXPECT_TRUE(logs.Contains("PID 文件指向非 Korvalune 进程，清理: pid=" + std::to_string(live)));
  EXPECT_FALSE(fs::exists(pid));

  // Arguments in cmdline are separated by NUL bytes, so the length is given: 37 for the path, then
  // NUL, "x" and the literal's own closing NUL make 40. comm still says "sleep", so a match in
  // cmdline is enough, whatever its case.
  Put(proc / std::to_string(live) / "cmdline",
      std::string("/opt/App.app/Contents/MacOS/KORVALUNE\0x", 40));
  Put(pid, std::to_string(live));
  EXPECT_FALSE(CheckSingleInstance(pid));
  EXPECT_TRUE(fs::exists(pid));

  fs::remove_all(proc / std::to_string(live));  // identity unreadable: counted as running
  EXPECT_FALSE(CheckSingleInstance(pid));
  EXPECT_TRUE(
      logs.Contains("校验 PID 进程身份失败，保守视为仍在运行: pid=" + std::to_string(live)));
}

TEST_F(PidFileTest, ALockedFileMeansRunningAndOnlyItsWriterRemovesIt) {
  const fs::path pid = dir_ / "home" / "korvalune.pid";
  // Write creates the missing folder and hands back the object that holds the lock, so it must
  // stay in scope for the checks below.
  auto written = PidFile::Write(pid);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(Read(pid), std::to_string(::getpid()));
  // Our own id in a locked file: the lock wins over the stale-id rule.
  EXPECT_FALSE(CheckSingleInstance(pid));
  EXPECT_TRUE(fs::exists(pid));

  // Another instance took the file over: our removal leaves it alone.
  Put(pid, "12345");
  (*written)->Remove();
  EXPECT_TRUE(fs::exists(pid));
  // Remove compares the id in the file with our own. The refusal above did not use it up: once our
  // id is back, a second call deletes the file.
  Put(pid, std::to_string(::getpid()));
  (*written)->Remove();
  EXPECT_FALSE(fs::exists(pid));
}

// The message is one element of the argument list with no shell between, so quotes, backslash and
// line end need no escaping; --no-markup has "<b>" shown as text.
TEST(StartupDialog, TheMessageGoesToZenityAsItStands) {
  EXPECT_EQ(StartupDialogArgv("Korvalune", "a\"b\\c\nd <b>"),
            (std::vector<std::string>{"zenity", "--error", "--no-markup", "--title=Korvalune",
                                      "--text=a\"b\\c\nd <b>"}));
}

TEST(StartupDialog, AFailedDialogFallsBackToAToast) {
  test::LogCapture logs;
  std::string shown;
  auto dialog = StartupDialogHook().Replace(
      [&](const base::Context&, const std::string& title, const std::string& msg) {
        shown = title + "|" + msg;
        return base::Error("no session");
      });
  notification::DialogGroup dialogs;
  ShowStartupError("boom", dialogs);
  EXPECT_NE(shown.find("|boom"), std::string::npos);
  EXPECT_TRUE(logs.Contains("启动错误: boom"));
  EXPECT_TRUE(logs.Contains("启动错误对话框显示失败: no session"));
}

// A quit while the start-up error shows closes the dialog (it never outlives the program)
// without a toast in its place.
TEST(StartupDialog, EndingTheDialogsClosesTheDialogWithoutAToast) {
  test::LogCapture logs;
  base::OneShotEvent shown;
  auto dialog = StartupDialogHook().Replace(
      [&](const base::Context& ctx, const std::string&, const std::string&) {
        shown.Set();
        ctx.Wait();  // on screen until the context ends
        return ctx.Err();
      });
  notification::DialogGroup dialogs;
  // ShowStartupError does not return while the dialog is up, so it needs its own thread for the
  // test to end the dialog meanwhile.
  std::thread start([&] { ShowStartupError("boom", dialogs); });
  // Waiting here makes sure End meets an open dialog rather than one not started yet.
  ASSERT_TRUE(shown.WaitFor(test::kWaitBound));
  EXPECT_TRUE(dialogs.End(test::kWaitBound));
  start.join();
  EXPECT_TRUE(logs.Contains("启动错误: boom"));
  EXPECT_FALSE(logs.Contains("启动错误对话框显示失败")) << logs.Text();
}

}  // namespace
}  // namespace korvalune::cmd
