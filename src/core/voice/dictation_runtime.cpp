/*
 * Types and replaces dictated text in a pinned target, and falls back to the clipboard and cards
 * when that does not work. Both typing overloads meet in InsertDelta, and replacement goes through
 * Replace; each runs its write inside WriteUnderLease, which holds the lease, asks the gate,
 * writes and lets go. Only InsertDelta turns a failed write into a log line, a card or the
 * permission guide. Copy fallbacks and the guide run on workers_, so callers do not wait for them.
 * Stream sessions are counted in sessions_, shared by the factory, each session's deleter and the
 * destructor.
 */
#include "core/voice/dictation_runtime.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "core/text/typing.h"
#include "core/translation/translation.h"
#include "core/voice/speech_setup.h"
#include "core/voice/voice_recording.h"
#include "log/crash_guard.h"
#include "log/vlog.h"
#include "notification/cards.h"
#include "product/identity.h"

namespace korvalune::core {

using namespace std::chrono_literals;

namespace {

// How long the destructor waits for the stream sessions it cancelled.
constexpr base::Duration kSessionDrainLimit = 20s;
// The bound of a watch of the user's input for a text not written yet (its writer ends it
// sooner): beyond the longest recognition and translation requests.
constexpr base::Duration kUnwrittenInputWatchLimit = 5min;

}  // namespace

// One static object serves every call, so the returned reference stays valid for the rest of the
// program.
const base::Error& ErrNoFallbackTextChannel() {
  static const base::Error e("no replacement text channel on this platform");
  return e;
}

// ---- Texts and cards ----------------------------------------------------------------------

bool ShouldShowDictationFailureCard(const base::Error& err, std::string_view edition,
                                    std::string_view app_name) {
  if (base::Is(err, ErrDictationTextSessionExpired()) ||
      base::Is(err, text::ErrDictationTextTargetChanged())) {
    return false;
  }
  // Only the card is held back here. For a permission error in the managed edition InsertDelta
  // skips the card but still goes on to the guide, if one is installed.
  if (edition == product::kEditionManaged && IsAccessibilityPermissionError(err, app_name)) {
    return false;
  }
  return true;
}

// Passed by address to PostCopyFallback, as is PasswordFieldUnknownCopyToastOption, so both must
// keep the signature of its `copied` parameter.
notification::CardOption DictationCopyToastOption(const product::CopySet& copy) {
  return notification::ToastCardOption(copy.IsEnglish() ? "Full text copied to clipboard."
                                                        : "完整文字已复制到剪贴板");
}

notification::CardOption PasswordFieldUnknownCopyToastOption(const product::CopySet& copy) {
  return notification::ToastCardOption(
      copy.IsEnglish()
          ? "Could not tell whether this is a password field, so nothing was typed. Full text "
            "copied to clipboard."
          : "无法确认是否为密码框，未写入文字；完整文字已复制到剪贴板");
}

notification::CardOption DictationCopyFailureToastOption(const product::CopySet& copy) {
  return notification::ToastCardOption(copy.IsEnglish()
                                           ? "Not fully inserted. Please dictate again."
                                           : "未能完整写入，请重新语音输入");
}

// ---- The runtime ---------------------------------------------------------------------------

namespace {

// Stateless adapter from the interface to the process-wide clipboard hook and card switch, which
// is why one shared instance is enough.
class SystemSurface final : public CopyFallbackSurface {
 public:
  base::Error SetClipboardText(std::string_view text) override {
    return SetClipboardTextHook(text);
  }
  bool CardsShown() const override { return notification::UIEnabled(); }
};

}  // namespace

// The function-local static outlives any runtime that is destroyed before program exit, as
// DictationRuntimeParts requires of its members.
CopyFallbackSurface& SystemCopyFallbackSurface() {
  static SystemSurface surface;
  return surface;
}

// The parts are references and plain pointers, so copying the struct copies no service; the
// runtime owns none of them.
DictationRuntime::DictationRuntime(DictationRuntimeParts parts, DictationRuntimeSettings settings)
    : parts_(parts), settings_(std::move(settings)) {}

// Works in three steps: collect the live sessions, cancel them, then wait for the count to reach
// zero. When the body ends, workers_ is destroyed before the other members, so posted tasks that
// use `this` still find parts_ and settings_ intact.
DictationRuntime::~DictationRuntime() {
  std::vector<std::shared_ptr<DictationStreamSession>> alive;
  {
    // Held only while collecting. Cancelling or dropping a session under this lock could run its
    // deleter on this thread, and the deleter takes the same mutex.
    base::MutexLock lock(sessions_->mu);
    for (const std::weak_ptr<DictationStreamSession>& w : sessions_->live) {
      if (std::shared_ptr<DictationStreamSession> s = w.lock()) alive.push_back(std::move(s));
    }
    sessions_->live.clear();
  }
  // Cancelled, a background finaliser stops recognising and lets its session go.
  for (const std::shared_ptr<DictationStreamSession>& s : alive) s->Cancel();
  // These strong references must go before the wait: each one held here would keep its session
  // undeleted and the count above zero until the limit ran out.
  alive.clear();
  base::MutexLock lock(sessions_->mu);
  // Waits on the count rather than on the weak pointers, because a weak pointer already reads as
  // expired while the session's destructor is still running.
  const bool drained = sessions_->cv.WaitFor(
      sessions_->mu, kSessionDrainLimit,
      [&]() KORVALUNE_REQUIRES(sessions_->mu) { return sessions_->count == 0; });
  if (!drained) {
    log::Error("语音输入会话未在退出前结束", "sessions", sessions_->count);
  }
}

product::CopySet DictationRuntime::CopyTexts() const { return parts_.copy.Copy(); }

// The earlier-dictation hand-off and the edit observer are the two optional parts; when one is
// null its call does nothing.
void DictationRuntime::HandOffEarlierDictations() {
  if (parts_.earlier != nullptr) parts_.earlier->HandOffForNewRecording();
}

void DictationRuntime::CancelEditObservation() {
  if (parts_.edits != nullptr) parts_.edits->CancelVoiceEditObservation();
}

void DictationRuntime::NotePress() { parts_.text.NotePress(); }

void DictationRuntime::ForgetPress() { parts_.text.ForgetPress(); }

base::Result<std::shared_ptr<DictationTextSink>> DictationRuntime::OpenTextChannel(
    std::uint64_t session) {
  DictationTextCapture capture = CaptureDictationTextSession(session);
  // CaptureDictationTextSession sets the error whenever it has no sink, so testing the error alone
  // is enough.
  if (capture.err) return std::unexpected(std::move(capture.err));
  return std::move(capture.sink);
}

std::shared_ptr<DictationStreamSession> DictationRuntime::NewStreamSession(
    std::uint64_t session, std::shared_ptr<DictationTextSink> sink, base::Error sink_err,
    VoiceInputLatencyTrace trace) {
  return NewDictationStreamSessionWithTrace(session, std::move(sink), std::move(sink_err),
                                            std::move(trace));
}

// Drops the capture error and keeps only the absence of a target. Later that absence makes
// WatchUserInput return no handle and InsertDictationTextDelta refuse the text.
std::optional<TextTarget> DictationRuntime::CapturePressTarget() {
  base::Result<TextTarget> front = CaptureCursorTarget();
  if (!front) return std::nullopt;
  return *front;
}

text::WriteGate DictationRuntime::WriteGateFromNow() {
  return text::WriteGate(parts_.writes, parts_.handoff);
}

text::InputWatchHandle DictationRuntime::WatchUserInput(std::uint64_t session,
                                                        const std::optional<TextTarget>& target) {
  if (!target) return nullptr;  // nothing is typed without a target: nothing to watch
  // The cancel function moves into the returned handle, so the watch lasts until the handle
  // releases it or the time limit passes. The context hangs off Background, not settings_.parent,
  // so cancelling the sessions' scope does not end this watch.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  parts_.handoff.StartUserInputWatch(session, *target, ctx, kUnwrittenInputWatchLimit, false);
  return text::InputWatchUntilReleased(std::move(cancel));
}

base::Error DictationRuntime::InsertTextDelta(std::string_view text,
                                              const std::optional<TextTarget>& target,
                                              const text::WriteGate& gate) {
  return InsertDictationTextDelta(text, target, gate);
}

DictationTextCapture DictationRuntime::CaptureDictationTextSession(std::uint64_t /*session_id*/) {
  base::Result<std::shared_ptr<DictationTextSink>> opened =
      text::NewDictationTextSessionHook(parts_.text);
  // Success with a null sink counts as a failure too: it gets its own error below, so a caller
  // sees either a sink or an error, never neither.
  if (opened && *opened != nullptr) return {std::move(*opened), {}};
  return {nullptr, opened ? base::Error("dictation text session unavailable") : opened.error()};
}

std::shared_ptr<DictationStreamSession> DictationRuntime::NewDictationStreamSessionWithTrace(
    std::uint64_t session_id, std::shared_ptr<DictationTextSink> sink, base::Error sink_err,
    VoiceInputLatencyTrace trace) {
  // The deleter tells the destructor when the last holder (a background finaliser included)
  // has let go, since the session keeps a reference to this runtime.
  std::shared_ptr<DictationStreamSession> session(
      new DictationStreamSession(*this, session_id, std::move(sink), std::move(sink_err),
                                 std::move(trace), settings_.parent, *settings_.clock),
      [sessions = sessions_](DictationStreamSession* s) {
        // The session is deleted before the count drops, so a count of zero means every session
        // destructor has finished. The captured shared pointer keeps the mutex and the count alive
        // even if the runtime's wait timed out and the runtime is gone.
        delete s;
        base::MutexLock lock(sessions->mu);
        --sessions->count;
        sessions->cv.NotifyAll();
      });
  // Declared after `session`, so if the push below throws, the lock is released before the
  // session's deleter needs it. Counting this late is fine, since `session` itself keeps the
  // deleter from running first.
  base::MutexLock lock(sessions_->mu);
  ++sessions_->count;
  // Prunes ended sessions at each new one, so the list does not grow with every dictation made.
  std::erase_if(sessions_->live, [](const auto& w) { return w.expired(); });
  sessions_->live.push_back(session);
  return session;
}

base::Error DictationRuntime::InsertDictationTextDelta(std::string_view text,
                                                       const std::optional<TextTarget>& target,
                                                       const text::WriteGate& gate) {
  // A missing target gives the same error as one that lost the focus, so callers can treat both
  // alike. No lease is taken and no card is shown.
  if (!target) return text::ErrDictationFrozenTargetChanged();
  return InsertDelta(text, *target, gate.Guard());
}

// The lease is given back by hand on each path that obtained it, so a new early return here must
// call it too. `refused` tells InsertDelta that nothing was tried.
DictationRuntime::WriteOutcome DictationRuntime::WriteUnderLease(const DictationWriteGuard& gate,
                                                                 const Write& write) {
  base::Result<DictationWriteAccess::Release> lease = parts_.writes.Acquire();
  if (!lease) return {lease.error(), true};
  // Asked once the lease is held, so anything that closed the gate before the lease was granted
  // still stops the write.
  if (base::Error err = gate()) {
    (*lease)();
    return {std::move(err), true};
  }
  // The press's target itself, which every run checks (a target gone is the frozen target's
  // change); typing never goes to a capture of the front taken now. The gate is the writer's
  // own, which the lease's shutdown is part of.
  base::Error err = write(gate);
  (*lease)();
  return {std::move(err)};
}

base::Error DictationRuntime::InsertDelta(std::string_view text, const TextTarget& target,
                                          const DictationWriteGuard& gate) {
  // The lease is already released when this returns, so the card and the guide below, which may
  // cancel the recording, run without it.
  auto [err, refused] = WriteUnderLease(gate, [&](const text::DictationWriteGuard& guard) {
    return parts_.text.InsertTextAtPinnedTargetGuarded(text, target, guard);
  });
  // A refusal says nothing about the target or the permission, so it neither clears the permission
  // issue nor counts as a failure to report.
  if (refused) return err;
  if (!err) {
    // Text that went in proves the permission is there, so an issue recorded by an earlier failure
    // is withdrawn.
    parts_.permissions.Clear(kPermissionAccessibility);
    return {};
  }
  log::Error("语音输入失败", "err", err);
  // A target that lost the focus is no window problem: the text goes to the copy fallback,
  // which tells the user.
  const bool moved = base::Is(err, text::ErrDictationFrozenTargetChanged());
  if (!moved && ShouldShowDictationFailureCard(err, settings_.edition, settings_.app_name)) {
    const InputFailureCopy texts = DictationInputFailureCopy(CopyTexts(), err);
    notification::CardOption opt =
        notification::SimpleCard(texts.title, texts.body, notification::kCardError, 5);
    parts_.cards.ShowAsync(opt);
  }
  // Reached for every failed write, with or without a card; ShowAccessibilityGuideForError itself
  // ignores errors that are not about the permission.
  if (parts_.accessibility_guide.TextInputGuide()) ShowAccessibilityGuideForError(err);
  return err;
}

// Unlike InsertDelta, hands back only the error: no log line, card, guide or change to the
// permission issue, and the caller cannot tell a refusal from a failed write.
base::Error DictationRuntime::Replace(std::string_view old_text, std::string_view new_text,
                                      const TextTarget& target, const DictationWriteGuard& gate) {
  return WriteUnderLease(gate,
                         [&](const text::DictationWriteGuard& guard) {
                           return parts_.text.ReplaceTextAtPinnedTargetGuarded(old_text, new_text,
                                                                               target, guard);
                         })
      .err;
}

void DictationRuntime::ShowAccessibilityGuideForError(const base::Error& err) {
  if (!IsAccessibilityPermissionError(err, settings_.app_name)) return;
  // The recording is released before the guide is posted, so it is not still running when the
  // guide opens.
  parts_.accessibility_guide.ReleaseRecordingForPermission("accessibility");
  OpenAccessibilityPermissionGuide();
}

void DictationRuntime::OpenAccessibilityPermissionGuide() {
  parts_.permissions.Record(kPermissionAccessibility, "user_action", "Privacy_Accessibility",
                            false);
  // Read again although InsertDelta has just checked it, since the guide may be replaced or
  // removed in between. The permission issue is recorded even when there is none.
  std::function<void()> guide = parts_.accessibility_guide.TextInputGuide();
  if (guide) workers_.Post(std::move(guide));
}

void DictationRuntime::ShowPasswordFieldRefusal() {
  if (parts_.writes.ShuttingDown()) return;
  log::Warn("语音输入目标是密码框，未写入文字");
  workers_.Post([this] {
    (void)log::RunGuarded("语音输入密码框提示", [&] {
      if (!parts_.copy_fallback.CardsShown()) return;
      const product::CopySet copy = CopyTexts();
      parts_.cards.ShowAsync(notification::ToastCardOption(
          copy.IsEnglish() ? "Dictation does not type into password fields."
                           : "语音输入不会写入密码框"));
    });
  });
}

void DictationRuntime::ShowDictationCopyFallback(std::string_view text) {
  PostCopyFallback(text, DictationCopyToastOption);
}

void DictationRuntime::ShowPasswordFieldUnknownCopy(std::string_view text) {
  // PostCopyFallback makes the same test; it is repeated here so that the warning is not logged
  // when nothing will be copied.
  if (parts_.writes.ShuttingDown() || base::TrimSpace(text).empty()) return;
  log::Warn("语音输入无法确认目标是否为密码框，未写入文字，转复制兜底");
  PostCopyFallback(text, PasswordFieldUnknownCopyToastOption);
}

// `copied` is a function rather than a finished card, so the wording is chosen on the worker from
// the texts current at that moment. The text is copied into the task because the caller's view may
// be gone by the time it runs.
void DictationRuntime::PostCopyFallback(
    std::string_view text, notification::CardOption (*copied)(const product::CopySet&)) {
  if (parts_.writes.ShuttingDown() || base::TrimSpace(text).empty()) return;
  // The clipboard gets the text whether or not cards are shown: without the card layer (the
  // embedded runtime) the WARN line and the summary's copy_fallback tell the companion.
  workers_.Post([this, text = std::string(text), copied] {
    // A crash is logged by the guard.
    (void)log::RunGuarded("语音输入复制兜底", [&] {
      notification::CardOption toast = DictationCopyFallbackOption(text, copied(CopyTexts()));
      if (parts_.copy_fallback.CardsShown()) parts_.cards.ShowWithActions(toast);
    });
  });
}

// Does not test for blank text itself; PostCopyFallback has done so. The success card arrives
// ready-made and is dropped if the clipboard write fails, so a card never claims a copy that did
// not happen.
notification::CardOption DictationRuntime::DictationCopyFallbackOption(
    std::string_view text, const notification::CardOption& copied) const {
  if (base::Error err = parts_.copy_fallback.SetClipboardText(base::TrimSpace(text))) {
    log::Warn("完整文字写入剪贴板失败", "err", err);
    return DictationCopyFailureToastOption(CopyTexts());
  }
  return copied;
}

// Hands the card to the service on the caller's thread, without a worker or the CardsShown test
// used by the copy fallback. Hearing nothing is shown as a neutral card for 3 seconds, a real
// failure as an error card for 5.
void DictationRuntime::ShowRecognitionFailure(const base::Error& err) {
  const product::CopySet copy = CopyTexts();
  notification::CardOption opt;
  if (IsNoSpeechRecognitionError(err)) {
    opt.title = copy.no_speech_title;
    opt.body = copy.no_speech_body;
    opt.card_type = notification::kCardNeutral;
    opt.duration_sec = 3;
  } else {
    opt.title = copy.stt_failed_title;
    opt.body = SpeechFailureBodyForError(copy.stt_failed_body, err);
    opt.card_type = notification::kCardError;
    opt.duration_sec = 5;
  }
  parts_.cards.ShowAsync(opt);
}

// ---- DictationEngineHost -------------------------------------------------------------------

std::shared_ptr<stt::STT> DictationRuntime::SpeechClient() { return parts_.speech.SpeechClient(); }

base::Result<TextTarget> DictationRuntime::CaptureCursorTarget() {
  return parts_.text.CaptureTypingTarget();
}

bool DictationRuntime::CursorTargetInFront(const TextTarget& target) {
  // Validation returns an error when the target no longer holds, so no error means it is still in
  // front.
  return !parts_.text.ValidateTypingTarget(target);
}

base::Error DictationRuntime::InsertTextDelta(std::string_view delta, const TextTarget& target,
                                              const DictationWriteGuard& gate) {
  return InsertDelta(delta, target, gate);
}

// Refuses whatever was already applied, which is why the argument is ignored.
base::Result<std::shared_ptr<DictationTextSink>> DictationRuntime::NewFallbackTextSink(
    std::string_view /*applied_text*/) {
  return std::unexpected(ErrNoFallbackTextChannel());
}

base::Error DictationRuntime::ReplaceTextAtTarget(std::string_view old_text,
                                                  std::string_view new_text,
                                                  const TextTarget& target,
                                                  const DictationWriteGuard& gate) {
  return Replace(old_text, new_text, target, gate);
}

}  // namespace korvalune::core
