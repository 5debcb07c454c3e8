// Translation through the companion's local bridge: the selected text, a dragged screen region,
// or a spoken text. Each builds one chat-completions request (not streamed), sends it to the
// bridge and delivers the answer: selections and screenshots on a result card with a Copy
// action, spoken translations typed into the application that was in front when the recording
// started, or copied to the clipboard with a toast when that is no longer possible.
//
// Threads: the handlers and RunMavlinTranslation block (capture, request, the result card that
// waits until it closes) and run on the caller's worker; any number may run at once, except
// that one screenshot translation at a time is accepted. Close ends the requests in flight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/bridge.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "core/shared/card_service.h"
#include "core/shared/copy_source.h"
#include "core/shared/lock_order.h"
#include "core/translation/translation_text_channel.h"
#include "notification/card_option.h"
#include "product/copy.h"

namespace korvalune::core {

class PermissionRegistry;

// Which feature a translation serves.
inline constexpr std::string_view kTranslationVoice = "voice";
inline constexpr std::string_view kTranslationSelection = "selection";
inline constexpr std::string_view kTranslationScreenshot = "screenshot";

// The answer of a screenshot that holds no text to translate.
inline constexpr std::string_view kNoTranslatableText = "没有识别到可翻译文字。";

struct MavlinBridgeAttachment {
  std::string path{};
  std::string name{};  // left out of the request when empty
};

struct MavlinTranslationRequest {
  std::string kind{};
  std::string text{};  // empty for screenshots
  std::vector<MavlinBridgeAttachment> attachments{};
  std::string action_id{};  // a new one is made when blank
  // The caller already shows a card for this translation: no progress card.
  bool progress_card_shown = false;
  VoiceTranslationDeliveryContext voice_delivery{};  // spoken translations only
};

// The clipboard write of the copy fallbacks.
extern base::Hook<base::Error(std::string_view)> SetClipboardTextHook;

// "korvalune:translation:<kind>:<unix nanoseconds>"
std::string NewMavlinTranslationActionID(std::string_view kind,
                                         base::Clock& clock = base::RealClock());
// "语音翻译", "截图翻译", else "划词翻译".
std::string TranslationTitle(std::string_view kind);
// The display name of a language code; unknown codes fall back by fallback ("en" or not).
std::string TranslationLanguageLabel(std::string_view code, std::string_view fallback);
// The pair of the kind: selected_text, screenshot, or the main pair.
config::TranslationDirection TranslationDirectionFor(const config::TranslationConfig& cfg,
                                                     std::string_view kind);
std::string TranslationPromptPolicy(const config::TranslationDirection& direction);
std::string BuildTranslationPromptWithDirection(const MavlinTranslationRequest& req,
                                                const config::TranslationDirection& direction);
// The request body: model, the prompt as the one user message, no streaming, attachments.
std::string MavlinBridgeChatRequestBody(std::string_view prompt,
                                        const std::vector<MavlinBridgeAttachment>& attachments);

// The text trimmed and cut to max_runes characters followed by "..." when longer.
std::string CompactCardBody(std::string_view text, int max_runes);

// The text after the last "译文：" (or similar) label, trimmed; found is false without one.
struct LabeledTranslation {
  std::string text;
  bool found = false;
};
LabeledTranslation ExtractLabeledTranslation(std::string_view text);
// The answer without pictures, service links and internal lines; removed tells whether any
// of those was taken out.
struct CleanedTranslation {
  std::string text;
  bool removed = false;
};
CleanedTranslation CleanMavlinTranslationInternalArtifacts(std::string_view text);
std::string SanitizeMavlinScreenshotTranslationResult(std::string_view text);

// The configuration's translation section.
class TranslationSettings {
 public:
  virtual ~TranslationSettings() = default;
  // A copy taken under the configuration lock (read side). Called on the translation's
  // worker with no component lock held.
  virtual config::TranslationConfig CurrentTranslationConfig() const = 0;
};

// The permission guides a failed translation opens. Called on the translation's worker with
// no component lock held; each returns without waiting for the guide.
class TranslationPermissionGuides {
 public:
  virtual ~TranslationPermissionGuides() = default;
  // The Accessibility guide, when err says that permission is missing (a typing or selection
  // failure).
  virtual void ShowAccessibilityGuideForError(const base::Error& err) = 0;
  // The Screen Recording guide, when err says that permission is missing (a failed capture).
  virtual void ShowScreenRecordingGuideForError(const base::Error& err) = 0;
};

// The region capture of a screenshot translation.
class ScreenRegionCapture {
 public:
  virtual ~ScreenRegionCapture() = default;
  // Lets the user drag a region and saves it; the picture's path. Blocks on the translation's
  // worker until the capture ends or ctx is cancelled.
  virtual base::Result<std::string> TakeScreenshotRegion(const base::Context& ctx) = 0;
};

// The companion's bridge.
class TranslationBridge {
 public:
  virtual ~TranslationBridge() = default;
  // The bridge's chat endpoint and token, starting the companion when needed and waiting for
  // it up to wait. Blocks on the translation's worker.
  virtual base::Result<agent::MavlinEndpoint> EnsureBridge(base::Duration wait) = 0;
};

// What a translation works with; each outlives the Translation.
struct TranslationParts {
  // The text layer: the selected text and spoken deliveries.
  TranslationTextChannel& text;
  TranslationSettings& settings;
  CopySource& copy;
  PermissionRegistry& permissions;
  TranslationPermissionGuides& guides;
  // The progress, result and error cards, the copy toasts, and the dismissal of the
  // recording's card before a spoken delivery.
  CardService& cards;
  ScreenRegionCapture& capture;
  TranslationBridge& bridge;
  // The pause between dismissing the recording's card and typing a spoken translation is
  // slept on it (the clock the text layer's typing pauses on).
  base::Clock& pauses;
};

struct TranslationOptions {
  base::Clock* clock = nullptr;  // the real clock
  base::Duration exchange_timeout = std::chrono::seconds(180);
  base::Duration bridge_wait = std::chrono::seconds(20);
};

class Translation {
 public:
  explicit Translation(TranslationParts parts, TranslationOptions options = {});
  ~Translation();
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  // The two action handlers.
  void HandleSelectedTextTranslation();
  void HandleScreenshotTranslation();
  // The common run of every kind (the voice route calls it with kind "voice").
  void RunMavlinTranslation(MavlinTranslationRequest req);

