// The dictation engine's runtime side: what connects the streaming engine (core/dictation/) to
// the text channel (core/text/), the write lease, the cards and the clipboard.
//
// - DictationRuntime is the engine's DictationEngineHost and owns the dictation writes of a
//   recording: opening the channel at recording start, typing and replacing at the target
//   captured at the press, never at whatever is in front later (under the write lease, with the
//   failure card and the Accessibility guide), the copy fallback with its toasts and the
//   recognition-failure card. It makes the stream sessions and
//   must outlive them: its destructor cancels the sessions still alive and waits for them.
//
// In the App it is one member, declared after the write lease, the hand-off and the permission
// registry and before the recording that uses it (so it goes after the recording):
//
//   dictation_ = std::make_unique<DictationRuntime>(DictationRuntimeParts{...}, {...});
//
// with the cards of options_.cards or DefaultCardService(), the write lease, the permission
// registry, the App's texts and an adapter (core/app/dictation_runtime_adapter.h) for the
// speech client, the hand-off and the Accessibility guide with the recording's release.
//
// The recording's start then calls CaptureDictationTextSession (and logs its own WARN
// "语音输入目标捕获失败，将在识别完成后转复制兜底" when the error is set) and
// NewDictationStreamSessionWithTrace; the batch path types with InsertDictationTextDelta into the
// target in front at the start.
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

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/dictation/engine_host.h"
#include "core/dictation/stream_session.h"
#include "core/shared/card_service.h"
#include "core/shared/copy_source.h"
#include "core/shared/lock_order.h"
#include "core/shared/permission_registry.h"
#include "core/text/dictation_write_lease.h"
#include "core/text/edit_observer.h"
#include "core/text/handoff.h"
#include "core/text/text_session.h"
#include "core/text/text_target.h"
#include "core/trace/voice_trace.h"
#include "core/voice/recording_collaborators.h"
#include "notification/card_option.h"
#include "product/copy.h"
#include "product/identity.h"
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
// The copy card of a dictation that typed nothing because whether the field is a password field
// could not be told.
notification::CardOption PasswordFieldUnknownCopyToastOption(const product::CopySet& copy);

// ---- The runtime ---------------------------------------------------------------------------

// The speech client in use; it is rebuilt when the speech settings change, so it is read at
// each use. Any thread, no lock held.
class SpeechClientSource {
 public:
  // None when no client is configured.
  virtual std::shared_ptr<stt::STT> SpeechClient() const = 0;

 protected:
  ~SpeechClientSource() = default;
};

// The hand-off of a dictation's target to the user (text::DictationHandoff): its counters and
// the watch of the user's input after the key is released. Any thread, no lock held.
class DictationHandoffSignals : public text::HandoffCounters {
 public:
  // Starts the watch of a writer's user input on a worker (see DictationEngineHost).
  virtual void StartUserInputWatch(std::uint64_t session, const TextTarget& target,
                                   const base::Context& ctx, base::Duration timeout,
                                   bool after_own_input) = 0;

 protected:
  ~DictationHandoffSignals() = default;
};

// The Accessibility permission guide and what opening it takes. Any thread, no lock held.
class AccessibilityGuideHost {
 public:
  // The text-input guide installed by the start command, read at each use; empty when none.
  virtual std::function<void()> TextInputGuide() const = 0;
  // Cancels the running recording before a permission guide opens, logging the source; takes
  // the recording lock itself.
  virtual void ReleaseRecordingForPermission(std::string_view source) = 0;

 protected:
  ~AccessibilityGuideHost() = default;
};

// Where the copy fallback puts a dictation's text. Called on the runtime's card workers.
class CopyFallbackSurface {
 public:
  // Writes the text to the clipboard.
  virtual base::Error SetClipboardText(std::string_view text) = 0;
  // Whether the card layer shows cards (it is off in the embedded runtime).
  virtual bool CardsShown() const = 0;

 protected:
  ~CopyFallbackSurface() = default;
};

// The system's: SetClipboardTextHook and notification::UIEnabled.
CopyFallbackSurface& SystemCopyFallbackSurface();

// What the runtime works with; every member must outlive the runtime.
struct DictationRuntimeParts {
  SpeechClientSource& speech;
  DictationWriteAccess& writes;  // the write lease and its shutdown guard
  DictationHandoffSignals& handoff;
  const CopySource& copy;
  CardService& cards;
  CopyFallbackSurface& copy_fallback;
  PermissionRegistry& permissions;
  AccessibilityGuideHost& accessibility_guide;
  text::TextInput& text;  // the channel's typing and the writes at the cursor
  // What a new recording's start ends: the earlier dictations still finalising and the edit
  // observation; none: nothing to end.
  text::DictationHandoff* earlier = nullptr;
  text::VoiceEditObserver* edits = nullptr;
};

// Plain values of the runtime.
struct DictationRuntimeSettings {
  std::string edition = product::CurrentProduct();
  std::string app_name = product::AppName();
  base::Clock* clock = &base::RealClock();
  base::Context parent = base::Context::Background();  // the scope of the stream sessions
};

// "no replacement text channel on this platform": the answer to a demoted dictation's request
// for a replacement channel; the dictation goes on typing at the cursor.
const base::Error& ErrNoFallbackTextChannel();

struct DictationTextCapture {
  std::shared_ptr<DictationTextSink> sink;  // none when the capture failed
  base::Error err;
};

