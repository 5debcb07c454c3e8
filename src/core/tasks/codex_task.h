// Two small pieces of the Codex integration: a spoken request that starts with a new-task
// phrase ("新任务…") goes to Codex in a new task slot, and the mouse action that opens the
// active slot's Codex thread (else the latest one) in the Codex desktop application.
//
// Threads: any; OpenLatestCodexTask runs on the caller's worker and does not wait for the
// opener.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/manager.h"
#include "agent/session_store.h"
#include "base/error.h"
#include "base/hook.h"
#include "core/shared/card_service.h"

namespace korvalune::core {

// Opens a link or path with the desktop's opener, without waiting for it.
extern base::Hook<base::Error(const std::string& target)> CodexLinkOpenerHook;

struct CodexNewTask {
  std::string body;
  bool requested = false;
};

// Unicode white space or punctuation (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool IsCodexPrefixSeparator(char32_t c);
// Whether the text (after leading separators) starts with a new-task phrase, and what follows
// it without its leading separators and trailing white space.
CodexNewTask CodexNewTaskText(std::string_view text);

// "codex://threads/" and the id escaped as one URL path segment.
std::string CodexThreadLink(std::string_view thread_id);

struct CodexThreadChoice {
  std::string thread_id;
  bool held = false;  // this process's own turn is writing to it
  bool found = false;
};
// The active slot's stored thread and whether its runner holds it, else the latest thread.
CodexThreadChoice CodexThreadToOpen(const agent::Manager* manager,
                                    const agent::SessionStore* store);

// The action "open_codex_task": a card when there is nothing to open or the thread is busy,
// else the link goes to the opener.
void OpenLatestCodexTask(const agent::Manager* manager, const agent::SessionStore* store,
                         CardService& cards);
void ShowCodexOpenFailureCard(CardService& cards, const base::Error& err);

}  // namespace korvalune::core
