#include "core/dictation/stream_session.h"

#include <array>
#include <limits>
#include <span>

#include "base/sync.h"
#include "base/text.h"
#include "log/crash_guard.h"
#include "log/vlog.h"
#include "stt/wav.h"

namespace korvalune::core {

namespace {

std::int64_t Runes(std::string_view s) { return static_cast<std::int64_t>(base::RuneCount(s)); }

std::string Ms(base::Duration d) { return FormatFloat(DurationMilliseconds(d)); }

}  // namespace

// ---- Words -----------------------------------------------------------------------------

const base::Error& ErrDictationWritesEnded() {
  static const base::Error e("dictation text session expired");
  return e;
}

namespace {

// The write session is over: the lease is refused (shutting down), the channel closed, or this
// dictation stopped writing.
bool IsSessionExpired(const base::Error& err) {
  return base::Is(err, text::ErrDictationTextSessionExpired()) ||
         base::Is(err, ErrDictationWritesEnded());
}

}  // namespace

DictationFallbackReason ClassifyDictationFallbackReason(const base::Error& err,
                                                        DictationFallbackReason fallback) {
  if (base::Is(err, text::ErrDictationTextOwnershipLost())) {
    return DictationFallbackReason::kOwnershipLost;
  }
  if (text::ErrorsIsDarwinTargetChanged(err)) return DictationFallbackReason::kTargetChanged;
  if (IsSessionExpired(err)) return DictationFallbackReason::kSessionExpired;
  if (base::Is(err, text::ErrDictationTextTooLong())) return DictationFallbackReason::kTextTooLong;
  return fallback;
}

VoiceInputTraceResult DictationTraceResult(const DictationStreamResult& r) {
  VoiceInputTraceResult t;
  t.inserted_text = r.inserted_text;
  t.input_outcome = std::string(VoiceInputOutcomeName(r.input_outcome));
  t.final_text = r.final_text;
  t.replaced = r.replaced;
  t.copy_fallback = r.copy_fallback;
  if (r.fallback_reason) t.fallback_reason = DictationFallbackReasonName(*r.fallback_reason);
  t.calibration_text = r.calibration_text;
  t.calibration_reason = r.calibration_reason;
  t.full_audio_bytes = r.full_audio_bytes;
  return t;
}

bool IsDictationTextSessionDemotableError(const base::Error& err) {
  return IsSessionExpired(err) || base::Is(err, text::ErrDictationTextTargetChanged());
}

// ---- Run worker signals ----------------------------------------------------------------

DictationStreamSession::DictationStreamSession(DictationEngineHost& host, std::uint64_t session_id,
                                               std::shared_ptr<DictationTextSink> sink,
                                               base::Error sink_init_err,
                                               VoiceInputLatencyTrace trace,
                                               const base::Context& parent, base::Clock& clock)
    : host_(host),
      session_id_(session_id),
      trace_(std::move(trace)),
      clock_(clock),
      ctx_(base::WithCancel(parent)),
      run_(std::make_shared<RunState>()),
      writer_(std::move(sink), std::move(sink_init_err)),
      pacer_(session_id, *this, ctx_.first, clock) {
  AttachStreamingSession();
  workers_.Start([this] { log::RunGuarded("语音输入流式会话", [this] { Run(); }); });
}

DictationStreamSession::~DictationStreamSession() {
  {
    base::MutexLock lock(mu_);
    handoff_.StopWatchBound();
  }
  ctx_.second();
  workers_.JoinAll();
}

// ---- Intake ----------------------------------------------------------------------------

bool DictationStreamSession::WindowReadyLocked() const {
  if (realtime_.active()) return realtime_.FeedReady(windows_.length());
  return windows_.Ready();
}

void DictationStreamSession::AddPCM(std::string_view pcm) {
  if (pcm.empty()) return;
  const TraceTime arrived = TraceTime::Now(clock_);
  bool ready = false;
  {
    base::MutexLock lock(mu_);
    if (finalizer_.closed()) return;
    windows_.Append(pcm);
    ready = WindowReadyLocked();
  }
  trace_.MarkFirstAudio(arrived);
  if (ready) {
    trace_.MarkFirstChunkReady(arrived);
    Wake();
  }
}

void DictationStreamSession::Wake() {
  {
    base::MutexLock lock(run_->mu);
    run_->wake = true;
  }
  run_->cv.NotifyAll();
}

void DictationStreamSession::FlushPending() {
  bool set = false;
  {
    base::MutexLock lock(mu_);
    if (!finalizer_.closed() && windows_.UnrecognisedBytes() > kDictationMinTailBytes) {
      windows_.RequestFlush();
      set = true;
    }
  }
  if (set) Wake();
}

std::string DictationStreamSession::FullPCMBytes() const {
  base::MutexLock lock(mu_);
  return windows_.pcm();
}

std::int64_t DictationStreamSession::FullPCMByteCount() const {
  base::MutexLock lock(mu_);
  return windows_.length();
}

void DictationStreamSession::NoteError(base::Error err) {
  if (!err) return;
  base::MutexLock lock(mu_);
  if (!first_err_) first_err_ = std::move(err);
}

base::Error DictationStreamSession::FirstError() const {
  base::MutexLock lock(mu_);
  return first_err_;
}

void DictationStreamSession::Close() {
  {
    base::MutexLock lock(mu_);
    if (!finalizer_.Close(clock_.Now(), windows_.UnrecognisedBytes())) return;
  }
  {
    base::MutexLock lock(run_->mu);
    run_->close = true;
  }
  run_->cv.NotifyAll();
}

void DictationStreamSession::Cancel() { ctx_.second(); }

std::optional<DictationStreamResult> DictationStreamSession::WaitResult(const base::Context& ctx) {
  base::ContextWait wait(ctx, run_->mu, run_->cv);
  base::MutexLock lock(run_->mu);
  if (!wait.Until(run_->mu,
                  [&]() KORVALUNE_REQUIRES(run_->mu) { return run_->result.has_value(); })) {
    return std::nullopt;
  }
  return run_->result;
}

DictationWindowState DictationStreamSession::WindowState() const {
  base::MutexLock lock(mu_);
  return windows_.state();
}

bool DictationStreamSession::Closed() const {
  base::MutexLock lock(mu_);
  return finalizer_.closed();
}

std::string DictationStreamSession::Hypothesis() const {
  base::MutexLock lock(mu_);
  return windows_.hypothesis();
}

std::int64_t DictationStreamSession::ReconcileFailures() const {
  base::MutexLock lock(mu_);
  return windows_.reconcile_failures();
}

// ---- Run loop --------------------------------------------------------------------------

void DictationStreamSession::Run() {
  enum class Event { kCancel, kClose, kWake, kTick };
  std::shared_ptr<base::Timer> ticker;
  const auto arm = [&] {
    std::uint64_t seq = 0;
    {
      base::MutexLock lock(run_->mu);
      seq = ++run_->tick_armed;
    }
    ticker = clock_.AfterFunc(kTick, [run = run_, seq] {
      {
        base::MutexLock lock(run->mu);
        run->tick_fired = seq;
      }
      run->cv.NotifyAll();
    });
  };
  arm();
  while (true) {
    Event event = Event::kCancel;
    {
      base::ContextWait wait(ctx_.first, run_->mu, run_->cv);
      base::MutexLock lock(run_->mu);
      // Cancellation first, then the close, then a wake, then the tick.
      const bool live = wait.Until(run_->mu, [&]() KORVALUNE_REQUIRES(run_->mu) {
        return run_->close || run_->wake || run_->tick_fired == run_->tick_armed;
      });
      if (!live) {
        event = Event::kCancel;
      } else if (run_->close) {
        event = Event::kClose;
      } else if (run_->wake) {
        run_->wake = false;
        event = Event::kWake;
      } else {
        event = Event::kTick;
      }
    }
    switch (event) {
      case Event::kCancel:
        ticker->Stop();
        CloseStreamingSession();
        AbandonTextSession();
        Finish();
        return;
      case Event::kClose:
        ticker->Stop();
        if (StreamingMode()) {
          ProcessStreamIncrement(true);
          CloseStreamingSession();
        } else {
          ProcessReadyChunks(true);
          CommitPendingHypothesis();
        }
        FlushPacer();
        Finish();
        return;
      case Event::kWake: {
        bool flush = false;
        {
          base::MutexLock lock(mu_);
          flush = windows_.TakeFlushRequest();
        }
        if (StreamingMode()) {
          ProcessStreamIncrement(false);
        } else if (flush) {
          ProcessPendingChunk();
        } else {
          ProcessReadyChunks(false);
        }
        break;
      }
      case Event::kTick:
        arm();
        if (StreamingMode()) {
          ProcessStreamIncrement(false);
        } else {
          ProcessReadyChunks(false);
        }
        break;
    }
  }
}

void DictationStreamSession::ProcessReadyChunks(bool final) {
  while (true) {
    std::optional<DictationWindowCut> cut;
    {
      base::MutexLock lock(mu_);
      cut = windows_.Take(final, writer_.inserted());
    }
    if (!cut) return;
    ProcessChunk(std::move(cut->pcm), cut->window.start, cut->window.end, final, false);
    if (!final) return;
  }
}

void DictationStreamSession::ProcessPendingChunk() {
  std::optional<DictationWindowCut> cut;
  {
    base::MutexLock lock(mu_);
    if (finalizer_.closed()) return;
    cut = windows_.TakePending();
  }
  if (cut) ProcessChunk(std::move(cut->pcm), cut->window.start, cut->window.end, true, false);
}

void DictationStreamSession::NoteSilentWindow(std::int64_t start, std::int64_t end) {
  base::MutexLock lock(mu_);
  windows_.NoteSilentWindow(start, end);
}

void DictationStreamSession::ProcessChunk(std::string pcm, std::int64_t start, std::int64_t end,
                                          bool final, bool full_resync) {
  if (pcm.empty()) return;
  const std::shared_ptr<stt::STT> client = host_.SpeechClient();
  if (client == nullptr) return;
  std::int64_t chunk = 0;
  {
    base::MutexLock lock(mu_);
    if (writer_.InputDead()) return;
    chunk = windows_.NextChunk();
  }
  const auto bytes = static_cast<std::int64_t>(pcm.size());

  const TraceTime stt_start = TraceTime::Now(clock_);
  base::Result<std::string> heard = [&]() -> base::Result<std::string> {
    const base::Duration deadline = RecognitionDeadline(kWindowDeadline, base::Duration{0});
    if (deadline <= base::Duration{0}) return std::unexpected(base::ErrDeadlineExceeded());
    auto [wctx, wcancel] = base::WithTimeout(ctx_.first, deadline);
    base::Result<std::string> r =
        client->Transcribe(wctx, stt::WrapPCMToWAV(std::span<const char>(pcm), 16000, 1, 16));
    wcancel();
    return r;
  }();
  const TraceTime stt_end = TraceTime::Now(clock_);
  trace_.RecordChunkSTT(chunk, stt_start, stt_end, heard.has_value());
  const std::string stt_ms = Ms(stt_end.steady - stt_start.steady);

  if (!heard) {
    const std::string_view cls = SttFailureClassWord(ClassifySTTFailure(heard.error()));
    trace_.RecordSTTFailureClass(cls);
    log::Debug("语音输入流式分段转写失败", "session", session_id_, "chunk", chunk, "final", final,
               "bytes", bytes, "sttMs", stt_ms, "err", heard.error());
    if (cls == "vad_silent") {
      NoteSilentWindow(start, end);
      CommitIdleSettledHypothesis(end);
    } else {
      NoteError(heard.error());
    }
    return;
  }

  std::string text = NormalizeDictationStreamText(*heard, final);
  if (text.empty()) {
    log::Debug("语音输入流式分段为空", "session", session_id_, "chunk", chunk, "final", final,
               "bytes", bytes, "sttMs", stt_ms);
    return;
  }
  if (start == 0) {
    base::MutexLock lock(mu_);
    windows_.NoteWholeWindow(text, end, final);
  }

  const DictationMergeResult merged = ReconcileWindowText(text, start);
  if (!merged.ok) {
    DictationRewindow again;
    {
      base::MutexLock lock(mu_);
      again = windows_.NoteMergeFailure(start, end, final);
    }
    log::Debug("语音输入流式对齐失败", "session", session_id_, "chunk", chunk, "failures",
               again.failures, "rewindow", !again.pcm.empty(), "fullResync", !again.resync.empty());
    if (!again.pcm.empty()) {
      ProcessChunk(std::move(again.pcm), again.start, end, final, false);
    } else if (!again.resync.empty()) {
      trace_.RecordFullResyncStart();
      const auto length = static_cast<std::int64_t>(again.resync.size());
      ProcessChunk(std::move(again.resync), 0, length, false, true);
    }
    return;
  }

  std::string old_hypothesis;
  {
    base::MutexLock lock(mu_);
    old_hypothesis = windows_.AcceptMerge(start, end, text, merged.text);
  }

  const std::string stable = StableTextFor(old_hypothesis, merged.text, text, start, end, final);
  CommitDecision plan = PlanStreamCommit(stable, merged.text, chunk);
  if (!plan.ok) return;
  if (plan.rewrite) {
    RewriteCorrectedTail(plan.text);
    return;
  }
  if (plan.paced) {
    log::Debug("语音输入流式落屏排入节拍器", "session", session_id_, "chunk", chunk, "final", final,
               "targetChars", Runes(plan.text), "sttMs", stt_ms);
    EnqueuePacedCommit(std::move(plan.text));
    return;
  }
  const TraceTime input_start = TraceTime::Now(clock_);
  base::Error err;
  const DictationWriteStats stats = WriteDirectCommit(plan.text, full_resync, chunk, &err);
  const TraceTime input_end = TraceTime::Now(clock_);
  if (full_resync) {
    trace_.RecordFullResyncWrite(stats.non_prefix, stats.appended_chars);
    log::Debug("语音输入流式整段重同步写入", "session", session_id_, "chunk", chunk,
               "existingChars", stats.existing_chars, "desiredChars", stats.desired_chars,
               "commonPrefixChars", stats.common_prefix_chars, "anchorChars", stats.anchor_chars,
               "appendedChars", stats.appended_chars, "mode", stats.mode);
  }
  const std::string input_ms = Ms(input_end.steady - input_start.steady);
  if (err) {
    log::Debug("语音输入流式写入失败", "session", session_id_, "chunk", chunk, "textChars",
               Runes(text), "inputMs", input_ms, "err", err);
    return;
  }
  log::Debug("语音输入流式写入", "session", session_id_, "chunk", chunk, "final", final, "chars",
             Runes(text), "bytes", bytes, "sttMs", stt_ms, "inputMs", input_ms, "totalMs",
             Ms(input_end.steady - stt_start.steady));
}

void DictationStreamSession::Finish() {
  std::int64_t failures = 0;
  DictationStreamResult r;
  {
    base::MutexLock lock(mu_);
    failures = windows_.reconcile_failures();
    r.inserted = writer_.inserted();
    r.inserted_text = writer_.text();
    r.applied_text = writer_.applied_text();
    r.input_outcome = writer_.InputOutcomeOrDefault();
    r.final_text = writer_.text();
    r.full_audio_bytes = windows_.length();
    if (!writer_.inserted()) r.err = first_err_;
  }
  trace_.RecordReconcileFailures(failures);
  {
    base::MutexLock lock(run_->mu);
    run_->result = std::move(r);
  }
  run_->cv.NotifyAll();
}

// ---- Alignment and commit policy -------------------------------------------------------

DictationMergeResult DictationStreamSession::ReconcileWindowText(std::string_view text,
                                                                 std::int64_t start) {
  DictationWindowContext c;
  {
    base::MutexLock lock(mu_);
    c = windows_.MergeContext();
  }
  return ReconcileDictationWindowText(c, text, start);
}

std::string DictationStreamSession::StableTextFor(std::string_view old_hypothesis,
                                                  std::string_view merged,
                                                  std::string_view window_text, std::int64_t start,
                                                  std::int64_t end, bool final) {
  std::string hypothesis;
  DictationStableInput in;
  in.old_hypothesis = old_hypothesis;
  in.merged = merged;
  in.window_text = window_text;
  in.start = start;
  in.end = end;
  in.final = final;
  {
    base::MutexLock lock(mu_);
    windows_.FillStableInput(in);
    hypothesis = in.hypothesis;  // a copy: the view outlives the lock
  }
  in.hypothesis = hypothesis;
  return DictationStableText(in);
}

DictationStreamSession::CommitDecision DictationStreamSession::PlanStreamCommit(
    std::string_view stable, std::string_view hypothesis, std::int64_t chunk) {
  // The pacer's lock is a leaf of its own: read its target before ours.
  const std::string pace_target = pacer_.Target();
  // A commit never ends inside a word: the unfinished word waits for the next window.
  const std::string whole_words = DictationWordBoundaryPrefix(stable, hypothesis);
  DictationCommitStep step;
  {
    base::MutexLock lock(mu_);
    step = writer_.PlanCommit(pace_target, stable, whole_words);
  }
  const std::string& committed = step.committed;
  const DictationStreamCommitPlan& plan = step.plan;
  const std::int64_t holds = step.holds;
  const bool record_only = step.record_only;
  const bool appends = step.appends;
  CommitDecision d;
  if (record_only) {
    d.text = std::string(hypothesis);
  } else if (appends && plan.mode == DictationStreamCommitMode::kAnchoredAppend) {
    // The correction goes in with the next new text; until then the typed text stands (a
    // stable text that only lags behind it never shortens it).
    d.text = plan.target == committed ? committed : plan.stable;
    d.rewrite = true;
  } else if (appends) {
    d.text = plan.target;
    d.paced = true;
  } else {
    d.text = plan.stable;
  }
  log::Debug("语音输入流式落屏决策", "session", session_id_, "chunk", chunk, "mode",
             DictationStreamCommitModeWord(plan.mode), "committedChars", Runes(committed),
             "stableChars", Runes(stable), "hypothesisChars", Runes(hypothesis), "anchorEdits",
             plan.anchor_edits, "holds", holds);
  d.ok = d.text != committed;
  return d;
}

void DictationStreamSession::CommitStable(std::string_view stable, std::string_view hypothesis) {
  CommitDecision plan = PlanStreamCommit(stable, hypothesis, 0);
  if (!plan.ok) return;
  if (plan.rewrite) {
    RewriteCorrectedTail(plan.text);
    return;
  }
  if (plan.paced) {
    EnqueuePacedCommit(std::move(plan.text));
    return;
  }
  base::Error err;
  WriteDirectCommit(plan.text, false, 0, &err);
  if (err) log::Debug("语音输入流式补写失败", "session", session_id_, "err", err);
}

void DictationStreamSession::CommitPendingHypothesis() {
  const std::string h = Hypothesis();
  if (!h.empty()) CommitStable(h, h);
}

void DictationStreamSession::CommitIdleSettledHypothesis(std::int64_t end) {
  std::string h;
  {
    base::MutexLock lock(mu_);
    std::optional<std::string> settled = windows_.IdleSettledHypothesis(end);
    if (!settled) return;
    h = std::move(*settled);
  }
  CommitStable(h, h);
}

// ---- Pacer -----------------------------------------------------------------------------

void DictationStreamSession::EnqueuePacedCommit(std::string target) {
  pacer_.Enqueue(std::move(target));
}

void DictationStreamSession::FlushPacer() { pacer_.Flush(); }

void DictationStreamSession::RewriteCorrectedTail(const std::string& text) {
  const base::Result<bool> rewritten =
      RewriteCursorTail(text, std::numeric_limits<std::int64_t>::max());
  if (!rewritten) {
    log::Debug("语音输入流式改写失败", "session", session_id_, "err", rewritten.error());
  } else if (!*rewritten) {
    // No safe rewrite (the text went to more than one process): the release pass corrects it.
    log::Debug("语音输入流式改写留待收尾", "session", session_id_, "chars", Runes(text));
  }
}

bool DictationStreamSession::InputFailed() {
  base::MutexLock lock(mu_);
  return writer_.input_failed();
}

base::Error DictationStreamSession::WriteCommitText(std::string_view text) {
  base::Error err;
  WriteCommitText(text, false, 0, &err);
  return err;
}

void DictationStreamSession::AwaitWriteIdle() { base::MutexLock lock(write_mu_); }

// ---- Write layer -----------------------------------------------------------------------

DictationWriteStats DictationStreamSession::WriteDirectCommit(std::string_view text,
                                                              bool allow_boundary,
                                                              std::int64_t chunk,
                                                              base::Error* err) {
  FlushPacer();
  pacer_.ClearTarget();
  return WriteCommitText(text, allow_boundary, chunk, err);
}

DictationWriteStats DictationStreamSession::WriteCommitText(std::string_view text,
                                                            bool allow_boundary, std::int64_t chunk,
                                                            base::Error* err) {
  base::MutexLock write(write_mu_);
  const TraceTime start = TraceTime::Now(clock_);
  base::Error e;
  DictationWriteStats stats = WriteRecognizedTextWithStats(text, allow_boundary, &e);
  const TraceTime end = TraceTime::Now(clock_);
  trace_.RecordTextInput(chunk, start, end, !e, !e && HasInserted());
  if (base::Is(e, text::ErrDictationTargetNotInFront())) {
    log::Debug("语音输入目标不在前台，文字等待目标回到前台", "session", session_id_);
  } else if (e) {
    NoteError(e);
  } else {
    NoteFirstWrite();
  }
  if (err != nullptr) *err = std::move(e);
  return stats;
}

base::Result<std::function<void()>> DictationStreamSession::AcquireWrite() {
  base::Result<std::function<void()>> lease = host_.AcquireWriteLease();
  if (!lease) return lease;
  if (HandedOff()) {
    (*lease)();
    return std::unexpected(text::ErrDictationInputHandedOff());
  }
  return lease;
}

DictationWriteGuard DictationStreamSession::WriteGate() {
  return [this]() -> base::Error {
    if (HandedOff()) return text::ErrDictationInputHandedOff();
    base::MutexLock lock(mu_);
    if (writer_.writes_ended()) return ErrDictationWritesEnded();
    return {};
  };
}

DictationWriteStats DictationStreamSession::WriteRecognizedTextWithStats(std::string_view text,
                                                                         bool allow_boundary,
                                                                         base::Error* err) {
  DictationWriteStart from;
  {
    base::MutexLock lock(mu_);
    from = writer_.WriteStart();
  }
  const std::string& written = from.written;
  const std::shared_ptr<DictationTextSink>& sink = from.sink;
  const bool closed_channel = from.closed_channel;
  const bool begun = from.begun;
  const bool ended = from.ended;
  const DictationTextSessionMode known_mode = from.known_mode;
  const base::Error& init_err = from.init_err;
  DictationWriteStats stats;
  stats.existing_chars = Runes(written);
  stats.desired_chars = Runes(text);
  const auto record = [&] { SetRecognizedText(std::string(text)); };
  const auto fail = [&](base::Error e) {
    *err = std::move(e);
    stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
    return stats;
  };

  // After the end (copy fallback or abandoned) and after the hand-off nothing is typed.
  if (ended || HandedOff()) {
    record();
    return stats;
  }

  if (sink != nullptr && sink->CanAppend()) {
    if (closed_channel) {
      record();
      return stats;
    }
    base::Result<std::function<void()>> lease = AcquireWrite();
    if (!lease) {
      record();
      MarkTextSessionFallback(lease.error());
      return fail(lease.error());
    }
    base::Result<DictationCursorAppendMutation> m =
        sink->Append(written, text, allow_boundary, [this] { return WriteGuard(); });
    (*lease)();
    if (!m && base::Is(m.error(), text::ErrDictationTargetNotInFront())) {
      // The text waits for the target: the written text stays what the target holds, and the
      // next write types from there.
      return fail(m.error());
    }
    if (!m && base::Is(m.error(), text::ErrDictationInputHandedOff())) {
      // Handed off while typing: the rest of the append is not posted.
      record();
      return stats;
    }
    if (!m) {
      record();
      MarkTextSessionFallback(m.error());
      return fail(m.error());
    }
    stats.common_prefix_chars = m->common_prefix_runes;
    stats.anchor_chars = m->anchor_runes;
    stats.appended_chars = Runes(m->delta);
    stats.mode = m->mode;
    stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
    base::MutexLock lock(mu_);
    writer_.NoteAppended(m->written);
    return stats;
  }

  if (sink != nullptr) {
    if (closed_channel) {
      record();
      return stats;
    }
    base::Result<std::function<void()>> lease = AcquireWrite();
    if (!lease) {
      record();
      MarkTextSessionFallback(lease.error());
      return fail(lease.error());
    }
    DictationTextMutation m = begun ? sink->Update(text) : sink->Begin(text);
    (*lease)();
    stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
    const DictationTextMutationOutcome outcome = m.result.outcome;
    if (outcome == DictationTextMutationOutcome::kApplied ||
        outcome == DictationTextMutationOutcome::kCommitted) {
      {
        base::MutexLock lock(mu_);
        writer_.NoteMutationApplied(text, m.result,
                                    outcome == DictationTextMutationOutcome::kCommitted);
      }
      if (!m.err) return stats;
      if (outcome == DictationTextMutationOutcome::kCommitted) {
        trace_.RecordInputWarning("stream_mutation_cleanup",
                                  VoiceInputOutcomeName(m.result.input_outcome));
        return stats;
      }
      FailTextSessionWrite(m.err);
      return fail(m.err);
    }
    if (base::Is(m.err, text::ErrDictationTargetNotInFront())) {
      // The text waits for the target; the channel stays as it is.
      return fail(m.err);
    }
    if (m.err && base::Is(m.err, text::ErrDictationInputHandedOff())) {
      record();
      return stats;
    }
    if (m.err) {
      {
        base::MutexLock lock(mu_);
        writer_.NoteMutationFailed(m.result);
      }
      record();
      FailTextSessionWrite(m.err);
      return fail(m.err);
    }
    base::MutexLock lock(mu_);
    writer_.NoteMutationPending(text, m.result, begun, known_mode);
    return stats;
  }

  if (init_err) {
    record();
    MarkTextSessionFallback(init_err);
    return fail(init_err);
  }

  // Cursor append: type only what extends the written text.
  const DictationStreamAppendDecision d =
      DecideDictationStreamAppend(written, text, allow_boundary);
  stats.common_prefix_chars = d.common_prefix;
  stats.anchor_chars = d.anchor;
  stats.appended_chars = Runes(d.delta);
  stats.mode = std::string(DictationStreamAppendModeWord(d.mode));
  stats.non_prefix = stats.existing_chars > stats.common_prefix_chars;
  std::optional<DictationCursorTarget> into;
  if (!d.delta.empty()) {
    {
      base::MutexLock lock(mu_);
      into = writer_.CursorTargetOrPin();
    }
    // One target per dictation: the process of the first write at the cursor (the one pinned at
    // release from then on). While the key is held and another process is in front, the text
    // waits for the target; nothing is typed elsewhere.
    const bool held = !released_->load();
    if (!into) {
      if (base::Result<DictationCursorTarget> t = host_.CaptureCursorTarget()) {
        base::MutexLock lock(mu_);
        into = writer_.PinFirstWrite(*t);
      }
    } else if (held) {
      base::Result<DictationCursorTarget> front = host_.CaptureCursorTarget();
      if (!front || *front != *into) {
        return fail(text::ErrDictationTargetNotInFront());
      }
    }
    if (base::Error e = host_.InsertTextDelta(d.delta, into, WriteGate())) {
      if (base::Is(e, text::ErrDictationInputHandedOff())) {
        record();
        return stats;
      }
      if (held && base::Is(e, text::ErrDictationFrozenTargetChanged())) {
        // The target left the front between the check and the write: the text waits.
        return fail(text::ErrDictationTargetNotInFront());
      }
      {
        base::MutexLock lock(mu_);
        writer_.NoteInputFailed();
      }
      return fail(std::move(e));
    }
  }
  base::MutexLock lock(mu_);
  writer_.NoteCursorTyped(into, d.delta, d.written);
  return stats;
}

void DictationStreamSession::SetRecognizedText(std::string text) {
  base::MutexLock lock(mu_);
  writer_.set_text(std::move(text));
}

base::Error DictationStreamSession::FreezeTextSessionTarget() {
  std::shared_ptr<DictationTextSink> sink;
  bool pin_cursor = false;
  {
    base::MutexLock lock(mu_);
    pin_cursor = writer_.NeedsCursorPin();
    if (!pin_cursor && !writer_.ChannelOpen()) return {};
    sink = writer_.sink();
  }
  if (pin_cursor) {
    // The text went into the process pinned at the first write (the one in front now when
    // nothing was typed); from release on it alone gets the rest.
    {
      base::MutexLock lock(mu_);
      if (writer_.PinReleaseTargetFromFirstWrite()) return {};
    }
    base::Result<DictationCursorTarget> target = host_.CaptureCursorTarget();
    base::MutexLock lock(mu_);
    writer_.set_cursor_target(target ? *target : DictationCursorTarget{});
    return {};
  }
  if (!sink->CanFreeze()) return {};
  base::Error err = sink->Freeze();
  if (err) MarkTextSessionFallback(err);
  return err;
}

void DictationStreamSession::MarkTextSessionFallback(const base::Error& err) {
  const DictationFallbackReason reason =
      ClassifyDictationFallbackReason(err, DictationFallbackReason::kMutationFailed);
  base::MutexLock lock(mu_);
  writer_.MarkFallback(reason);
}

void DictationStreamSession::FailTextSessionWrite(const base::Error& err) {
  bool owned_range = false;
  {
    base::MutexLock lock(mu_);
    owned_range = writer_.owned_range();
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

void DictationStreamSession::DemoteTextSessionToCursorAppend(const base::Error& err) {
  std::shared_ptr<DictationTextSink> old;
  std::int64_t applied_chars = 0;
  bool unknown_target = false;
  {
    base::MutexLock lock(mu_);
    const std::optional<std::int64_t> chars = writer_.PinDemotionTarget(&unknown_target);
    if (!chars) return;
    applied_chars = *chars;
  }
  if (unknown_target) {
    MarkTextSessionFallback(err);
    return;
  }
  {
    base::MutexLock lock(mu_);
    old = writer_.Demote();
    if (old == nullptr) return;
  }
  log::Info("语音输入流式文本会话失效，降级为光标续写", "session", session_id_, "appliedChars",
            applied_chars, "reason",
            DictationFallbackReasonName(
                ClassifyDictationFallbackReason(err, DictationFallbackReason::kMutationFailed)),
            "err", err);
  trace_.RecordInputWarning("stream_text_session_demoted",
                            VoiceInputOutcomeName(InputOutcomeValue()));
  old->Abandon().IgnoreError();  // the channel is dropped either way

  base::Result<std::shared_ptr<DictationTextSink>> replacement =
      host_.NewFallbackTextSink(AppliedTextValue());
  if (!replacement || *replacement == nullptr) {
    log::Debug("语音输入降级 SendInput 兜底会话安装失败，维持光标续写", "session", session_id_,
               "err", replacement ? base::Error("no channel") : replacement.error());
    return;
  }
  bool installed = false;
  {
    base::MutexLock lock(mu_);
    installed = writer_.InstallReplacement(*replacement);
  }
  if (installed) {
    log::Info("语音输入降级已安装 SendInput 兜底会话", "session", session_id_, "appliedChars",
              applied_chars);
  } else {
    (*replacement)->Abandon().IgnoreError();  // a newer state won; this channel is not needed
  }
}

void DictationStreamSession::EndWrites() {
  {
    base::MutexLock lock(mu_);
    writer_.EndWrites();
  }
  // Every write checks the end under the write lock: once it is free, nothing more is typed.
  base::MutexLock write(write_mu_);
}

base::Error DictationStreamSession::WriteGuard() {
  if (HandedOff()) return text::ErrDictationInputHandedOff();
  {
    base::MutexLock lock(mu_);
    if (writer_.writes_ended()) return ErrDictationWritesEnded();
  }
  return host_.CheckWriteAllowed();
}

void DictationStreamSession::AbandonTextSession() {
  std::shared_ptr<DictationTextSink> sink;
  {
    base::MutexLock lock(mu_);
    sink = writer_.Abandon();
  }
  if (sink != nullptr) sink->Abandon().IgnoreError();  // the text stays as typed
}

bool DictationStreamSession::HasInserted() const {
  base::MutexLock lock(mu_);
  return writer_.inserted();
}

std::string DictationStreamSession::InsertedText() const {
  base::MutexLock lock(mu_);
  return writer_.text();
}

std::string DictationStreamSession::AppliedTextValue() const {
  base::MutexLock lock(mu_);
  return writer_.applied_text();
}

VoiceInputOutcome DictationStreamSession::InputOutcomeValue() const {
  base::MutexLock lock(mu_);
  return writer_.InputOutcomeOrDefault();
}

bool DictationStreamSession::HasTextSession() const {
  base::MutexLock lock(mu_);
  return writer_.has_channel();
}

bool DictationStreamSession::TextSessionFallback() const {
  base::MutexLock lock(mu_);
  return writer_.fallback();
}

DictationFallbackReason DictationStreamSession::TextSessionFallbackReason() const {
  base::MutexLock lock(mu_);
  return writer_.fallback_reason();
}

bool DictationStreamSession::TextSessionDone() const {
  base::MutexLock lock(mu_);
  return writer_.done();
}

void DictationStreamSession::NoteFirstWrite() {
  const std::uint64_t epoch = host_.HandoffEpoch();
  const std::uint64_t superseded = host_.SupersedeEpoch();
  {
    base::MutexLock lock(mu_);
    if (!handoff_.BeginAtFirstWrite(writer_.inserted(), epoch, superseded)) return;
  }
  // The user's own key presses into the target from the first write on hand the text over.
  StartInputWatch(kInputWatchWhileHeld);
}

void DictationStreamSession::StartInputWatch(base::Duration timeout) {
  auto [ctx, cancel] = base::WithCancel(ctx_.first);
  {
    base::MutexLock lock(mu_);
    handoff_.set_watch_cancel(cancel);
  }
  host_.StartUserInputWatch(session_id_, ctx, timeout,
                            [released = released_] { return released->load(); });
}

void DictationStreamSession::NoteHandoffBaseline() {
  const std::uint64_t epoch = host_.HandoffEpoch();
  const std::uint64_t superseded = host_.SupersedeEpoch();
  bool start = false;
  {
    base::MutexLock lock(mu_);
    // The watch begun at the first write goes on for the release's 15 s, or until the session
    // ends.
    start = handoff_.NoteRelease(epoch, superseded, clock_, kInputWatchAfterRelease);
    released_->store(true);
  }
  // The user's own typing or clicking in the target from now on hands the text over; the
  // watch ends with the session.
  if (start) StartInputWatch(kInputWatchAfterRelease);
}

bool DictationStreamSession::HandedOff() const {
  const std::uint64_t epoch = host_.HandoffEpoch();
  base::MutexLock lock(mu_);
  return handoff_.HandedOff(epoch);
}

}  // namespace korvalune::core
