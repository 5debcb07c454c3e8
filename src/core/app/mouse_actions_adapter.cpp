/*
 * Carries out mouse actions by calling the App or the component that does the work, looked up on
 * each call. Only the confirmation tolerates a missing component; dictation_ and translation_ must
 * be in place before their actions run.
 */
#include "core/app/mouse_actions_adapter.h"

#include "core/app/app.h"

namespace korvalune::core {

void MouseActionsAdapter::HandOffDictationInput() { app_.HandOffDictationInput(); }

bool MouseActionsAdapter::ConfirmPendingTranscript() {
  return app_.recording_ && app_.recording_->HandleConfirm();
}

void MouseActionsAdapter::ShowAccessibilityGuideForError(const base::Error& err) {
  app_.dictation_->ShowAccessibilityGuideForError(err);
}

void MouseActionsAdapter::TranslateSelectedText() {
  app_.translation_->HandleSelectedTextTranslation();
}

void MouseActionsAdapter::TranslateScreenshot() { app_.translation_->HandleScreenshotTranslation(); }

void MouseActionsAdapter::OpenLatestCodexTask() { app_.OpenLatestCodexTask(); }

}  // namespace korvalune::core
