/*
 * Checks the text that the record logger, the plain logger and the crash guard produce. Parsing,
 * value quoting and record layout are tested as direct calls with fixed inputs, while the other
 * tests write real entries and read them back through a LogCapture. The level is shared state
 * outside any object, so tests that change it hold a LevelGuard.
 */
#include "log/vlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/timefmt.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "support/log_capture.h"

namespace korvalune::log {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// "2006/01/02 15:04:05 " at the start of a line.
bool HasTimePrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  // In the shape a 'd' stands for one ASCII digit and other characters must match exactly, so
  // "2026-" fails at index 4, where a slash is due. The shape is 20 characters long, which is why
  // tests cut the prefix off with substr(20).
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

// Puts the level back when the test's scope ends, also when a failed ASSERT returns early, so a
// changed level does not leak into later tests.
class LevelGuard {
 public:
  LevelGuard() : saved_(CurrentLevel()) {}
  ~LevelGuard() { SetLevel(saved_); }

 private:
  Level saved_;
};

// Case and surrounding space are ignored, including the ideographic space U+3000. Unknown and
// empty names fall back to info instead of failing.
TEST(Vlog, ParseLevel) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},  {" WARN ", Level::kWarn},
      {"Error", Level::kError},  {"info", Level::kInfo},
      {"verbose", Level::kInfo}, {"trace", Level::kInfo},
      {"", Level::kInfo},        {"\u3000debug\u3000", Level::kDebug},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

// A value is quoted when it is empty or holds a space, an equals sign, a quote, or a character
// that is unprintable or invalid UTF-8. Inside the quotes U+3000 is escaped while the letters
// around it stay as they are.
TEST(Vlog, ValueQuoting) {
  const base::Error err("dial tcp: refused");
  // A default-constructed Error means no error and prints as a bare <nil>.
  const base::Error nil;
  struct Case {
    base::FmtArg value;
    std::string want;
  } cases[] = {
      {"word", "word"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"x\n", R"("x\n")"},
      {"中文", "中文"},
      {"中\u3000文", R"("中\u3000文")"},
      {"\u00a0", R"("\u00a0")"},
      {"\xff", R"("\xff")"},
      {"\x7f", R"("\x7f")"},
      {"a\\b", "a\\b"},  // a backslash alone does not force quotes
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {5, "5"},
      {-3, "-3"},
      {true, "true"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1500ms, "1.5s"},
      {0.25, "0.25"},
      {err, R"("dial tcp: refused")"},
      {nil, "<nil>"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Vlog, RecordLayout) {
  using namespace std::chrono;
  const base::WallTime t =
      time_point_cast<system_clock::duration>(sys_days{year{2026} / 7 / 20} + hours{8});
  // The expected prefix comes from the same formatter, so this test pins the layout after the time
  // and not the time format.
  const std::string prefix = base::FormatLogTime(t);
  EXPECT_EQ(FormatRecord(t, Level::kDebug, "语音结束，立即显示智能体处理中提示",
                         {{"mode", base::FmtArg("agent")}}),
            prefix + " DEBUG 语音结束，立即显示智能体处理中提示 mode=agent\n");
  // Unlike values, the message is written raw: its line break is neither quoted nor escaped.
  EXPECT_EQ(FormatRecord(t, Level::kWarn, "message with spaces\nand a line", {}),
            prefix + " WARN message with spaces\nand a line\n");
  EXPECT_EQ(FormatRecord(t, Level::kError, "m", {{"a", base::FmtArg("")}, {"b", base::FmtArg(2)}}),
            prefix + " ERROR m a=\"\" b=2\n");
}

TEST(Vlog, LevelFiltersRecordsAndLoadsReset) {
  LevelGuard guard;
  LogCapture capture;
  SetLevel(Level::kInfo);  // the level before any configuration load
  Debug("hidden", "k", 1);
  Info("shown", "k", 1);
  // Each load replaces the level in either direction: error hides the warning, then debug lets
  // everything through. Five calls follow the first SetLevel, and three of them leave a line.
  SetLevelFromString("error");
  Warn("hidden too");
  Error("failure", "err", base::Error("x y"));
  SetLevelFromString("debug");
  Debug("now shown");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO shown k=1\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" ERROR failure err=\"x y\"\n"), std::string::npos);
  EXPECT_NE(lines[2].find(" DEBUG now shown\n"), std::string::npos);
}

