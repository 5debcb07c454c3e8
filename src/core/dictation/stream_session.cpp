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
      pacer_(session_id, *this, ctx_.first, clock) {
  {
    base::MutexLock lock(mu_);
    sink_ = std::move(sink);
    sink_init_err_ = std::move(sink_init_err);
  }
  AttachStreamingSession();
  workers_.Start([this] { log::RunGuarded("语音输入流式会话", [this] { Run(); }); });
}

DictationStreamSession::~DictationStreamSession() {
  {
    base::MutexLock lock(mu_);
    if (input_watch_end_) input_watch_end_->Stop();
  }
  ctx_.second();
  workers_.JoinAll();
}

// ---- Intake ----------------------------------------------------------------------------

bool DictationStreamSession::WindowReadyLocked() const {
  const auto length = static_cast<std::int64_t>(full_pcm_.size());
  if (streaming_mode_) return length - stream_fed_ >= kDictationStreamFeedBytes;
  return DictationWindowReady(windows_, length);
}

void DictationStreamSession::AddPCM(std::string_view pcm) {
  if (pcm.empty()) return;
  const TraceTime arrived = TraceTime::Now(clock_);
  bool ready = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    full_pcm_.append(pcm);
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
    if (!closed_ && static_cast<std::int64_t>(full_pcm_.size()) - windows_.last_window_end >
                        kDictationMinTailBytes) {
      pending_flush_ = true;
      set = true;
    }
  }
  if (set) Wake();
}

std::string DictationStreamSession::FullPCMBytes() const {
  base::MutexLock lock(mu_);
  return full_pcm_;
}

std::int64_t DictationStreamSession::FullPCMByteCount() const {
  base::MutexLock lock(mu_);
  return static_cast<std::int64_t>(full_pcm_.size());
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
    if (closed_) return;
    closed_ = true;
    closed_at_ = clock_.Now();
    close_budget_ =
        FinalWaitBudget(static_cast<std::int64_t>(full_pcm_.size()) - windows_.last_window_end);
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
  return windows_;
}

bool DictationStreamSession::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

std::string DictationStreamSession::Hypothesis() const {
  base::MutexLock lock(mu_);
  return hypothesis_;
}

std::int64_t DictationStreamSession::ReconcileFailures() const {
  base::MutexLock lock(mu_);
  return reconcile_failures_;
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
          flush = pending_flush_;
          pending_flush_ = false;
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
    std::optional<DictationWindow> w;
    std::string pcm;
    {
      base::MutexLock lock(mu_);
      w = TakeDictationWindow(windows_, static_cast<std::int64_t>(full_pcm_.size()), final,
                              inserted_);
      if (w) {
        pcm = full_pcm_.substr(static_cast<std::size_t>(w->start),
                               static_cast<std::size_t>(w->end - w->start));
      }
    }
    if (!w) return;
    ProcessChunk(std::move(pcm), w->start, w->end, final, false);
    if (!final) return;
  }
}

void DictationStreamSession::ProcessPendingChunk() {
  std::optional<DictationWindow> w;
  std::string pcm;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    w = TakePendingDictationWindow(windows_, static_cast<std::int64_t>(full_pcm_.size()));
    if (w) {
      pcm = full_pcm_.substr(static_cast<std::size_t>(w->start),
                             static_cast<std::size_t>(w->end - w->start));
    }
  }
  if (w) ProcessChunk(std::move(pcm), w->start, w->end, true, false);
}

void DictationStreamSession::NoteSilentWindow(std::int64_t start, std::int64_t end) {
  base::MutexLock lock(mu_);
  if (silent_gap_valid_ && start <= silent_gap_end_) {
    silent_gap_end_ = std::max(silent_gap_end_, end);
    return;
  }
  silent_gap_valid_ = true;
  silent_gap_start_ = start;
  silent_gap_end_ = end;
}

