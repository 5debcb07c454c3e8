// The write layer of a dictation stream session: the pacer's entry, commits through the write
// channel or typed at the cursor, the channel's fallback and its demotion to typing at the
// cursor, the end of the writes, and the hand-off baseline with the watch of the user's input.
#include "core/dictation/write_layer.h"

#include <limits>

#include "base/text.h"
#include "core/dictation/stream_session.h"
#include "log/vlog.h"

namespace korvalune::core {

namespace {

std::int64_t Runes(std::string_view s) { return static_cast<std::int64_t>(base::RuneCount(s)); }

}  // namespace

// ---- Pacer -----------------------------------------------------------------------------

void DictationWriteLayer::EnqueuePacedCommit(std::string target) {
  s_.pacer_.Enqueue(std::move(target));
}

void DictationWriteLayer::FlushPacer() { s_.pacer_.Flush(); }

void DictationWriteLayer::RewriteCorrectedTail(const std::string& text) {
  const base::Result<bool> rewritten =
      s_.realtime_mode_.RewriteCursorTail(text, std::numeric_limits<std::int64_t>::max());
  if (!rewritten) {
    log::Debug("语音输入流式改写失败", "session", s_.session_id_, "err", rewritten.error());
  } else if (!*rewritten) {
    // No safe rewrite (the text went to more than one process): the release pass corrects it.
    log::Debug("语音输入流式改写留待收尾", "session", s_.session_id_, "chars", Runes(text));
  }
}

bool DictationWriteLayer::InputFailed() {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.cursor().input_failed();
}

base::Error DictationWriteLayer::WriteCommitText(std::string_view text) {
  base::Result<DictationWriteStats> written = WriteCommitText(text, false, 0);
  return written ? base::Error() : written.error();
}

void DictationWriteLayer::AwaitWriteIdle() { DictationWriteLockHold write(s_.write_mu_); }

// ---- Write layer -----------------------------------------------------------------------

DictationWriteErrorKind ClassifyDictationWriteError(const base::Error& err) {
  if (base::Is(err, text::ErrDictationTargetNotInFront())) return DictationWriteErrorKind::kWait;
  if (base::Is(err, text::ErrDictationInputHandedOff())) return DictationWriteErrorKind::kHandedOff;
  return DictationWriteErrorKind::kFallBack;
}

namespace {

// A failed write: err, carrying the stats of the attempt.
std::unexpected<base::Error> FailedWrite(const base::Error& err, DictationWriteStats stats) {
  stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
  return std::unexpected(base::Error::Typed(err.Message(), std::move(stats), {err}));
}

}  // namespace

base::Result<DictationWriteStats> DictationWriteLayer::WriteDirectCommit(std::string_view text,
                                                                         bool allow_boundary,
                                                                         std::int64_t chunk) {
  FlushPacer();
  s_.pacer_.ClearTarget();
  return WriteCommitText(text, allow_boundary, chunk);
}

base::Result<DictationWriteStats> DictationWriteLayer::WriteCommitText(std::string_view text,
                                                                       bool allow_boundary,
                                                                       std::int64_t chunk) {
  DictationWriteLockHold write(s_.write_mu_);
  ArmInputWatch();
  const TraceTime start = TraceTime::Now(s_.clock_);
  base::Result<DictationWriteStats> written = WriteRecognizedText(text, allow_boundary);
  const TraceTime end = TraceTime::Now(s_.clock_);
  s_.trace_.RecordTextInput(chunk, start, end, written.has_value(),
                            written.has_value() && HasInserted());
  if (written) {
    NoteFirstWrite();
  } else if (base::Is(written.error(), text::ErrDictationTargetNotInFront())) {
    log::Debug("语音输入目标不在前台，文字等待目标回到前台", "session", s_.session_id_);
  } else {
    s_.NoteError(written.error().Causes().front());  // the channel's own error
  }
  return written;
}

base::Result<std::function<void()>> DictationWriteLayer::AcquireWrite() {
  base::Result<DictationWriteAccess::Release> lease = Gate().Acquire();
  if (!lease) return std::unexpected(lease.error());
  return std::function<void()>(std::move(*lease));
}

text::WriteGate DictationWriteLayer::Gate() const {
  base::MutexLock lock(s_.mu_);
  return s_.handoff_.gate();
}

DictationWriteGuard DictationWriteLayer::WriteGuard() {
  std::shared_ptr<const std::atomic<bool>> ended;
  {
    base::MutexLock lock(s_.mu_);
    ended = s_.writer_.writes_ended_flag();
  }
  // Lock-free: the desktop asks it on its own thread, in the display server's order, right
  // before the keys of a run go out.
  return [gate = Gate(), ended]() -> base::Error {
    if (base::Error err = gate.Check()) return err;
    if (ended->load(std::memory_order_acquire)) return ErrDictationWritesEnded();
    return {};
  };
}

base::Result<DictationWriteStats> DictationWriteLayer::WriteRecognizedText(std::string_view text,
                                                                           bool allow_boundary) {
  DictationWriteStart from;
  {
    base::MutexLock lock(s_.mu_);
    from = s_.writer_.WriteStart();
  }
  DictationWriteStats stats;
  stats.existing_chars = Runes(from.written);
  stats.desired_chars = Runes(text);

  // After the end (copy fallback or abandoned) and after the hand-off nothing is typed.
  if (from.ended || HandedOff()) {
    SetRecognizedText(std::string(text));
    return stats;
  }
  if (from.sink == nullptr) return WriteAtCursor(from, text, allow_boundary, std::move(stats));

  // Through the channel, under the host's write lease.
  if (from.closed_channel) {
    SetRecognizedText(std::string(text));
    return stats;
  }
  base::Result<std::function<void()>> lease = AcquireWrite();
  if (!lease) {
    SetRecognizedText(std::string(text));
    MarkTextSessionFallback(lease.error());
    return FailedWrite(lease.error(), std::move(stats));
  }
  if (from.sink->CanAppend()) {
    return AppendThroughChannel(from, text, allow_boundary, *lease, std::move(stats));
  }
  return MutateThroughChannel(from, text, *lease, std::move(stats));
}

base::Result<DictationWriteStats> DictationWriteLayer::SettleFailedWrite(
    const base::Error& err, std::string_view text, DictationWriteStats stats,
    const std::function<void()>& fall_back) {
  switch (ClassifyDictationWriteError(err)) {
    case DictationWriteErrorKind::kWait:
      // The text waits for the target: the written text stays what the target holds, and the
      // next write types from there.
      return FailedWrite(err, std::move(stats));
    case DictationWriteErrorKind::kHandedOff:
      // Handed off while typing: the rest is not posted.
      SetRecognizedText(std::string(text));
      return stats;
    case DictationWriteErrorKind::kFallBack:
      break;
  }
  fall_back();
  return FailedWrite(err, std::move(stats));
}

base::Result<DictationWriteStats> DictationWriteLayer::AppendThroughChannel(
    const DictationWriteStart& from, std::string_view text, bool allow_boundary,
    const std::function<void()>& release, DictationWriteStats stats) {
  base::Result<DictationCursorAppendMutation> m =
      from.sink->Append(from.written, text, allow_boundary, WriteGuard());
  release();
  if (!m) {
    return SettleFailedWrite(m.error(), text, std::move(stats), [&] {
      SetRecognizedText(std::string(text));
      MarkTextSessionFallback(m.error());
    });
  }
  stats.common_prefix_chars = m->common_prefix_runes;
  stats.anchor_chars = m->anchor_runes;
  stats.appended_chars = Runes(m->delta);
  stats.mode = m->mode;
  stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
  base::MutexLock lock(s_.mu_);
  s_.writer_.NoteAppended(m->written);
  return stats;
}

base::Result<DictationWriteStats> DictationWriteLayer::MutateThroughChannel(
    const DictationWriteStart& from, std::string_view text, const std::function<void()>& release,
    DictationWriteStats stats) {
  DictationTextMutation m =
      from.begun ? from.sink->Update(text, WriteGuard()) : from.sink->Begin(text, WriteGuard());
  release();
  stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
  const DictationTextMutationOutcome outcome = m.result.outcome;
  if (outcome == DictationTextMutationOutcome::kApplied ||
      outcome == DictationTextMutationOutcome::kCommitted) {
    {
      base::MutexLock lock(s_.mu_);
      s_.writer_.NoteMutationApplied(text, m.result,
                                     outcome == DictationTextMutationOutcome::kCommitted);
    }
    if (!m.err) return stats;
    if (outcome == DictationTextMutationOutcome::kCommitted) {
      s_.trace_.RecordInputWarning("stream_mutation_cleanup",
                                   VoiceInputOutcomeName(m.result.input_outcome));
      return stats;
    }
    // Applied, but the channel reports a failure: it stands written, and the channel goes.
    FailTextSessionWrite(m.err);
    return FailedWrite(m.err, std::move(stats));
  }
  if (m.err) {
    return SettleFailedWrite(m.err, text, std::move(stats), [&] {
      {
        base::MutexLock lock(s_.mu_);
        s_.writer_.NoteMutationFailed(m.result);
      }
      SetRecognizedText(std::string(text));
      FailTextSessionWrite(m.err);
    });
  }
  base::MutexLock lock(s_.mu_);
  s_.writer_.NoteMutationPending(text, m.result, from.begun, from.known_mode);
  return stats;
}

base::Result<DictationWriteStats> DictationWriteLayer::WriteAtCursor(
    const DictationWriteStart& from, std::string_view text, bool allow_boundary,
    DictationWriteStats stats) {
  if (from.init_err) {
    SetRecognizedText(std::string(text));
    MarkTextSessionFallback(from.init_err);
    return FailedWrite(from.init_err, std::move(stats));
  }

  // Type only what extends the written text.
  const DictationStreamAppendDecision d =
      DecideDictationStreamAppend(from.written, text, allow_boundary);
  stats.common_prefix_chars = d.common_prefix;
  stats.anchor_chars = d.anchor;
  stats.appended_chars = Runes(d.delta);
  stats.mode = std::string(DictationStreamAppendModeWord(d.mode));
  stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
  std::optional<TextTarget> into;
  if (!d.delta.empty()) {
    {
      base::MutexLock lock(s_.mu_);
      into = s_.writer_.cursor().Pinned();
    }
    // One target per dictation: the process in front at the press (the one pinned at release
    // from then on). While the key is held and another process is in front, the text waits
    // for the target; nothing is typed elsewhere, and without a target nothing at all.
    const bool held = !s_.released_->load();
    if (!into) {
      return SettleFailedWrite(
          held ? text::ErrDictationTargetNotInFront() : text::ErrDictationFrozenTargetChanged(),
          text, std::move(stats), [&] {
            base::MutexLock lock(s_.mu_);
            s_.writer_.cursor().NoteInputFailed();
          });
    }
    if (held && !s_.host_.CursorTargetInFront(*into)) {
      return FailedWrite(text::ErrDictationTargetNotInFront(), std::move(stats));
    }
    if (base::Error e = s_.host_.InsertTextDelta(d.delta, *into, WriteGuard())) {
      if (held && base::Is(e, text::ErrDictationFrozenTargetChanged())) {
        // The target left the front between the check and the write: the text waits.
        e = text::ErrDictationTargetNotInFront();
      }
      return SettleFailedWrite(e, text, std::move(stats), [&] {
        base::MutexLock lock(s_.mu_);
        s_.writer_.cursor().NoteInputFailed();
      });
    }
  }
  base::MutexLock lock(s_.mu_);
  s_.writer_.NoteCursorTyped(into, d.delta, d.written);
  return stats;
}

void DictationWriteLayer::SetRecognizedText(std::string text) {
  base::MutexLock lock(s_.mu_);
  s_.writer_.set_text(std::move(text));
}

base::Error DictationWriteLayer::FreezeTextSessionTarget() {
  std::shared_ptr<DictationTextSink> sink;
  bool pin_cursor = false;
  {
    base::MutexLock lock(s_.mu_);
    pin_cursor = s_.writer_.NeedsCursorPin();
    if (!pin_cursor && !s_.writer_.ChannelOpen()) return {};
    sink = s_.writer_.sink();
  }
  if (pin_cursor) {
    // The text goes into the process in front at the press; from release on it alone gets the
    // rest.
    base::MutexLock lock(s_.mu_);
    s_.writer_.cursor().PinRelease();
    return {};
  }
  if (!sink->CanFreeze()) return {};
  base::Error err = sink->Freeze();
  if (err) MarkTextSessionFallback(err);
  return err;
}

void DictationWriteLayer::MarkTextSessionFallback(const base::Error& err) {
  const DictationFallbackReason reason =
      ClassifyDictationFallbackReason(err, DictationFallbackReason::kMutationFailed);
  base::MutexLock lock(s_.mu_);
  s_.writer_.MarkFallback(reason);
}

void DictationWriteLayer::FailTextSessionWrite(const base::Error& err) {
  bool owned_range = false;
  {
    base::MutexLock lock(s_.mu_);
    owned_range = s_.writer_.owned_range();
  }
  // The owned range proves every write by reading the field back; typing blind after it could
  // not prove anything (and could reach another field of that application): its dictation ends
  // in the copy fallback.
  if (!owned_range && IsDictationTextSessionDemotableError(err)) {
    DemoteTextSessionToCursorAppend(err);
  } else {
    MarkTextSessionFallback(err);
  }
}

void DictationWriteLayer::DemoteTextSessionToCursorAppend(const base::Error& err) {
  std::shared_ptr<DictationTextSink> old;
  std::int64_t applied_chars = 0;
  bool unknown_target = false;
  {
    base::MutexLock lock(s_.mu_);
    const std::optional<std::int64_t> chars = s_.writer_.PinDemotionTarget(&unknown_target);
    if (!chars) return;
    applied_chars = *chars;
  }
  if (unknown_target) {
    MarkTextSessionFallback(err);
    return;
  }
  {
    base::MutexLock lock(s_.mu_);
    old = s_.writer_.Demote();
    if (old == nullptr) return;
  }
  log::Info("语音输入流式文本会话失效，降级为光标续写", "session", s_.session_id_, "appliedChars",
            applied_chars, "reason",
            DictationFallbackReasonName(
                ClassifyDictationFallbackReason(err, DictationFallbackReason::kMutationFailed)),
            "err", err);
  s_.trace_.RecordInputWarning("stream_text_session_demoted",
                               VoiceInputOutcomeName(InputOutcomeValue()));
  old->Abandon().IgnoreError();  // the channel is dropped either way

  base::Result<std::shared_ptr<DictationTextSink>> replacement =
      s_.host_.NewFallbackTextSink(AppliedTextValue());
  if (!replacement || *replacement == nullptr) {
    log::Debug("语音输入降级 SendInput 兜底会话安装失败，维持光标续写", "session", s_.session_id_,
               "err", replacement ? base::Error("no channel") : replacement.error());
    return;
  }
  bool installed = false;
  {
    base::MutexLock lock(s_.mu_);
    installed = s_.writer_.InstallReplacement(*replacement);
  }
  if (installed) {
    log::Info("语音输入降级已安装 SendInput 兜底会话", "session", s_.session_id_, "appliedChars",
              applied_chars);
  } else {
    (*replacement)->Abandon().IgnoreError();  // a newer state won; this channel is not needed
  }
}

void DictationWriteLayer::EndWrites() {
  {
    base::MutexLock lock(s_.mu_);
    s_.writer_.EndWrites();
  }
  // Every write checks the end under the write lock: once it is free, nothing more is typed.
  DictationWriteLockHold write(s_.write_mu_);
}

void DictationWriteLayer::AbandonTextSession() {
  std::shared_ptr<DictationTextSink> sink;
  {
    base::MutexLock lock(s_.mu_);
    sink = s_.writer_.Abandon();
  }
  if (sink != nullptr) sink->Abandon().IgnoreError();  // the text stays as typed
}

bool DictationWriteLayer::HasInserted() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.inserted();
}

