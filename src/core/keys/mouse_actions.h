// The mouse actions that are not voice recordings, dispatched by action id to the system
// actions (core/keys/system_actions.h) and to the runtime's translations and tasks.
//
// Threads: MouseActions::Execute runs on the worker that delivered the gesture and blocks it
// for the synchronous actions; the two translations run on workers of the MouseActions object,
// joined when it goes. Nothing here holds a lock while it calls out.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/worker_group.h"

namespace korvalune::core {

// What the dispatcher needs from the rest of the runtime; an empty function does nothing.
struct MouseActionsEnv {
  std::function<void()> hand_off_dictation_input;
  // Sends the transcription that waits for confirmation, when one waits; true when one did.
  std::function<bool()> confirm_pending;
  std::function<void(const base::Error&)> show_accessibility_guide_for_error;
  std::function<void()> open_latest_codex_task;
  std::function<void()> selected_text_translation;
  std::function<void()> screenshot_translation;
};

class MouseActions {
 public:
  explicit MouseActions(MouseActionsEnv env) : env_(std::move(env)) {}
  // Joins the translation workers still running.
  ~MouseActions() = default;

  // Runs one action id; label and gesture ("单击", "双击", "长按") appear only in log lines.
  void Execute(std::string_view action, std::string_view label, std::string_view gesture);
  void HandleEnterSendAction();

 private:
  MouseActionsEnv env_;
  base::WorkerGroup workers_;
};

}  // namespace korvalune::core
