/*
 * Maps task statuses to words and back, guards a task's changing state, and builds short titles
 * and the busy error. Both directions of the status mapping use one table whose row index is the
 * enum value. A task's writers and readers each take its lock, so no single snapshot sees half an
 * update. Slot titles are first collapsed to single blanks, then cut by the shared shortening
 * routine.
 */
#include "agent/agent.h"

#include <array>

#include "agentcatalog/catalog.h"
#include "base/format.h"
#include "base/text.h"

namespace korvalune::agent {

namespace {

struct StatusWords {
  std::string_view code;
  std::string_view display;
};

// Rows must stay in enum order: kCompleted is 3 and so reads row 3, "completed".
constexpr std::array<StatusWords, 6> kStatusWords = {{
    {"pending", "待发送"},
    {"running", "执行中"},
    {"streaming", "流式响应中"},
    {"completed", "已完成"},
    {"failed", "失败"},
    {"cancelled", "已取消"},
}};

const StatusWords* WordsOf(TaskStatus status) {
  const int v = static_cast<int>(status);
  if (v < 0 || v >= static_cast<int>(kStatusWords.size())) return nullptr;
  return &kStatusWords[v];
}

}  // namespace

std::string_view ToString(TaskStatus status) {
  const StatusWords* w = WordsOf(status);
  return w ? w->display : "未知";
}

std::string_view TaskStatusCode(TaskStatus status) {
  const StatusWords* w = WordsOf(status);
  return w ? w->code : kStatusWords[0].code;
}

TaskStatus TaskStatusFromCode(std::string_view code) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i].code == code) return static_cast<TaskStatus>(i);
  }
  return TaskStatus::kPending;
}

void Task::SetResult(TaskStatus status, std::string response) {
  base::MutexLock lock(mu_);
  status_ = status;
  response_ = std::move(response);
  if (status != TaskStatus::kRunning && status != TaskStatus::kStreaming) progress_.clear();
}

void Task::SetStreamUpdate(ReplyText text, std::string progress) {
  base::MutexLock lock(mu_);
  status_ = TaskStatus::kStreaming;
  // An update that carries only progress keeps the reply received so far.
  if (!text.empty()) response_ = std::move(text);
  progress_ = std::move(progress);
}

std::pair<TaskStatus, std::string> Task::Snapshot() const {
  base::MutexLock lock(mu_);
  return {status_, response_.str()};
}

// Locks separately from Snapshot, so results of the two calls may belong to different updates.
std::string Task::ProgressSnapshot() const {
  base::MutexLock lock(mu_);
  return progress_;
}

std::string TaskBusyError::Message() const {
  std::string_view title = base::TrimSpace(session_title);
  if (title.empty()) title = "当前任务";
  return base::Sprintf("%s 正在执行“%s”，完成后会自动弹出结果。请等当前任务结束后再继续发送。",
                       DisplayName(agent), title);
}

base::Error MakeTaskBusyError(TaskBusyError busy) {
  // The message is built before busy is moved from, since it reads busy's fields.
  std::string message = busy.Message();
  return base::Error::Typed(std::move(message), std::move(busy));
}

std::string DisplayName(std::string_view id) { return agentcatalog::DisplayName(id); }

std::string CompactTaskTitle(std::string_view text) {
  constexpr std::size_t kMaxChars = 5;
  const std::string_view trimmed = base::TrimSpace(text);
  if (base::RuneCount(trimmed) <= kMaxChars) return std::string(trimmed);
  // Cut by code points; an invalid byte counts as one and comes out as U+FFFD.
  std::string out;
  std::size_t pos = 0;
  // More than five code points remain here, so each of the five decodes has input.
  for (std::size_t n = 0; n < kMaxChars; ++n) {
    const base::DecodedRune r = base::DecodeRune(trimmed, pos);
    base::AppendRune(out, r.rune);
    pos += r.size;
  }
  out += "...";
  return out;
}

std::string SessionTitleFromText(std::string_view text, std::int64_t n) {
  // Collapse every run of white space to one blank and drop the ends.
  std::string joined;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (base::IsSpace(r.rune)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing space vanishes: " a  b " becomes "a b".
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined += ' ';
      pending_blank = false;
      joined.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  if (joined.empty()) return base::Sprintf("任务 %d", n);
  // For example, "fix the login" becomes "fix t...", the blank counting as one of the five.
  return CompactTaskTitle(joined);
}

}  // namespace korvalune::agent