std::string DictationWriteLayer::InsertedText() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.text();
}

std::string DictationWriteLayer::AppliedTextValue() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.applied_text();
}

VoiceInputOutcome DictationWriteLayer::InputOutcomeValue() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.InputOutcomeOrDefault();
}

bool DictationWriteLayer::HasTextSession() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.has_channel();
}

bool DictationWriteLayer::TextSessionFallback() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.fallback();
}

DictationFallbackReason DictationWriteLayer::TextSessionFallbackReason() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.fallback_reason();
}

bool DictationWriteLayer::TextSessionDone() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.done();
}

void DictationWriteLayer::NoteFirstWrite() {
  const text::WriteGate now = s_.host_.WriteGateFromNow();
  {
    base::MutexLock lock(s_.mu_);
    if (!s_.handoff_.BeginAtFirstWrite(s_.writer_.inserted(), now)) return;
  }
  // The user's own key presses into the target from the first write on hand the text over.
  StartInputWatch(DictationStreamSession::kInputWatchWhileHeld, false);
}

void DictationWriteLayer::ArmInputWatch() {
  const text::WriteGate now = s_.host_.WriteGateFromNow();
  {
    base::MutexLock lock(s_.mu_);
    if (s_.released_->load() || !s_.handoff_.BeginBeforeFirstWrite(now)) return;
  }
  StartInputWatch(DictationStreamSession::kInputWatchWhileHeld, true);
}

