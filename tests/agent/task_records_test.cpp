/*
 * Checks the small records around a task: its titles, its live state, the stored form of its
 * status and the error for a busy agent. Titles are cut by characters, not bytes, so multi-byte
 * text is never split in the middle. A Task keeps its text and its progress label separately, and
 * an update can change one without the other.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/error.h"

namespace korvalune::agent {
namespace {

TEST(CompactTaskTitle, CutsByCharactersAfterTrimming) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Five characters are kept: "hello" stays whole, while "hellos" is cut and gets the dots.
  // Trimming comes first and covers the ideographic and no-break spaces too.
  const Case cases[] = {
      {"  一二三四五六七八九十一 ", "一二三四五..."},
      {"hello", "hello"},
      {"hellos", "hello..."},
      {" \t\u3000\u00a0 ", ""},
      {"\u3000打开日历\u3000", "打开日历"},
      {"ab\xff"
       "cdef",
       "ab\uFFFDcd..."},  // an invalid byte counts as one character
      {"😀😀😀😀😀😀", "😀😀😀😀😀..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CompactTaskTitle(c.in), c.want);
  }
}

TEST(SessionTitleFromText, CollapsesWhiteSpaceOrNumbersBlankTexts) {
  struct Case {
    std::string in;
    std::int64_t n;
    std::string want;
  };
  // The number is used only when the text is blank. White space is collapsed before the cut, so
  // the last case becomes "a b c d e f" and keeps the five characters "a b c".
  const Case cases[] = {
      {"打开\n  日历", 3, "打开 日历"},
      {"\u3000\n", 7, "任务 7"},
      {"", 1, "任务 1"},
      {" a \t b\u3000c  d e f ", 2, "a b c..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SessionTitleFromText(c.in, c.n), c.want);
  }
}

TEST(Task, StreamUpdatesAndResultsKeepOrClearTheLabel) {
  Task task("task_1", "t", "mavlin", "slot_1_1", "t", TaskStatus::kRunning);
  task.SetStreamUpdate("x", "正在生成回复");
  // An empty text leaves the earlier "x" in place while the label is replaced.
  task.SetStreamUpdate("", "读取文件");
  EXPECT_EQ(task.Snapshot(), std::make_pair(TaskStatus::kStreaming, std::string("x")));
  EXPECT_EQ(task.ProgressSnapshot(), "读取文件");

  task.SetResult(TaskStatus::kRunning, "y");
  EXPECT_EQ(task.ProgressSnapshot(), "读取文件");
  task.SetResult(TaskStatus::kStreaming, "y");
  EXPECT_EQ(task.ProgressSnapshot(), "读取文件");
  // A finished status clears the label; the running and streaming results above kept it.
  task.SetResult(TaskStatus::kCompleted, "z");
  EXPECT_EQ(task.Snapshot(), std::make_pair(TaskStatus::kCompleted, std::string("z")));
  EXPECT_EQ(task.ProgressSnapshot(), "");
}

TEST(TaskStatus, DisplayTextsAndStoredWordsRoundTrip) {
  struct Case {
    int value;
    std::string_view display;
    std::string_view code;
  };
  const Case cases[] = {
      {0, "待发送", "pending"},   {1, "执行中", "running"}, {2, "流式响应中", "streaming"},
      {3, "已完成", "completed"}, {4, "失败", "failed"},    {5, "已取消", "cancelled"},
      {9, "未知", "pending"},     {-1, "未知", "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto status = static_cast<TaskStatus>(c.value);
    EXPECT_EQ(ToString(status), c.display);
    EXPECT_EQ(TaskStatusCode(status), c.code);
    // Values outside 0 to 5 are stored as "pending", which reads back as 0, so they cannot round
    // trip.
    if (c.value >= 0 && c.value <= 5) {
      EXPECT_EQ(TaskStatusFromCode(c.code), status);
    }
  }
  // Stored words match exactly: a capital or a leading space makes a word unknown, and unknown
  // words fall back to pending.
  for (std::string_view unknown : {"", "bogus", "Running", " running"}) {
    EXPECT_EQ(TaskStatusFromCode(unknown), TaskStatus::kPending) << unknown;
  }
}

TEST(TaskSession, BusyOnlyWhileRunningOrStreaming) {
  TaskSession s;
  for (int v = 0; v <= 5; ++v) {
    s.status = static_cast<TaskStatus>(v);
    EXPECT_EQ(s.IsBusy(), v == 1 || v == 2) << v;
  }
}

TEST(TaskBusyError, NamesTheAgentAndTheTrimmedTitle) {
  const base::Error err = MakeTaskBusyError({"codex", "slot_1_1", "  打开日历 "});
  EXPECT_EQ(err.Message(),
            "Codex 正在执行“打开日历”，完成后会自动弹出结果。请等当前任务结束后再继续发送。");
  // The error is wrapped first, so the lookup has to search the chain and not just the outermost
  // error.
  const TaskBusyError* busy = base::As<TaskBusyError>(base::Errorf("send: %w", err));
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->session_id, "slot_1_1");

  // An agent without a display name appears under its raw name, and a blank title is replaced by a
  // general phrase.
  EXPECT_EQ(
      TaskBusyError({"unknown-agent", "s", " \n"}).Message(),
      "unknown-agent 正在执行“当前任务”，完成后会自动弹出结果。请等当前任务结束后再继续发送。");
}

}  // namespace
}  // namespace korvalune::agent
