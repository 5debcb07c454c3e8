/*
 * Serves the translations from the App's live parts and keeps no state of its own. Settings come
 * back as a copy made inside ReadConfig, while the two guide calls act on the App's dictation,
 * recording and permission parts. Region capture and the bridge go straight to free functions
 * without touching the App.
 */
#include "core/app/translation_adapter.h"

#include "agent/companion_launcher.h"
#include "core/app/app.h"
#include "core/translation/screenshots.h"
#include "product/identity.h"

namespace korvalune::core {

config::TranslationConfig TranslationAdapter::CurrentTranslationConfig() const {
  config::TranslationConfig translation;
  app_.ReadConfig([&](const config::Config& cfg) { translation = cfg.translation; });
  return translation;
}

void TranslationAdapter::ShowAccessibilityGuideForError(const base::Error& err) {
  app_.dictation_->ShowAccessibilityGuideForError(err);
}

void TranslationAdapter::ShowScreenRecordingGuideForError(const base::Error& err) {
  if (!IsScreenRecordingPermissionError(err, product::AppName())) return;
  // Without a recording part there is nothing to release; the issue is still recorded and the
  // guide still offered.
  if (app_.recording_) app_.recording_->ReleaseActiveRecordingForPermission("screen_recording");
  app_.permissions_.Record("screen_recording", "screenshot", "Privacy_ScreenCapture", true);
  if (auto guide = app_.ScreenRecordingPermissionGuideFunc()) {
    app_.SpawnGuarded("屏幕录制引导", guide);
  }
}

base::Result<std::string> TranslationAdapter::TakeScreenshotRegion(const base::Context& ctx) {
  return core::TakeScreenshotRegion(ctx);
}

base::Result<agent::MavlinEndpoint> TranslationAdapter::EnsureBridge(base::Duration wait) {
  return agent::EnsureBundledMavlinBridge(wait);
}

}  // namespace korvalune::core