void DictationStreamSession::ProcessChunk(std::string pcm, std::int64_t start, std::int64_t end,
                                          bool final, bool full_resync) {
  if (pcm.empty()) return;
  const std::shared_ptr<stt::STT> client = host_.SpeechClient();
  if (client == nullptr) return;
  std::int64_t chunk = 0;
  {
    base::MutexLock lock(mu_);
    if (input_fail_ && sink_ == nullptr) return;
    chunk = ++chunk_seq_;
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
    whole_window_text_ = std::string(base::TrimSpace(text));
    whole_window_end_ = end;
    if (final) {
      full_chunk_text_ = whole_window_text_;
      full_chunk_text_ready_ = true;
      full_chunk_pcm_bytes_ = end;
    }
  }

  const DictationMergeResult merged = ReconcileWindowText(text, start);
  if (!merged.ok) {
    std::string rewindow;
    std::string resync;
    std::int64_t rewindow_start = 0;
    std::int64_t failures = 0;
    {
      base::MutexLock lock(mu_);
      failures = ++align_failures_;
      ++reconcile_failures_;
      if (start > prev_window_start_ && end <= static_cast<std::int64_t>(full_pcm_.size())) {
        rewindow_start = prev_window_start_;
        rewindow = full_pcm_.substr(static_cast<std::size_t>(prev_window_start_),
                                    static_cast<std::size_t>(end - prev_window_start_));
      }
      if (rewindow.empty() && !final && start > 0 && align_failures_ >= 2) resync = full_pcm_;
    }
    log::Debug("语音输入流式对齐失败", "session", session_id_, "chunk", chunk, "failures", failures,
               "rewindow", !rewindow.empty(), "fullResync", !resync.empty());
    if (!rewindow.empty()) {
      ProcessChunk(std::move(rewindow), rewindow_start, end, final, false);
    } else if (!resync.empty()) {
      trace_.RecordFullResyncStart();
      const auto length = static_cast<std::int64_t>(resync.size());
      ProcessChunk(std::move(resync), 0, length, false, true);
    }
    return;
  }

  std::string old_hypothesis;
  {
    base::MutexLock lock(mu_);
    old_hypothesis = hypothesis_;
    prev_window_start_ = start;
    prev_window_end_ = end;
    prev_window_text_ = text;
    align_failures_ = 0;
    silent_gap_valid_ = false;
    if (!DictationStreamSameNormalized(hypothesis_, merged.text)) hypothesis_since_ = end;
    hypothesis_ = merged.text;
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
    failures = reconcile_failures_;
    r.inserted = inserted_;
    r.inserted_text = text_;
    r.applied_text = applied_text_;
    r.input_outcome = input_outcome_ != VoiceInputOutcome::kNone ? input_outcome_
                      : inserted_                                ? VoiceInputOutcome::kApplied
                                                                 : VoiceInputOutcome::kUnknown;
    r.final_text = text_;
    r.full_audio_bytes = static_cast<std::int64_t>(full_pcm_.size());
    if (!inserted_) r.err = first_err_;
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
    c.hypothesis = hypothesis_;
    c.prev_window_text = prev_window_text_;
    c.prev_window_start = prev_window_start_;
    c.prev_window_end = prev_window_end_;
    c.silent_gap_valid = silent_gap_valid_;
    c.silent_gap_start = silent_gap_start_;
    c.silent_gap_end = silent_gap_end_;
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
    hypothesis = hypothesis_;
    in.hypothesis_since = hypothesis_since_;
    in.prefix_phase_done = windows_.prefix_phase_done;
    in.next_window_start = windows_.next_window_start;
  }
  in.hypothesis = hypothesis;
  return DictationStableText(in);
}

bool DictationStreamSession::RecordOnlyLocked() const {
  return sink_fallback_ || sink_done_ || (sink_ == nullptr && sink_init_err_);
}

DictationStreamSession::CommitDecision DictationStreamSession::PlanStreamCommit(
    std::string_view stable, std::string_view hypothesis, std::int64_t chunk) {
  // The pacer's lock is a leaf of its own: read its target before ours.
  const std::string pace_target = pacer_.Target();
  // A commit never ends inside a word: the unfinished word waits for the next window.
  const std::string whole_words = DictationWordBoundaryPrefix(stable, hypothesis);
  std::string committed;
  DictationStreamCommitPlan plan;
  std::int64_t holds = 0;
  bool record_only = false;
  bool appends = false;
  {
    base::MutexLock lock(mu_);
    committed = pace_target.empty() ? text_ : pace_target;
    record_only = RecordOnlyLocked();
    appends = sink_ == nullptr || sink_->CanAppend();
    holds = commit_holds_;
    plan = PlanDictationStreamCommit(committed, record_only ? stable : whole_words, holds);
    commit_holds_ = plan.mode == DictationStreamCommitMode::kHold ? commit_holds_ + 1 : 0;
  }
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
    if (!DictationHypothesisIdleSettled(hypothesis_, hypothesis_since_, end)) return;
    h = hypothesis_;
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
  return input_fail_;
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
    if (writes_ended_) return ErrDictationWritesEnded();
    return {};
  };
}

