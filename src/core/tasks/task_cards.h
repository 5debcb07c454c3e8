// Task cards: what the user sees while an agent task runs and when it ends. The agent
// manager's task reports become a thinking card, a streaming reply card updated in place, the
// final reply with a copy action, a failure card, or nothing once cancelled. The voice side may
// show the thinking card before the task exists, and spoken status questions ("完成了吗") are
// answered with a status card.
//
// Every card of a task carries the owner "task:<slot id>".
//
// Threads: OnTaskUpdate runs on whichever thread reports the task (the caller of SendTask, a
// task worker); reports of different tasks may come at once. Result cards are shown one after
// another by one worker of this object, each until it closes; Stop ends that worker.
// Lock order: handler_mu_, then popup_mu_; results_mu_ is a leaf. No card call, manager call or
// callback runs under any of them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "agent/manager.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "core/shared/card_service.h"
#include "core/shared/lock_order.h"
#include "notification/card_option.h"
#include "product/copy.h"

namespace korvalune::core {

// "task:" and the trimmed slot id; "" for a blank id.
std::string TaskPopupOwner(std::string_view slot_id);
// The progress label when not blank; else "正在生成回复" with a reply, "正在处理" without.
std::string TaskProgressText(std::string_view progress, std::string_view response);
// The slot's compact title, or the compact task label for an untitled slot.
std::string TaskCompactTitle(const product::CopySet& copy, std::string_view slot_title);
// The compact title and the reply label.
std::string TaskReplyTitleWithCopy(const product::CopySet& copy, std::string_view slot_title);
// The agent's display name, " · " and the compact title.
std::string TaskSlotDisplayNameWithCopy(const product::CopySet& copy, std::string_view agent,
                                        std::string_view slot_title);

// Trimmed, without spaces and the punctuation of status questions, in lower case.
std::string NormalizeTaskStatusVoiceQuery(std::string_view text);
// A short text (at most 18 characters once normalised) that asks how the task is doing.
bool IsTaskStatusVoiceQuery(std::string_view text);

// The cards, built from the texts of one locale.
notification::CardOption TaskThinkingCard(const product::CopySet& copy, const agent::Task& task);
notification::CardOption TaskFailureCard(const product::CopySet& copy, std::string_view slot_id,
                                         std::string_view slot_title);
notification::CardOption TaskResultCard(const product::CopySet& copy, const agent::Task& task,
                                        std::string_view response);
notification::CardOption PreTaskThinkingCard(const product::CopySet& copy, std::string_view agent,
                                             std::string_view complete_owner);

// Answers a status question about the slot: a still-running, completed (blocking until the
// card closes), failed or cancelled card; false, showing nothing, for a pending slot.
bool ShowTaskStatusVoiceQueryCard(CardService& cards, std::string_view locale,
                                  const agent::TaskSession& slot);

// What the task cards need of the agent runtime around them. Called on the threads that report
// tasks and on the result worker, with no lock of the task cards held.
class TaskCardsHost {
 public:
  // The configured interface locale (read under the configuration lock).
  virtual std::string Locale() const = 0;
  // Recognised text as the log may show it.
  virtual std::string RedactForLog(std::string_view text) const = 0;
  // Makes the slot the active one and its agent the default; false when it no longer exists.
  // Runs on the result worker before a result card is shown.
  virtual bool ActivateTaskSlot(const std::string& slot_id) = 0;

 protected:
  ~TaskCardsHost() = default;
};

class TaskCards {
 public:
  // All three outlive the task cards.
  TaskCards(agent::Manager& manager, CardService& cards, TaskCardsHost& host);
  ~TaskCards();
  TaskCards(const TaskCards&) = delete;
  TaskCards& operator=(const TaskCards&) = delete;

  // One task report of the manager.
  void OnTaskUpdate(const std::shared_ptr<agent::Task>& task);

  // The thinking card ahead of a task; true when shown now or already.
  bool ShowPreTaskThinkingCardCompletingOwner(const std::string& agent,
                                              std::string_view complete_owner);
  bool ConsumePreShownThinkingCard(const std::string& agent);
  void ClearPreShownThinkingCard();

  // Queues the final reply card; shown after the cards queued before it have closed.
  void ShowTaskResultCard(const agent::Task& task, std::string response);

  // Answers a status question about the default agent's active slot before the text is sent.
  void ShowTaskStatusVoiceQueryHint(std::string_view text);

  // Drops the queued result cards, closes the one on screen and ends the worker. Later result
  // cards are dropped. Safe to call twice.
  void Stop();

 private:
  struct ResultCard {
    std::string agent;
    std::string slot_id;
    std::string slot_title;
    std::string response;
  };

  product::CopySet Texts() const;
  void RunResults();

  agent::Manager& manager_;
  CardService& cards_;
  TaskCardsHost& host_;

  base::Mutex handler_mu_{base::LockRank::kTaskCardsHandler, "TaskCards::handler_mu_"};
  std::map<std::string, bool, std::less<>> streaming_shown_ KORVALUNE_GUARDED_BY(handler_mu_);

  base::Mutex popup_mu_ KORVALUNE_ACQUIRED_AFTER(handler_mu_){base::LockRank::kTaskCardsPopup,
                                                              "TaskCards::popup_mu_"};
  std::string pre_shown_agent_ KORVALUNE_GUARDED_BY(popup_mu_);

  base::Mutex results_mu_{base::LockRank::kLeaf, "TaskCards::results_mu_"};
  base::CondVar results_cv_;
  std::deque<ResultCard> results_ KORVALUNE_GUARDED_BY(results_mu_);
  std::string showing_owner_ KORVALUNE_GUARDED_BY(results_mu_);  // the result card on screen
  bool showing_ KORVALUNE_GUARDED_BY(results_mu_) = false;
  bool stopping_ KORVALUNE_GUARDED_BY(results_mu_) = false;
  bool started_ KORVALUNE_GUARDED_BY(results_mu_) = false;
  base::OneShotEvent worker_done_;
  // One Stop at a time, held while it dismisses the result card and joins the worker.
  base::Mutex stop_mu_ KORVALUNE_ACQUIRED_BEFORE(results_mu_){base::LockRank::kTaskCardsStop,
                                                              "TaskCards::stop_mu_"};
  base::NamedThread worker_;  // started with the first result card; joined by Stop
};

}  // namespace korvalune::core