// The engine's host and, for the voice recording, where dictated text goes.
class DictationRuntime final : public DictationEngineHost, public DictationOutput {
 public:
  explicit DictationRuntime(DictationRuntimeParts parts, DictationRuntimeSettings settings = {});
  // Cancels the stream sessions still alive and waits for them (at most 20 s), then joins the
  // card workers.
  ~DictationRuntime() override;
  DictationRuntime(const DictationRuntime&) = delete;
  DictationRuntime& operator=(const DictationRuntime&) = delete;

  // The dictation channel of a recording: the platform's choice, else none with the capture
  // error (the recognised text then ends in the copy fallback).
  DictationTextCapture CaptureDictationTextSession(std::uint64_t session_id);
  // The engine of one dictation over the channel (or the channel's capture error).
  std::shared_ptr<DictationStreamSession> NewDictationStreamSessionWithTrace(
      std::uint64_t session_id, std::shared_ptr<DictationTextSink> sink, base::Error sink_err,
      VoiceInputLatencyTrace trace);

  // Types text into target itself under the write lease, through the gate before every run:
  // nothing when target is none or not in front ("dictation frozen target changed", no card).
  // A refused lease or gate is returned as it is; any other failure is logged, shown on the "Cannot
  // type" card when ShouldShowDictationFailureCard, and leads to the Accessibility guide when one
  // is installed. Success clears the "accessibility" permission issue.
  [[nodiscard]] base::Error InsertDictationTextDelta(std::string_view text,
                                                     const std::optional<TextTarget>& target,
                                                     const text::WriteGate& gate);
  // Copies the trimmed text to the clipboard and, with a user interface, shows a toast saying
  // whether that worked; nothing once shutting down or for a blank text.
  void ShowDictationCopyFallback(std::string_view text);
  // Puts text on the clipboard off the caller's thread and shows the card that says so
  // (`copied` gives its words), or the failure card when the clipboard refused it.
  void PostCopyFallback(std::string_view text,
                        notification::CardOption (*copied)(const product::CopySet&));
  // Puts the text on the clipboard; the card that says so (`copied`), or the failure card.
  notification::CardOption DictationCopyFallbackOption(
      std::string_view text, const notification::CardOption& copied) const;
  // The Accessibility guide for a missing-permission error: the recording is released, the
  // permission issue recorded and the guide opened on a worker.
  void ShowAccessibilityGuideForError(const base::Error& err);
  void OpenAccessibilityPermissionGuide();

  // DictationOutput
  void HandOffEarlierDictations() override;
  void CancelEditObservation() override;
  void NotePress() override;
  void ForgetPress() override;
  base::Result<std::shared_ptr<DictationTextSink>> OpenTextChannel(std::uint64_t session) override;
  std::shared_ptr<DictationStreamSession> NewStreamSession(std::uint64_t session,
                                                           std::shared_ptr<DictationTextSink> sink,
                                                           base::Error sink_err,
                                                           VoiceInputLatencyTrace trace) override;
  std::optional<TextTarget> CapturePressTarget() override;
  text::WriteGate WriteGateFromNow() override;
  text::InputWatchHandle WatchUserInput(std::uint64_t session,
                                        const std::optional<TextTarget>& target) override;
  base::Error InsertTextDelta(std::string_view text, const std::optional<TextTarget>& target,
                              const text::WriteGate& gate) override;

  // DictationEngineHost (ShowCopyFallback and ShowPasswordFieldRefusal serve both)
  std::shared_ptr<stt::STT> SpeechClient() override;
  base::Result<TextTarget> CaptureCursorTarget() override;
  bool CursorTargetInFront(const TextTarget& target) override;
  base::Error InsertTextDelta(std::string_view delta, const TextTarget& target,
                              const DictationWriteGuard& gate) override;
  base::Result<std::shared_ptr<DictationTextSink>> NewFallbackTextSink(
      std::string_view applied_text) override;
  bool ShuttingDown() override { return parts_.writes.ShuttingDown(); }
  void StartUserInputWatch(std::uint64_t session_id, const TextTarget& target,
                           const base::Context& ctx, base::Duration timeout,
                           bool after_own_input) override {
    parts_.handoff.StartUserInputWatch(session_id, target, ctx, timeout, after_own_input);
  }
  base::Error ReplaceTextAtTarget(std::string_view old_text, std::string_view new_text,
                                  const TextTarget& target,
                                  const DictationWriteGuard& gate) override;
  void ShowCopyFallback(std::string_view text) override { ShowDictationCopyFallback(text); }
  void ShowPasswordFieldUnknownCopy(std::string_view text) override;
  void ShowPasswordFieldRefusal() override;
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
  // Under the lease: the gate, then the write into target; the gate and the shutdown check
  // guard every run and deletion.
  base::Error InsertDelta(std::string_view text, const TextTarget& target,
                          const DictationWriteGuard& gate);
  base::Error Replace(std::string_view old_text, std::string_view new_text,
                      const TextTarget& target, const DictationWriteGuard& gate);
  // The steps both writes share: the lease and the gate; write then types to its target itself,
  // which every run checks (ErrDictationFrozenTargetChanged when it no longer holds).
  using Write = std::function<base::Error(const text::DictationWriteGuard& guard)>;
  struct WriteOutcome {
    base::Error err;
    bool refused = false;  // by the lease or the gate, before anything was tried
  };
  WriteOutcome WriteUnderLease(const DictationWriteGuard& gate, const Write& write);

  const DictationRuntimeParts parts_;
  const DictationRuntimeSettings settings_;
  const std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  base::BlockingPool workers_;  // last: joined first
};

}  // namespace korvalune::core