TEST(Vlog, ConcurrentRecordsStayWholeLines) {
  LevelGuard guard;
  LogCapture capture;
  SetLevel(Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Info("record", "thread", t, "i", i, "text", "a b c");
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 8u * 500u);
  for (const auto& l : lines) {
    ASSERT_TRUE(HasTimePrefix(l)) << l;
    ASSERT_TRUE(l.substr(20).starts_with("INFO record thread=")) << l;
    ASSERT_TRUE(l.ends_with(" text=\"a b c\"\n")) << l;
    // Two records run together would carry a second line end, and a split one would fail the
    // prefix or suffix check.
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
  }
}

TEST(PlainLog, PrefixAndLineEnd) {
  LogCapture capture;
  Printf("%s 已连接", "设备");
  Print("already ends\n");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(HasTimePrefix(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "设备 已连接\n");
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  // Print adds a line end only where the text lacks one.
  EXPECT_FALSE(lines[1].ends_with("\n\n"));
}

TEST(CrashGuard, LogsOnceWithStackAndKeepsTheProcess) {
  LogCapture capture;
  bool after = false;
  // An exception that left the thread's function would terminate the process, so reaching the
  // assignment to after shows that the guard caught it. The join makes reading the flag safe on
  // the test's thread.
  std::thread worker([&] {
    EXPECT_FALSE(RunGuarded("智能体发现循环", [] { throw std::runtime_error("boom"); }));
    after = true;
  });
  worker.join();
  EXPECT_TRUE(after);
  const auto lines = capture.Lines();
  // The message and its stack count as one captured entry, although the entry spans several text
  // lines.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& entry = lines[0];
  EXPECT_NE(entry.find(" 智能体发现循环 发生 panic: boom\n"), std::string::npos) << entry;
  EXPECT_GT(std::count(entry.begin(), entry.end(), '\n'), 2) << "the stack follows the first line";
  EXPECT_TRUE(entry.ends_with("\n"));

  EXPECT_TRUE(RunGuarded("ok", [] {}));
  // An int has no what() to quote, so the entry says "unknown exception".
  EXPECT_FALSE(RunGuarded("odd", [] { throw 42; }));
  EXPECT_NE(capture.Lines().back().find("odd 发生 panic: unknown exception"), std::string::npos);
}

// A worker body of internal linkage, as most of ours are: its name is in no dynamic symbol
// table, so only a symbolizer that reads the binary's own tables can name it.
[[gnu::noinline]] bool RunsAGuardedWorker() {
  // This function must keep a stack frame of its own, because StackNamesTheFrames looks for it by
  // name.
  const bool ok = RunGuarded("语音处理", [] { throw std::runtime_error("boom"); });
  asm volatile("");  // keeps the call from becoming a tail call
  return ok;
}

TEST(CrashGuard, StackNamesTheFrames) {
  LogCapture capture;
  EXPECT_FALSE(RunsAGuardedWorker());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& entry = lines[0];
  // From the inside out: the guard, the worker that called it, and the test body.
  for (const char* frame : {"korvalune::log::RunGuarded(",
                            "korvalune::log::(anonymous namespace)::RunsAGuardedWorker()",
                            "CrashGuard_StackNamesTheFrames_Test::TestBody()"}) {
    EXPECT_NE(entry.find(frame), std::string::npos) << frame << " not in\n" << entry;
  }
  // Our builds carry line tables (RelWithDebInfo, Debug): frames name their source place.
  EXPECT_NE(entry.find("vlog_test.cpp:"), std::string::npos) << entry;
}

}  // namespace
}  // namespace korvalune::log
