// The dictation engine's runtime side: what connects the streaming engine (core/dictation/) to
// the text channel (core/text/), the write lease, the cards and the clipboard.
//
// - DictationRuntime is the engine's DictationEngineHost and owns the dictation writes of a
//   recording: opening the channel at recording start, typing and replacing at the cursor
//   (under the write lease, with the failure card and the Accessibility guide), the copy
//   fallback with its toasts and the recognition-failure card. It makes the stream sessions and
//   must outlive them: its destructor cancels the sessions still alive and waits for them.
//
// In the App it is one member, declared after the write lease, the hand-off and the permission
// registry and before the recording that uses it (so it goes after the recording):
//
//   DictationRuntime dictation_{AppDictationRuntimeEnv(*this, cards)};
//
// where cards is options_.cards or DefaultCardService(); the recording's permission release
// (release_recording_for_permission) is the one seam the App sets besides.
//
// The recording's start then calls CaptureDictationTextSession (and logs its own WARN
// "语音输入目标捕获失败，将在识别完成后转复制兜底" when the error is set) and
// NewDictationStreamSessionWithTrace; the batch path types with InsertDictationTextDelta.
//
// Threads: every operation may be called from any thread. Cards of the copy fallback and the
// permission guide run on workers the runtime owns and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/worker_group.h"
#include "core/dictation/stream_session.h"
#include "core/dictation/text_sink.h"
#include "core/shared/card_service.h"
#include "core/shared/lock_order.h"
#include "core/shared/permission_registry.h"
#include "core/text/dictation_write_lease.h"
#include "core/text/text_session.h"
#include "core/text/text_target.h"
#include "core/trace/voice_trace.h"
#include "notification/card_option.h"
#include "product/copy.h"
#include "stt/stt.h"

namespace korvalune::core {

// ---- Texts and cards ----------------------------------------------------------------------

// False for a refused lease ("dictation text session expired") and a moved target ("dictation
// text target changed"), and in the managed edition for a missing Accessibility permission;
// true otherwise.
bool ShouldShowDictationFailureCard(const base::Error& err, std::string_view edition,
                                    std::string_view app_name);

// The two toasts of the copy fallback.
notification::CardOption DictationCopyToastOption(const product::CopySet& copy);
notification::CardOption DictationCopyFailureToastOption(const product::CopySet& copy);

// ---- The runtime ---------------------------------------------------------------------------

// What the runtime uses of the App; an empty member takes the default named beside it.
struct DictationRuntimeEnv {
  std::function<std::shared_ptr<stt::STT>()> speech_client;                   // none
  std::function<base::Result<DictationWriteLease::Release>()> acquire_write;  // required
  std::function<base::Error()> write_allowed;                                 // required
  std::function<bool()> shutting_down;                                        // required
  std::function<std::uint64_t()> handoff_epoch;                               // required
  std::function<std::uint64_t()> supersede_epoch;                             // 0
  // Starts the watch of a dictation's user input (see DictationEngineHost); none.
  std::function<void(std::uint64_t session, const base::Context& ctx, base::Duration timeout,
                     std::function<bool()> released)>
      start_user_input_watch;
  std::function<product::CopySet()> copy;  // product::Copy of the build's default locale
  CardService* cards = nullptr;            // DefaultCardService()
  // The copy fallback's clipboard write; SetClipboardTextHook.
  std::function<base::Error(std::string_view)> set_clipboard;
  std::function<bool()> ui_enabled;  // notification::UIEnabled
  PermissionRegistry* permissions = nullptr;
  // The text-input guide installed by the start command (read at each use); none.
  std::function<std::function<void()>()> text_input_guide;
  // Cancels the running recording before a permission guide, logging the source; nothing.
  std::function<void(std::string_view source)> release_recording_for_permission;
  // The channel choice and the fallback channel; text::NewDictationTextSessionHook and
  // text::NewSendInputFallbackTextSessionHook.
  std::function<base::Result<std::shared_ptr<DictationTextSink>>()> new_text_session;
  std::function<base::Result<std::shared_ptr<DictationTextSink>>(std::string_view)>
      new_fallback_session;
  // The frontmost process as a typing target; text::CaptureDarwinProcessTextInputTarget.
  std::function<base::Result<text::VoiceTranslationTarget>()> capture_target;
  std::string edition;                                 // product::CurrentProduct()
  std::string app_name;                                // product::AppName()
  base::Clock* clock = nullptr;                        // the real clock
  base::Context parent = base::Context::Background();  // the scope of the stream sessions
};

struct DictationTextCapture {
  std::shared_ptr<DictationTextSink> sink;  // none when the capture failed
  base::Error err;
};

class DictationRuntime final : public DictationEngineHost {
 public:
  explicit DictationRuntime(DictationRuntimeEnv env);
  // Cancels the stream sessions still alive and waits for them (at most 20 s), then joins the
  // card workers.
  ~DictationRuntime() override;
  DictationRuntime(const DictationRuntime&) = delete;
  DictationRuntime& operator=(const DictationRuntime&) = delete;