void DictationWriteLayer::StartInputWatch(base::Duration timeout, bool after_own_input) {
  auto [ctx, cancel] = base::WithCancel(s_.ctx_.first);
  std::optional<TextTarget> target;
  {
    base::MutexLock lock(s_.mu_);
    s_.handoff_.set_watch_cancel(cancel);
    target = s_.writer_.cursor().Pinned();
  }
  // Without a target nothing is typed, and the watch has nothing to listen to.
  s_.host_.StartUserInputWatch(s_.session_id_, target.value_or(TextTarget{}), ctx, timeout,
                               after_own_input);
}

void DictationWriteLayer::NoteHandoffBaseline() {
  const text::WriteGate now = s_.host_.WriteGateFromNow();
  bool start = false;
  {
    base::MutexLock lock(s_.mu_);
    // The watch begun at the first write goes on for the release's 15 s, or until the session
    // ends.
    start = s_.handoff_.NoteRelease(now, s_.clock_, DictationStreamSession::kInputWatchAfterRelease);
    s_.released_->store(true);
  }
  // The user's own typing or clicking in the target from now on hands the text over; the
  // watch ends with the session.
  if (start) StartInputWatch(DictationStreamSession::kInputWatchAfterRelease, false);
}

bool DictationWriteLayer::HandedOff() const {
  base::MutexLock lock(s_.mu_);
  return s_.handoff_.HandedOff();
}

}  // namespace korvalune::core
