/*
 * Turns task reports into cards along two paths. Thinking, streaming and failure cards go out
 * directly from the reporting thread, while a final reply that cannot be written into its
 * streaming card is queued for a single worker, which shows one at a time. The owner string ties
 * the cards of a slot together, so later reports can update or dismiss what earlier ones showed.
 * Two pieces of state steer this: which sessions already have a streaming card, and for which
 * agent a thinking card was shown early. Stop must finish before the object goes, since the worker
 * uses its members.
 */
#include "core/tasks/task_cards.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "log/plain.h"

namespace korvalune::core {

namespace {

using notification::CardOption;

// Counted in characters of the normalised text, not bytes: "现在好像完成了" is 7 characters but 21 bytes
// of UTF-8. The limit keeps a long request that merely contains a phrase from being taken for a
// question.
constexpr std::size_t kMaxStatusQueryChars = 18;

// Searched for inside normalised text, so entries must already be lower case and free of the
// characters in kStatusQueryRemoved; "is it done" with spaces would never match.
constexpr std::array<std::string_view, 28> kStatusQueryPhrases = {
    "完成了吗",     "完成了没", "完成没",       "完成了吧",       "好像完成了", "现在好像完成了",
    "是不是完成了", "做完了吗", "做完了没",     "做好了吗",       "好了吗",     "好了没",
    "生成好了吗",   "生成了吗", "创建成功了吗", "创建好了吗",     "成功了吗",   "结束了吗",
    "进度怎么样",   "进度如何", "怎么样了",     "isitdone",       "isthisdone", "diditfinish",
    "finished",     "doneyet",  "anyprogress",  "progressupdate",
};

// Strings rather than chars, because the full-width marks take several bytes in UTF-8.
constexpr std::array<std::string_view, 17> kStatusQueryRemoved = {
    " ", "\t", "\n", "\r", "？", "?", "。", ".", "，", ",", "！", "!", "、", "；", ";", "：", ":",
};

CardOption CopyAction(CardOption opt, const product::CopySet& copy) {
  opt.actions.push_back({copy.copy_action, std::string(notification::kActionCopy)});
  return opt;
}

std::string FailedTitle(const product::CopySet& copy, std::string_view slot_title) {
  return TaskCompactTitle(copy, slot_title) +
         (copy.IsEnglish() ? " did not complete" : " 没有完成");
}

}  // namespace

// A blank id gives no owner at all rather than a bare "task:", which unrelated cards would then
// share.
std::string TaskPopupOwner(std::string_view slot_id) {
  const std::string_view id = base::TrimSpace(slot_id);
  return id.empty() ? std::string() : "task:" + std::string(id);
}

std::string TaskProgressText(std::string_view progress, std::string_view response) {
  if (!base::TrimSpace(progress).empty()) return std::string(progress);
  return base::TrimSpace(response).empty() ? "正在处理" : "正在生成回复";
}

std::string TaskCompactTitle(const product::CopySet& copy, std::string_view slot_title) {
  // The fallback label passes through the same compaction as a real title, so both obey the same
  // limits.
  return agent::CompactTaskTitle(base::TrimSpace(slot_title).empty() ? copy.task_title
                                                                     : slot_title);
}

std::string TaskReplyTitleWithCopy(const product::CopySet& copy, std::string_view slot_title) {
  return TaskCompactTitle(copy, slot_title) + " " + copy.reply_title;
}

std::string TaskSlotDisplayNameWithCopy(const product::CopySet& copy, std::string_view agent,
                                        std::string_view slot_title) {
  return agent::DisplayName(agent) + " · " + TaskCompactTitle(copy, slot_title);
}

std::string NormalizeTaskStatusVoiceQuery(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return s;
  for (std::string_view removed : kStatusQueryRemoved) s = base::ReplaceAll(s, removed, "");
  return base::ToLowerASCII(s);
}

// "Is it done?" normalises to "isitdone", 8 characters, and matches. The phrase may stand anywhere
// in the text, so words around it do no harm within the length limit.
bool IsTaskStatusVoiceQuery(std::string_view text) {
  const std::string normalized = NormalizeTaskStatusVoiceQuery(text);
  if (normalized.empty() || base::RuneCount(normalized) > kMaxStatusQueryChars) return false;
  for (std::string_view phrase : kStatusQueryPhrases) {
    if (normalized.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Sets owner, as the card belongs to a task still under way; the failure and result cards set
// complete_owner instead.
CardOption TaskThinkingCard(const product::CopySet& copy, const agent::Task& task) {
  CardOption opt;
  opt.title = copy.thinking_body;
  opt.body = TaskSlotDisplayNameWithCopy(copy, task.agent, task.session_title) + " " +
             copy.thinking_title_suffix;
  opt.card_type = notification::kCardNeutral;
  opt.duration_sec = 120;
  opt.owner = TaskPopupOwner(task.session_id);
  opt.update_active_window = true;
  return opt;
}

CardOption TaskFailureCard(const product::CopySet& copy, std::string_view slot_id,
                           std::string_view slot_title) {
  CardOption opt = notification::SimpleCard(FailedTitle(copy, slot_title), copy.task_failed_body,
                                            notification::kCardError, 5);
  opt.complete_owner = TaskPopupOwner(slot_id);
  opt.update_active_window = true;
  return opt;
}

// Reads just the agent, session id and session title of the task, which lets RunResults pass a
// task rebuilt from a queued entry. Duration 0 leaves the card up until it is closed.
CardOption TaskResultCard(const product::CopySet& copy, const agent::Task& task,
                          std::string_view response) {
  CardOption opt = notification::SimpleCard(TaskReplyTitleWithCopy(copy, task.session_title),
                                            std::string(response), notification::kCardSuccess, 0);
  opt.agent_name = task.agent;
  opt.complete_owner = TaskPopupOwner(task.session_id);
  opt.update_active_window = true;
  return CopyAction(std::move(opt), copy);
}

// No task exists yet, so the card gets no owner of its own, only the one the caller wants
// completed.
CardOption PreTaskThinkingCard(const product::CopySet& copy, std::string_view agent,
                               std::string_view complete_owner) {
  std::string name = agent::DisplayName(agent);
  if (name.empty()) name = "AI";
  CardOption opt = notification::SimpleCard(
      copy.thinking_body, name + " " + copy.thinking_title_suffix, notification::kCardNeutral, 120);
  opt.complete_owner = std::string(base::TrimSpace(complete_owner));
  opt.update_active_window = true;
  return opt;
}

bool ShowTaskStatusVoiceQueryCard(CardService& cards, std::string_view locale,
                                  const agent::TaskSession& slot) {
  const product::CopySet copy = product::Copy(locale);
  const std::string title = TaskCompactTitle(copy, slot.title);
  const std::string owner = TaskPopupOwner(slot.id);
  CardOption opt;
  opt.update_active_window = true;
  // opt is filled per status: the running states set owner, while the ended ones set
  // complete_owner.
  switch (slot.status) {
    case agent::TaskStatus::kRunning:
    case agent::TaskStatus::kStreaming:
      opt.title = copy.task_running_title;
      opt.body = copy.TaskBusyBody(agent::DisplayName(slot.agent), title);
      opt.card_type = notification::kCardNeutral;
      opt.duration_sec = 5;
      opt.owner = owner;
      cards.ShowAsync(opt);
      return true;
    case agent::TaskStatus::kCompleted: {
      const std::string_view last = base::TrimSpace(slot.last_response);
      opt.title = title + " " + copy.reply_title;
      opt.body = last.empty() ? copy.task_completed_body : std::string(last);
      opt.card_type = notification::kCardSuccess;
      opt.duration_sec = 0;
      opt.agent_name = slot.agent;
      opt.complete_owner = owner;
      cards.ShowWithActions(CopyAction(std::move(opt), copy));
      return true;
    }
    case agent::TaskStatus::kFailed:
      cards.ShowAsync(TaskFailureCard(copy, slot.id, slot.title));
      return true;
    case agent::TaskStatus::kCancelled:
      opt.title = title + " " + copy.cancelled_label;
      opt.body = copy.task_cancelled_body;
      opt.card_type = notification::kCardNeutral;
      opt.duration_sec = 5;
      opt.complete_owner = owner;
      cards.ShowAsync(opt);
      return true;
    default:
      return false;
  }
}

TaskCards::TaskCards(agent::Manager& manager, CardService& cards, TaskCardsHost& host)
    : manager_(manager), cards_(cards), host_(host) {}

TaskCards::~TaskCards() { Stop(); }

product::CopySet TaskCards::Texts() const { return product::Copy(host_.Locale()); }

void TaskCards::OnTaskUpdate(const std::shared_ptr<agent::Task>& task) {
  if (!task) return;
  const auto [status, response] = task->Snapshot();
  const std::string progress = task->ProgressSnapshot();
  const bool active = task->session_id == manager_.GetActiveSessionID();
  const std::string owner = TaskPopupOwner(task->session_id);
  CardService& cards = cards_;

  // Guards the streaming flags only. Each branch that shows or changes a card copies what it needs
  // and unlocks first, so a card call cannot block reports of other tasks.
  base::MutexLock lock(handler_mu_);
  auto it = streaming_shown_.find(task->session_id);
  // Copied before the branches change the map, so it tells what was on screen before this report.
  const bool shown = it != streaming_shown_.end() && it->second;
  switch (status) {
    case agent::TaskStatus::kRunning: {
      bool pre_shown;
      {
        base::MutexLock popup(popup_mu_);
        pre_shown = !pre_shown_agent_.empty() && pre_shown_agent_ == task->agent;
        // Cleared even when the agent differs: the early card stands in for one running report at
        // most, and a stale mark would suppress a later task's thinking card.
        pre_shown_agent_.clear();
      }
      // Resets the flag for a new run in the same slot, so its first chunk opens a new card
      // instead of updating the previous one.
      streaming_shown_[task->session_id] = false;
      lock.Unlock();
      log::Printf("任务执行中: session=%s agent=%s text=%s", task->session_id, task->agent,
                  host_.RedactForLog(task->text));
      if (active && !pre_shown) cards.ShowAsync(TaskThinkingCard(Texts(), *task));
      return;
    }
    case agent::TaskStatus::kStreaming:
      // Returns before the flag is set, so if the slot becomes active halfway through a reply, the
      // next report still opens a card with the text so far.
      if (!active) return;
      if (!shown) streaming_shown_[task->session_id] = true;
      lock.Unlock();
      if (shown) {
        cards.UpdateForOwner(owner, response);
      } else {
        cards.ShowStreamingReplacingActive(TaskReplyTitleWithCopy(Texts(), task->session_title),
                                           task->agent, response, owner);
      }
      cards.UpdateStatusForOwner(owner, TaskProgressText(progress, response));
      return;
    case agent::TaskStatus::kCompleted:
      streaming_shown_.erase(task->session_id);
      lock.Unlock();
      log::Printf("任务完成: session=%s response=%s", task->session_id, host_.RedactForLog(response));
      // The streaming card takes the final text only if it was shown, its slot is still active and
      // the update succeeds; otherwise the reply goes to the result queue.
      if (shown && active && cards.SupportsLiveUpdates() &&
          cards.UpdateFinalForOwner(owner, response)) {
        cards.ReleaseLiveOwner(owner);
        return;
      }
      ShowTaskResultCard(*task, response);
      return;
    case agent::TaskStatus::kFailed:
      streaming_shown_.erase(task->session_id);
      lock.Unlock();
      log::Printf("任务失败: session=%s error=%s", task->session_id, host_.RedactForLog(response));
      // Shown whether or not the slot is active, unlike the thinking and streaming cards.
      cards.ShowAsync(TaskFailureCard(Texts(), task->session_id, task->session_title));
      return;
    case agent::TaskStatus::kCancelled:
      streaming_shown_.erase(task->session_id);
      lock.Unlock();
      log::Printf("任务已取消: session=%s", task->session_id);
      if (shown && active) cards.DismissForOwner(owner);
      return;
    default:
      return;
  }
}

bool TaskCards::ShowPreTaskThinkingCardCompletingOwner(const std::string& agent,
                                                       std::string_view complete_owner) {
  if (agent.empty()) return false;
  {
    base::MutexLock lock(popup_mu_);
    // The mark is set before the lock is released, so a second call for the same agent finds it
    // and shows no second card. A different agent replaces the mark and gets its own card.
    if (pre_shown_agent_ == agent) return true;
    pre_shown_agent_ = agent;
  }
  cards_.ShowAsync(PreTaskThinkingCard(Texts(), agent, complete_owner));
  return true;
}

// Uses up the mark whatever the answer: after a call with another agent, the next call returns
// false too.
bool TaskCards::ConsumePreShownThinkingCard(const std::string& agent) {
  base::MutexLock lock(popup_mu_);
  if (pre_shown_agent_.empty()) return false;
  return std::exchange(pre_shown_agent_, std::string()) == agent;
}

// Only forgets the mark and closes no card; the next running report in the active slot shows its
// own thinking card.
void TaskCards::ClearPreShownThinkingCard() {
  base::MutexLock lock(popup_mu_);
  pre_shown_agent_.clear();
}

void TaskCards::ShowTaskStatusVoiceQueryHint(std::string_view text) {
  if (!IsTaskStatusVoiceQuery(text)) return;
  const std::string active = manager_.GetActiveSessionID();
  if (active.empty()) return;
  const std::string default_agent = manager_.GetDefault();
  for (const agent::TaskSession& slot : manager_.ListSessions()) {
    // A slot that is active but belongs to another agent than the default gets no answer.
    if (slot.id == active && slot.agent == default_agent) {
      ShowTaskStatusVoiceQueryCard(cards_, host_.Locale(), slot);
      return;
    }
  }
}

void TaskCards::ShowTaskResultCard(const agent::Task& task, std::string response) {
  base::MutexLock lock(results_mu_);
  // Tested under the same lock that starts the worker, so once Stop has set stopping_ no worker
  // can be started behind it.
  if (stopping_) return;
  results_.push_back({task.agent, task.session_id, task.session_title, std::move(response)});
  if (!started_) {
    started_ = true;
    worker_ = base::NamedThread("task-results", [this] { RunResults(); });
  }
  results_cv_.NotifyAll();
}

void TaskCards::RunResults() {
  for (;;) {
    ResultCard next;
    {
      base::MutexLock lock(results_mu_);
      results_cv_.Wait(results_mu_, [&]() KORVALUNE_REQUIRES(results_mu_) {
        return stopping_ || !results_.empty();
      });
      if (stopping_) break;
      next = std::move(results_.front());
      results_.pop_front();
    }
    // Runs without the lock, as the host may take its own. A slot removed while its reply was
    // queued loses only that card.
    if (!host_.ActivateTaskSlot(next.slot_id)) {
      log::Printf("跳过任务结果弹窗，任务已不存在: session=%s", next.slot_id);
      continue;
    }
    const agent::Task task("", "", next.agent, next.slot_id, next.slot_title,
                           agent::TaskStatus::kCompleted);
    const CardOption opt = TaskResultCard(Texts(), task, next.response);
    {
      base::MutexLock lock(results_mu_);
      // Stop may have come during the activation. Testing stopping_ and setting showing_ under one
      // lock means Stop either prevents this card or sees its owner to dismiss.
      if (stopping_) break;
      showing_ = true;
      showing_owner_ = opt.complete_owner;
    }
    cards_.ShowWithActions(opt);  // the action is the card's own (copy)
    base::MutexLock lock(results_mu_);
    showing_ = false;
  }
  // Both breaks lead here; without this signal Stop would keep waiting.
  worker_done_.Set();
}

// Must not be called on the result worker, for instance from ActivateTaskSlot, because it waits
// for that thread. A second call waits on stop_mu_, then finds nothing left to join.
void TaskCards::Stop() {
  base::MutexLock stop(stop_mu_);
  bool started;
  {
    base::MutexLock lock(results_mu_);
    stopping_ = true;
    results_.clear();
    started = started_;
    results_cv_.NotifyAll();
  }
  if (!started || !worker_.Joinable()) return;
  // A result card stays until it is closed: close it until the worker has let go of it (it may
  // be about to show it when the first dismissal comes).
  while (!worker_done_.WaitFor(std::chrono::milliseconds(50))) {
    std::string owner;
    {
      base::MutexLock lock(results_mu_);
      // The worker is between cards or activating a slot, so there is no owner to dismiss yet;
      // look again after the next 50 ms.
      if (!showing_) continue;
      owner = showing_owner_;
    }
    cards_.DismissForOwner(owner);
  }
  worker_.Join();
}

}  // namespace korvalune::core