DictationWriteStats DictationStreamSession::WriteRecognizedTextWithStats(std::string_view text,
                                                                         bool allow_boundary,
                                                                         base::Error* err) {
  std::string written;
  std::shared_ptr<DictationTextSink> sink;
  bool closed_channel = false;
  bool begun = false;
  bool ended = false;
  DictationTextSessionMode known_mode = DictationTextSessionMode::kNone;
  base::Error init_err;
  {
    base::MutexLock lock(mu_);
    ended = writes_ended_;
    written = text_;
    sink = sink_;
    closed_channel = sink_fallback_ || sink_done_;
    begun = sink_begun_;
    known_mode = sink_mode_;
    init_err = sink_init_err_;
  }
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
    sink_mode_ = DictationTextSessionMode::kCursor;
    sink_begun_ = true;
    inserted_ = !m->written.empty();
    applied_text_ = m->written;
    text_ = m->written;
    input_outcome_ = MergeVoiceInputOutcome(input_outcome_, VoiceInputOutcome::kApplied);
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
        sink_begun_ = true;
        if (m.result.mode != DictationTextSessionMode::kNone) sink_mode_ = m.result.mode;
        if (m.result.mode == DictationTextSessionMode::kOwnedRange) owned_range_ = true;
        inserted_ = true;
        applied_text_ = std::string(text);
        text_ = std::string(text);
        input_outcome_ = MergeVoiceInputOutcome(input_outcome_, m.result.input_outcome);
        if (outcome == DictationTextMutationOutcome::kCommitted) sink_done_ = true;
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
        input_outcome_ = MergeVoiceInputOutcome(input_outcome_, m.result.input_outcome);
        if (m.result.mode == DictationTextSessionMode::kOwnedRange) owned_range_ = true;
      }
      record();
      FailTextSessionWrite(m.err);
      return fail(m.err);
    }
    base::MutexLock lock(mu_);
    sink_begun_ = true;
    sink_mode_ =
        begun || m.result.mode == DictationTextSessionMode::kNone ? known_mode : m.result.mode;
    input_outcome_ = MergeVoiceInputOutcome(input_outcome_, m.result.input_outcome);
    text_ = std::string(text);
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
      into = cursor_target_ ? cursor_target_ : cursor_pin_;
    }
    // One target per dictation: the process of the first write at the cursor (the one pinned at
    // release from then on). While the key is held and another process is in front, the text
    // waits for the target; nothing is typed elsewhere.
    const bool held = !released_->load();
    if (!into) {
      if (base::Result<DictationCursorTarget> t = host_.CaptureCursorTarget()) {
        base::MutexLock lock(mu_);
        if (!cursor_pin_) cursor_pin_ = *t;
        into = cursor_pin_;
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
        input_fail_ = true;
      }
      return fail(std::move(e));
    }
  }
  base::MutexLock lock(mu_);
  NoteCursorDelta(into, d.delta);
  inserted_ = true;
  applied_text_ = d.written;
  text_ = d.written;
  input_outcome_ = MergeVoiceInputOutcome(input_outcome_, VoiceInputOutcome::kApplied);
  return stats;
}

void DictationStreamSession::SetRecognizedText(std::string text) {
  base::MutexLock lock(mu_);
  text_ = std::move(text);
}

base::Error DictationStreamSession::FreezeTextSessionTarget() {
  std::shared_ptr<DictationTextSink> sink;
  bool pin_cursor = false;
  {
    base::MutexLock lock(mu_);
    pin_cursor = demoted_ && sink_ == nullptr && !cursor_target_;
    if (!pin_cursor && (sink_ == nullptr || sink_fallback_ || sink_done_)) return {};
    sink = sink_;
  }
  if (pin_cursor) {
    // The text went into the process pinned at the first write (the one in front now when
    // nothing was typed); from release on it alone gets the rest.
    {
      base::MutexLock lock(mu_);
      if (cursor_pin_) {
        cursor_target_ = cursor_pin_;
        return {};
      }
    }
    base::Result<DictationCursorTarget> target = host_.CaptureCursorTarget();
    base::MutexLock lock(mu_);
    cursor_target_ = target ? *target : DictationCursorTarget{};
    return {};
  }
  if (!sink->CanFreeze()) return {};
  base::Error err = sink->Freeze();
  if (err) MarkTextSessionFallback(err);
  return err;
}

void DictationStreamSession::MarkTextSessionFallback(const base::Error& err) {
  base::MutexLock lock(mu_);
  if (!sink_fallback_) {
    sink_fallback_reason_ =
        ClassifyDictationFallbackReason(err, DictationFallbackReason::kMutationFailed);
  }
  sink_fallback_ = true;
}

