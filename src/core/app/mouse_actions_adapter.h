// The App's side of the mouse actions: the dictation hand-off and confirmation, the
// accessibility guide, the translations and the latest agent task, each reached through the
// App's components at the time of the call.
#pragma once

#include "core/keys/mouse_actions.h"

namespace korvalune::core {

class App;

class MouseActionsAdapter final : public DictationInputActions,
                                public ActionFailureGuide,
                                public TranslationTriggers,
                                public CodexTaskOpener {
 public:
  explicit MouseActionsAdapter(App& app) : app_(app) {}
  MouseActionsAdapter(const MouseActionsAdapter&) = delete;
  MouseActionsAdapter& operator=(const MouseActionsAdapter&) = delete;

  MouseActionTargets Targets() { return {*this, *this, *this, *this}; }

  void HandOffDictationInput() override;
  // False before the recording is built.
  bool ConfirmPendingTranscript() override;
  void ShowAccessibilityGuideForError(const base::Error& err) override;
  void TranslateSelectedText() override;
  void TranslateScreenshot() override;
  void OpenLatestCodexTask() override;

 private:
  App& app_;
};

}  // namespace korvalune::core