  // The dictation channel of a recording: the platform's choice, else its fallback channel,
  // else none with the capture error.
  DictationTextCapture CaptureDictationTextSession(std::uint64_t session_id);
  // The engine of one dictation over the channel (or the channel's capture error).
  std::shared_ptr<DictationStreamSession> NewDictationStreamSessionWithTrace(
      std::uint64_t session_id, std::shared_ptr<DictationTextSink> sink, base::Error sink_err,
      VoiceInputLatencyTrace trace);

  // Types text at the cursor of the frontmost process under the write lease. A refused lease
  // is returned as it is; any other failure is logged, shown on the "Cannot type" card when
  // ShouldShowDictationFailureCard, and leads to the Accessibility guide when one is installed.
  // Success clears the "accessibility" permission issue.
  [[nodiscard]] base::Error InsertDictationTextDelta(std::string_view text);
  // Replaces old_text just typed at the cursor by new_text under the write lease; errors are
  // returned as they are.
  [[nodiscard]] base::Error ReplaceDictationTextAtCursor(std::string_view old_text,
                                                         std::string_view new_text);
  // The check of a send-input target stored for the recording; none is ever stored here.
  [[nodiscard]] base::Error CheckRecordingSendInputGuard() const { return {}; }
  // Copies the trimmed text to the clipboard and, with a user interface, shows a toast saying
  // whether that worked; nothing once shutting down or for a blank text.
  void ShowDictationCopyFallback(std::string_view text);
  notification::CardOption DictationCopyFallbackOption(std::string_view text) const;
  // The Accessibility guide for a missing-permission error: the recording is released, the
  // permission issue recorded and the guide opened on a worker.
  void ShowAccessibilityGuideForError(const base::Error& err);
  void OpenAccessibilityPermissionGuide();

  // DictationEngineHost
  std::shared_ptr<stt::STT> SpeechClient() override;
  base::Result<std::function<void()>> AcquireWriteLease() override;
  base::Error CheckWriteAllowed() override { return env_.write_allowed(); }
  base::Result<DictationCursorTarget> CaptureCursorTarget() override;
  base::Error InsertTextDelta(std::string_view delta,
                              const std::optional<DictationCursorTarget>& pinned,
                              const DictationWriteGuard& gate) override;
  base::Result<std::shared_ptr<DictationTextSink>> NewFallbackTextSink(
      std::string_view applied_text) override;
  bool ShuttingDown() override { return env_.shutting_down(); }
  std::uint64_t HandoffEpoch() override { return env_.handoff_epoch(); }
  std::uint64_t SupersedeEpoch() override {
    return env_.supersede_epoch ? env_.supersede_epoch() : 0;
  }
  void StartUserInputWatch(std::uint64_t session_id, const base::Context& ctx,
                           base::Duration timeout, std::function<bool()> released) override {
    if (env_.start_user_input_watch) {
      env_.start_user_input_watch(session_id, ctx, timeout, std::move(released));
    }
  }
  base::Error ReplaceTextAtCursor(std::string_view old_text, std::string_view new_text,
                                  const std::optional<DictationCursorTarget>& pinned,
                                  const DictationWriteGuard& gate) override;
  void ShowCopyFallback(std::string_view text) override { ShowDictationCopyFallback(text); }
  // The no-speech card when the service heard nothing, else "Speech recognition was not
  // completed" with the reason.
  void ShowRecognitionFailure(const base::Error& err) override;

 private:
  // The stream sessions made here and not yet destroyed; shared with their deleters.
  struct Sessions {
    base::Mutex mu{base::LockRank::kLeaf, "DictationRuntime::Sessions::mu"};
    base::CondVar cv;
    std::vector<std::weak_ptr<DictationStreamSession>> live KORVALUNE_GUARDED_BY(mu);
    int count KORVALUNE_GUARDED_BY(mu) = 0;
  };

  product::CopySet CopyTexts() const;
  // The typing target now, refused (ErrDictationFrozenTargetChanged) when it is not pinned.
  base::Result<text::VoiceTranslationTarget> PinnedTarget(const DictationCursorTarget& pinned);
  // Under the lease: the gate (when set), then the write; the gate and the shutdown check
  // guard every run and deletion.
  base::Error InsertDelta(std::string_view text,
                          const std::optional<DictationCursorTarget>& pinned,
                          const DictationWriteGuard& gate);
  base::Error Replace(std::string_view old_text, std::string_view new_text,
                      const std::optional<DictationCursorTarget>& pinned,
                      const DictationWriteGuard& gate);
  text::DictationWriteGuard GuardWith(const DictationWriteGuard& gate);

  DictationRuntimeEnv env_;
  const std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  base::WorkerGroup workers_;  // last: joined first
};

}  // namespace korvalune::core
