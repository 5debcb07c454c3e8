// The mouse actions that are not voice recordings, dispatched by action id to the system
// actions (core/keys/system_actions.h) and to the runtime's translations and tasks.
//
// Threads: MouseActions::Execute runs on the worker that delivered the gesture and blocks it
// for the synchronous actions; the two translations run on workers of the MouseActions object,
// joined when it goes. Nothing here holds a lock while it calls out.
#pragma once

#include <string_view>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "core/keys/system_actions.h"
#include "core/shared/card_service.h"

namespace korvalune::core {

// The dictation side of the Return action.
class DictationInputActions {
 public:
  virtual ~DictationInputActions() = default;
  // The user has taken over the dictation target.
  virtual void HandOffDictationInput() = 0;
  // Sends the transcription that waits for confirmation, when one waits; true when one did.
  virtual bool ConfirmPendingTranscript() = 0;
};

// The accessibility guide shown after a system action failed.
class ActionFailureGuide {
 public:
  virtual ~ActionFailureGuide() = default;
  virtual void ShowAccessibilityGuideForError(const base::Error& err) = 0;
};

// The two translations a key starts; each is called on a worker of MouseActions.
class TranslationTriggers {
 public:
  virtual ~TranslationTriggers() = default;
  virtual void TranslateSelectedText() = 0;
  virtual void TranslateScreenshot() = 0;
};

// The agent tasks' side of the actions.
class CodexTaskOpener {
 public:
  virtual ~CodexTaskOpener() = default;
  virtual void OpenLatestCodexTask() = 0;
};

// The actions of gestures that are not recordings. Implemented by MouseActions.
class GestureActionDispatch {
 public:
  virtual ~GestureActionDispatch() = default;
  // Runs one action id; label and gesture ("单击", "双击", "长按") appear only in log lines.
  virtual void Execute(std::string_view action, std::string_view label,
                       std::string_view gesture) = 0;
};

// What the dispatcher calls in the rest of the runtime; each outlives the MouseActions.
struct MouseActionTargets {
  DictationInputActions& dictation;
  ActionFailureGuide& guide;
  TranslationTriggers& translations;
  CodexTaskOpener& tasks;
};

class MouseActions final : public GestureActionDispatch {
 public:
  // system runs the system actions, cards shows their failure cards; both outlive the
  // MouseActions.
  MouseActions(MouseActionTargets targets, SystemServices& system, CardService& cards)
      : targets_(targets), system_(system), cards_(cards) {}
  // Joins the translation workers still running.
  ~MouseActions() override = default;

  // Runs one action id; label and gesture ("单击", "双击", "长按") appear only in log lines.
  void Execute(std::string_view action, std::string_view label, std::string_view gesture) override;
  void HandleEnterSendAction();

 private:
  const MouseActionTargets targets_;
  SystemServices& system_;
  CardService& cards_;
  base::BlockingPool workers_;
};

}  // namespace korvalune::core
