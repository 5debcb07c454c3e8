// The App's side of the translations: the translation settings under the configuration lock,
// the permission guides, the region capture and the companion's bridge, each reached through
// the App's components at the time of the call.
#pragma once

#include <string>

#include "core/translation/translation.h"

namespace korvalune::core {

class App;

class TranslationAdapter final : public TranslationSettings,
                                 public TranslationPermissionGuides,
                                 public ScreenRegionCapture,
                                 public TranslationBridge {
 public:
  explicit TranslationAdapter(App& app) : app_(app) {}
  TranslationAdapter(const TranslationAdapter&) = delete;
  TranslationAdapter& operator=(const TranslationAdapter&) = delete;

  // Under the App's configuration lock (read side).
  config::TranslationConfig CurrentTranslationConfig() const override;

  // The dictation runtime's guide (it releases the recording and records the issue).
  void ShowAccessibilityGuideForError(const base::Error& err) override;
  // Only for a Screen Recording error: the recording released, the issue recorded and the
  // guide opened on one of the App's workers.
  void ShowScreenRecordingGuideForError(const base::Error& err) override;

  // The system's region capture.
  base::Result<std::string> TakeScreenshotRegion(const base::Context& ctx) override;
  // The bundled companion's bridge.
  base::Result<agent::MavlinEndpoint> EnsureBridge(base::Duration wait) override;

 private:
  App& app_;
};

}  // namespace korvalune::core