  bool TryBeginScreenshotTranslation();
  void FinishScreenshotTranslation();

  // The direction of the kind from the current settings.
  config::TranslationDirection Direction(std::string_view kind) const;
  // One exchange with the bridge; the translated text.
  base::Result<std::string> SendMavlinTranslation(const base::Context& ctx,
                                                  const MavlinTranslationRequest& req) const;

  base::Error DeliverVoiceTranslationResult(std::string_view result, std::string_view action_id,
                                            const VoiceTranslationDeliveryContext& delivery);
  void ShowVoiceTranslationInsertFallback(std::string_view text, std::string_view action_id);
  // Copies text and gives the toast that says whether that worked.
  notification::CardOption VoiceTranslationInsertFallbackOption(std::string_view text) const;

  void ShowTranslationProgressCard(const MavlinTranslationRequest& req, std::string_view title);
  // Blocks until the card closes.
  void ShowTranslationResultCard(std::string_view title, std::string_view result,
                                 std::string_view action_id);

  // Ends the requests in flight and refuses new ones; more than one call is harmless.
  void Close();

 private:
  void ShowErrorCard(std::string_view title, std::string_view body, std::string_view action_id);
  product::CopySet CopyTexts() const;

  const TranslationParts parts_;
  const TranslationOptions options_;
  base::Clock& clock_;
  // Ends with Close.
  std::pair<base::Context, base::CancelFunc> root_ = base::WithCancel(base::Context::Background());
  const base::Context& ctx_ = root_.first;

  base::Mutex screenshot_mu_{base::LockRank::kLeaf, "Translation::screenshot_mu_"};  // the flag
  bool screenshot_active_ KORVALUNE_GUARDED_BY(screenshot_mu_) = false;
};

notification::CardOption VoiceTranslationCopyToastOption(const product::CopySet& copy);
notification::CardOption VoiceTranslationCopyFailureToastOption(const product::CopySet& copy);

}  // namespace korvalune::core
