/*
 * Sends each mouse action to the App itself or to its recording, dictation or translation
 * component. The last two are used directly and must exist before actions arrive.
 */
#include "core/app/mouse_action_routes.h"

#include "core/app/app.h"

namespace korvalune::core {

void MouseActionRoutes::HandOffDictationInput() { app_.HandOffDictationInput(); }

bool MouseActionRoutes::ConfirmPendingTranscript() {
  // While recording_ is null this answers false and HandleConfirm() is not called.
  return app_.recording_ && app_.recording_->HandleConfirm();
}

void MouseActionRoutes::ShowAccessibilityGuideForError(const base::Error& err) {
  app_.dictation_->ShowAccessibilityGuideForError(err);
}

void MouseActionRoutes::TranslateSelectedText() {
  app_.translation_->HandleSelectedTextTranslation();
}

void MouseActionRoutes::TranslateScreenshot() { app_.translation_->HandleScreenshotTranslation(); }

void MouseActionRoutes::OpenLatestCodexTask() { app_.OpenLatestCodexTask(); }

}  // namespace korvalune::core