void DictationStreamSession::FailTextSessionWrite(const base::Error& err) {
  bool owned_range = false;
  {
    base::MutexLock lock(mu_);
    owned_range = owned_range_;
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
    if (sink_ == nullptr || sink_done_ || sink_fallback_) return;
    applied_chars = Runes(applied_text_);
    // Typing at the cursor goes on in the process that holds the channel's text; when the
    // channel cannot tell which one that is, nothing more is typed (the copy fallback follows).
    if (applied_chars > 0) {
      cursor_pin_ = sink_->WriteTarget();
      unknown_target = !cursor_pin_;
    }
  }
  if (unknown_target) {
    MarkTextSessionFallback(err);
    return;
  }
  {
    base::MutexLock lock(mu_);
    if (sink_ == nullptr || sink_done_ || sink_fallback_) return;
    demoted_ = true;
    // Typing at the cursor goes on from what stands in the target, not from the text the failed
    // write recorded.
    text_ = applied_text_;
    old = std::move(sink_);
    sink_ = nullptr;
    sink_begun_ = false;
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
    if (sink_ == nullptr && !sink_done_ && !sink_fallback_) {
      sink_ = *replacement;
      installed = true;
    }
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
    writes_ended_ = true;
  }
  // Every write checks the end under the write lock: once it is free, nothing more is typed.
  base::MutexLock write(write_mu_);
}

base::Error DictationStreamSession::WriteGuard() {
  if (HandedOff()) return text::ErrDictationInputHandedOff();
  {
    base::MutexLock lock(mu_);
    if (writes_ended_) return ErrDictationWritesEnded();
  }
  return host_.CheckWriteAllowed();
}

void DictationStreamSession::AbandonTextSession() {
  std::shared_ptr<DictationTextSink> sink;
  bool was_done = false;
  {
    base::MutexLock lock(mu_);
    sink = std::move(sink_);
    sink_ = nullptr;
    was_done = sink_done_;
    sink_done_ = true;
    writes_ended_ = true;
  }
  if (sink != nullptr && !was_done) sink->Abandon().IgnoreError();  // the text stays as typed
}

bool DictationStreamSession::HasInserted() const {
  base::MutexLock lock(mu_);
  return inserted_;
}

std::string DictationStreamSession::InsertedText() const {
  base::MutexLock lock(mu_);
  return text_;
}

std::string DictationStreamSession::AppliedTextValue() const {
  base::MutexLock lock(mu_);
  return applied_text_;
}

VoiceInputOutcome DictationStreamSession::InputOutcomeValue() const {
  base::MutexLock lock(mu_);
  if (input_outcome_ != VoiceInputOutcome::kNone) return input_outcome_;
  return inserted_ ? VoiceInputOutcome::kApplied : VoiceInputOutcome::kUnknown;
}

bool DictationStreamSession::HasTextSession() const {
  base::MutexLock lock(mu_);
  return sink_ != nullptr || static_cast<bool>(sink_init_err_);
}

bool DictationStreamSession::TextSessionFallback() const {
  base::MutexLock lock(mu_);
  return sink_fallback_;
}

DictationFallbackReason DictationStreamSession::TextSessionFallbackReason() const {
  base::MutexLock lock(mu_);
  return sink_fallback_reason_;
}

bool DictationStreamSession::TextSessionDone() const {
  base::MutexLock lock(mu_);
  return sink_done_;
}

void DictationStreamSession::NoteFirstWrite() {
  const std::uint64_t epoch = host_.HandoffEpoch();
  const std::uint64_t superseded = host_.SupersedeEpoch();
  {
    base::MutexLock lock(mu_);
    if (!inserted_ || input_watch_started_) return;
    input_watch_started_ = true;
    if (!handoff_baseline_set_) {
      handoff_baseline_ = epoch;
      supersede_baseline_ = superseded;
      handoff_baseline_set_ = true;
    }
  }
  // The user's own key presses into the target from the first write on hand the text over.
  StartInputWatch(kInputWatchWhileHeld);
}

void DictationStreamSession::StartInputWatch(base::Duration timeout) {
  auto [ctx, cancel] = base::WithCancel(ctx_.first);
  {
    base::MutexLock lock(mu_);
    input_watch_cancel_ = cancel;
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
    if (!handoff_baseline_set_) {
      handoff_baseline_ = epoch;
      supersede_baseline_ = superseded;
      handoff_baseline_set_ = true;
    } else if (epoch != handoff_baseline_) {
      handed_off_held_ = true;
    }
    released_->store(true);
    start = !input_watch_started_;
    input_watch_started_ = true;
    if (!start && input_watch_cancel_) {
      // The watch begun at the first write goes on for the release's 15 s, or until the
      // session ends.
      input_watch_end_ = clock_.AfterFunc(kInputWatchAfterRelease, input_watch_cancel_);
    }
  }
  // The user's own typing or clicking in the target from now on hands the text over; the
  // watch ends with the session.
  if (start) StartInputWatch(kInputWatchAfterRelease);
}

bool DictationStreamSession::HandedOff() const {
  const std::uint64_t epoch = host_.HandoffEpoch();
  base::MutexLock lock(mu_);
  return handoff_baseline_set_ && epoch != handoff_baseline_;
}

}  // namespace korvalune::core
