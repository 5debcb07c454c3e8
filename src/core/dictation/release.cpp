// Release of a dictation stream session: the close, the final wait, the calibration flights
// and their plan, the choice and clean-up of the final text, its commit over what was typed,
// and the background finaliser of a late final pass.
#include "base/text.h"
#include "core/dictation/final_text.h"
#include "core/dictation/stream_session.h"
#include "log/crash_guard.h"
#include "log/vlog.h"
#include "stt/wav.h"

namespace korvalune::core {

namespace {

std::int64_t Runes(std::string_view s) { return static_cast<std::int64_t>(base::RuneCount(s)); }
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

void AddReason(DictationStreamResult& r, std::string_view sentence) {
  if (base::TrimSpace(r.calibration_reason).empty()) {
    r.calibration_reason = std::string(sentence);
  } else {
    r.calibration_reason += "；";
    r.calibration_reason += sentence;
  }
}

bool MinorDifference(std::string_view inserted, std::string_view final_text) {
  const AgreementMetrics m = VoiceInputAgreementMetrics(inserted, final_text);
  return m.edit_distance >= 0 && m.edit_distance <= 2 && m.agreement_permille >= 900;
}

}  // namespace

bool DictationTailNearSilent(std::string_view tail, const DictationAudioQualityStats& whole) {
  if (tail.size() < 2) return true;
  const DictationAudioQualityStats t = ComputePCMQualityStats(tail);
  return t.silence_permille >= 900 && whole.rms > 0 && 4 * t.rms <= whole.rms;
}

// ---- Calibration -----------------------------------------------------------------------

void DictationStreamSession::NoteRelease() {
  std::int64_t bytes = 0;
  {
    base::MutexLock lock(mu_);
    if (finalizer_.closed()) return;
    bytes = windows_.length();
    finalizer_.NoteRelease(bytes);
    // Nothing recognised yet in window mode: no early flight. A stream always gets one.
    if (!realtime_.active() && windows_.state().window_seq == 0) return;
  }
  StartCalibrationFlight(bytes, "early_flight");
}

void DictationStreamSession::ResolveCalibrationTarget() {
  std::string pcm;
  std::int64_t release = 0;
  {
    base::MutexLock lock(mu_);
    pcm = windows_.pcm();
    release = finalizer_.release_pcm_bytes();
  }
  const auto total = static_cast<std::int64_t>(pcm.size());
  if (release < 0 || release > total) release = 0;
  const DictationAudioQualityStats whole = ComputePCMQualityStats(pcm);
  const bool silent = DictationTailNearSilent(
      std::string_view(pcm).substr(static_cast<std::size_t>(release)), whole);
  const std::int64_t target = silent ? release : total;
  {
    base::MutexLock lock(mu_);
    finalizer_.SetPlan(DictationCalibrationPlan{target, total - release, silent});
  }
  StartCalibrationFlight(target, "refreshed_flight");
}

DictationCalibrationPlan DictationStreamSession::CalibrationPlanOrFull() const {
  base::MutexLock lock(mu_);
  return CalibrationPlanLocked();
}

DictationCalibrationPlan DictationStreamSession::CalibrationPlanLocked() const {
  return finalizer_.PlanOr(windows_.length());
}

bool DictationStreamSession::CalibrationWindowCoversLocked(std::int64_t pcm_bytes) const {
  if (realtime_.active()) return false;
  return windows_.FinalWindowCovers(pcm_bytes, finalizer_.closed(), writer_.inserted());
}

void DictationStreamSession::StartCalibrationFlight(std::int64_t pcm_bytes, std::string source) {
  if (pcm_bytes <= 0 || host_.SpeechClient() == nullptr) return;
  std::shared_ptr<DictationCalibrationFlight> flight;
  std::string pcm;
  {
    base::MutexLock lock(mu_);
    if (finalizer_.HasFlightOver(pcm_bytes)) return;
    if (CalibrationWindowCoversLocked(pcm_bytes)) return;
    if (pcm_bytes > windows_.length()) return;
    pcm = windows_.Prefix(pcm_bytes);
    flight = finalizer_.StartFlight(pcm_bytes, std::move(source), clock_.Now());
  }
  workers_.Post([this, flight, pcm = std::move(pcm)] {
    log::RunGuarded("语音输入整段校准", [&] { flight->Put(TranscribeCalibrationPCM(pcm)); });
  });
}

DictationCalibrationOutcome DictationStreamSession::TranscribeCalibrationPCM(
    const std::string& pcm) {
  DictationCalibrationOutcome out;
  out.bytes = static_cast<std::int64_t>(pcm.size());
  const std::shared_ptr<stt::STT> client = host_.SpeechClient();
  if (client == nullptr || pcm.empty()) return out;
  {
    base::MutexLock lock(mu_);
    if (std::optional<std::string> whole = windows_.WholeRecordingText(out.bytes)) {
      out.text = std::move(*whole);
      out.reused = true;
      return out;
    }
  }
  const base::Duration deadline = RecognitionDeadline(kCalibrationDeadline, kCalibrationDeadline);
  if (deadline <= base::Duration{0}) {
    out.err = base::ErrDeadlineExceeded();
    return out;
  }
  auto [ctx, cancel] = base::WithTimeout(ctx_.first, deadline);
  base::Result<std::string> r =
      client->Transcribe(ctx, stt::WrapPCMToWAV(std::span<const char>(pcm), 16000, 1, 16));
  cancel();
  if (!r) {
    out.err = r.error();
  } else {
    out.text = Trimmed(*r);
  }
  return out;
}

DictationCalibrationOutcome DictationStreamSession::ResolveCalibrationText(
    std::int64_t target_bytes, std::string* source, base::SteadyTime* started) {
  std::shared_ptr<DictationCalibrationFlight> flight;
  std::string pcm;
  {
    base::MutexLock lock(mu_);
    if (target_bytes > 0) {
      if (std::optional<std::string> whole = windows_.WholeRecordingText(target_bytes)) {
        *source = "window_reuse";
        *started = clock_.Now();
        return {std::move(*whole), target_bytes, true, {}};
      }
    }
    flight = finalizer_.TakeFlight();
    if (flight == nullptr || flight->pcm_bytes != target_bytes) pcm = windows_.Prefix(target_bytes);
  }
  if (flight != nullptr && flight->pcm_bytes == target_bytes) {
    *source = flight->source;
    *started = flight->started_at;
    return flight->Wait();
  }
  *source = "sync";
  *started = clock_.Now();
  return TranscribeCalibrationPCM(pcm);
}

void DictationStreamSession::RecordFullAudioStats() {
  if (!trace_) return;
  trace_.RecordAudioStats(ComputePCMQualityStats(FullPCMBytes()));
}

// ---- Close and the final wait ----------------------------------------------------------

base::Duration DictationStreamSession::FinalWaitBudgetNow() const {
  base::MutexLock lock(mu_);
  return finalizer_.BudgetNow(windows_.UnrecognisedBytes());
}

base::Duration DictationStreamSession::RecognitionDeadline(base::Duration cap,
                                                           base::Duration extra) const {
  base::MutexLock lock(mu_);
  return finalizer_.RecognitionDeadline(cap, extra, clock_.Now());
}

bool DictationStreamSession::WaitResultOnClock(base::Duration d) {
  if (d <= base::Duration{0}) {
    base::MutexLock lock(run_->mu);
    return run_->result.has_value();
  }
  // The timer may fire after the session is gone: it holds the shared signals, not the session.
  std::uint64_t seq = 0;
  {
    base::MutexLock lock(run_->mu);
    seq = ++run_->wait_armed;
  }
  const std::shared_ptr<base::Timer> timer = clock_.AfterFunc(d, [run = run_, seq] {
    {
      base::MutexLock lock(run->mu);
      run->wait_fired = std::max(run->wait_fired, seq);
    }
    run->cv.NotifyAll();
  });
  bool ok = false;
  {
    base::MutexLock lock(run_->mu);
    run_->cv.Wait(run_->mu, [&]() KORVALUNE_REQUIRES(run_->mu) {
      return run_->result.has_value() || run_->wait_fired >= seq;
    });
    ok = run_->result.has_value();
  }
  timer->Stop();
  return ok;
}

DictationStreamResult DictationStreamSession::CloseAndWait() {
  {
    base::MutexLock lock(mu_);
    if (!finalizer_.BeginCloseWait()) return {};
  }
  Close();
  ResolveCalibrationTarget();
  const bool in_time = WaitResultOnClock(RecognitionDeadline(base::Duration::max(), {}));
  if (in_time) {
    DictationStreamResult r;
    {
      base::MutexLock lock(run_->mu);
      r = *run_->result;
    }
    if (!base::TrimSpace(r.inserted_text).empty()) r = FinalizeAndReplace(std::move(r));
    ctx_.second();
    return r;
  }
  // The final pass is late: the caller gets what stands now; a background finaliser (which
  // keeps the session alive) finishes the job and completes the trace.
  std::shared_ptr<DictationStreamSession> self = shared_from_this();
  workers_.Post(
      [self] { log::RunGuarded("语音输入后台收尾", [&] { self->BackgroundFinalize(); }); });
  DictationStreamResult r;
  r.inserted = HasInserted();
  r.inserted_text = InsertedText();
  r.applied_text = AppliedTextValue();
  r.input_outcome = InputOutcomeValue();
  r.final_text = r.inserted_text;
  r.full_audio_bytes = FullPCMByteCount();
  r.calibration_reason = "收尾等待超时，后台继续定稿";
  r.background_finalizing = true;
  r.err = base::ErrDeadlineExceeded();
  return r;
}

bool DictationStreamSession::WaitBackgroundDone(base::Duration d) const {
  return background_done_.WaitFor(d);
}

void DictationStreamSession::BackgroundFinalize() {
  struct Done {
    base::OneShotEvent& e;
    ~Done() { e.Set(); }
  } done{background_done_};
  if (host_.ShuttingDown()) {
    AbandonTextSession();
    ctx_.second();
    log::Warn("语音输入后台收尾因退出中止", "session", session_id_);
    return;
  }
  // The final pass ends by close + B; the calibration after it by close + B + 4 s.
  const bool got =
      WaitResultOnClock(RecognitionDeadline(base::Duration::max(), kCalibrationDeadline));
  DictationStreamResult r;
  bool timed_out = false;
  bool batch = false;
  if (got) {
    if (host_.ShuttingDown()) {
      AbandonTextSession();
      ctx_.second();
      log::Warn("语音输入后台收尾因退出中止(定稿前)", "session", session_id_);
      return;
    }
    {
      base::MutexLock lock(run_->mu);
      r = *run_->result;
    }
    if (!base::TrimSpace(r.inserted_text).empty()) {
      r = FinalizeAndReplace(std::move(r));
    } else {
      batch = true;
    }
  } else {
    timed_out = true;
    // Nothing is typed from here on; the copy holds the best text, never less than was typed.
    EndWrites();
    const std::string typed = Trimmed(InsertedText());
    std::string best;
    {
      base::MutexLock lock(mu_);
      best = windows_.BestText(CalibrationPlanLocked().target_bytes);
    }
    r.final_text = ChooseDictationFinalText(typed, best).text;
    log::Warn("语音输入后台收尾硬超时", "session", session_id_, "chars", Runes(r.final_text));
  }

  if (batch) {
    // Nothing was typed while the key was held or in the final pass: recognise the whole
    // recording once, as the in-time path leaves to its caller.
    const std::shared_ptr<stt::STT> client = host_.SpeechClient();
    const std::string pcm = FullPCMBytes();
    const TraceTime start = TraceTime::Now(clock_);
    base::Result<std::string> heard = std::unexpected(stt::ErrSTTUnavailable());
    if (client != nullptr) {
      auto [ctx, cancel] = base::WithTimeout(ctx_.first, kBackgroundBatchDeadline);
      heard = client->Transcribe(ctx, stt::WrapPCMToWAV(std::span<const char>(pcm), 16000, 1, 16));
      cancel();
    }
    trace_.RecordFallbackSTT(start, TraceTime::Now(clock_), heard.has_value());
    ctx_.second();
    r.full_audio_bytes = static_cast<std::int64_t>(pcm.size());
    if (!heard) {
      trace_.RecordSTTFailureClass(SttFailureClassWord(ClassifySTTFailure(heard.error())));
      AbandonTextSession();
      if (!host_.ShuttingDown()) host_.ShowRecognitionFailure(heard.error());
      r.err = heard.error();
      trace_.Complete(TraceTime::Now(clock_), "stt_failed", DictationTraceResult(r));
      log::Error("语音输入后台收尾结束异常", "session", session_id_, "inserted", false, "err",
                 heard.error());
      return;
    }
    const std::string text = FinalizeDictationTextWithDetails(base::TrimSpace(*heard)).text;
    r.final_text = text;
    if (text.empty()) {
      AbandonTextSession();
      trace_.Complete(TraceTime::Now(clock_), "no_speech", DictationTraceResult(r));
      return;
    }
    // Typed only into the dictation's own, unchanged target and only while nobody took over;
    // otherwise the text goes to the copy card.
    if (HandedOff()) {
      AbandonTextSession();
      r.copy_fallback = true;
      r.fallback_reason = DictationFallbackReason::kMutationFailed;
    } else {
      r = CommitContinuousText("", text, "后台整段识别", std::move(r));
      if (!r.inserted) r.copy_fallback = true;
      if (r.copy_fallback && r.fallback_reason.value_or(DictationFallbackReason::kNone) ==
                                 DictationFallbackReason::kNone) {
        r.fallback_reason = DictationFallbackReason::kUnknown;
      }
    }
    r.final_text = text;
  } else {
    ctx_.second();
  }

  if (timed_out || r.copy_fallback) {
    AbandonTextSession();
    EndWrites();
    if (base::TrimSpace(r.final_text).empty()) {
      // Nothing to copy: the dictation produced no text at all.
      trace_.Complete(TraceTime::Now(clock_), "no_speech", DictationTraceResult(r));
      return;
    }
    if (r.fallback_reason == DictationFallbackReason::kPasswordField) {
      if (!host_.ShuttingDown()) host_.ShowPasswordFieldRefusal();
      trace_.Complete(TraceTime::Now(clock_), "failed", DictationTraceResult(r));
      return;
    }
    if (!host_.ShuttingDown()) host_.ShowCopyFallback(r.final_text);
    trace_.Complete(TraceTime::Now(clock_), "copy_fallback", DictationTraceResult(r));
    return;
  }
  trace_.Complete(TraceTime::Now(clock_), "success", DictationTraceResult(r));
  if (r.err) {
    log::Error("语音输入后台收尾结束异常", "session", session_id_, "inserted", r.inserted, "err",
               r.err);
  }
}

// ---- Final text ------------------------------------------------------------------------

DictationStreamResult DictationStreamSession::KeepHandedOffText(const std::string& typed,
                                                                DictationStreamResult r) {
  AbandonTextSession();
  r.final_text = typed;
  r.replaced = false;
  r.copy_fallback = false;
  r.fallback_reason = DictationFallbackReason::kNone;
  r.err = {};
  AddReason(r, "松键后用户已发送，放弃收尾改写");
  log::Info("语音输入收尾改写已放弃：用户已发送", "session", session_id_, "streamChars",
            Runes(typed), "calibrationChars", Runes(r.calibration_text));
  return r;
}

DictationStreamResult DictationStreamSession::HandedOffResult(const std::string& typed,
                                                              const std::string& final_text,
                                                              DictationStreamResult r) {
  bool held = false;
  bool superseded = false;
  const std::uint64_t supersede_epoch = host_.SupersedeEpoch();
  {
    base::MutexLock lock(mu_);
    held = handoff_.handed_off_held();
    superseded = handoff_.Superseded(supersede_epoch);
  }
  if (!held && !superseded) return KeepHandedOffText(typed, std::move(r));
  AbandonTextSession();
  // What stands in the target is what this dictation typed, not the text it recorded since.
  const std::string standing = Trimmed(AppliedTextValue());
  std::string text = FinalizeDictationTextWithDetails(final_text).text;
  if (text.empty()) text = standing;
  r.final_text = text;
  r.replaced = false;
  r.err = {};
  if (text == standing) {
    r.copy_fallback = false;
    r.fallback_reason = DictationFallbackReason::kNone;
    return r;
  }
  r.copy_fallback = true;
  r.fallback_reason = DictationFallbackReason::kOwnershipLost;
  log::Warn("语音输入已交接，终稿与已写入文字不同，转复制兜底", "session", session_id_, "by",
            held ? "user_input_while_held" : "new_recording", "typedChars", Runes(standing),
            "finalChars", Runes(text));
  return r;
}

std::string DictationStreamSession::FinalCandidate(const std::string& inserted,
                                                   DictationStreamResult& r) {
  if (std::optional<std::string> settled = SettledRealtimeFinal()) {
    r.full_audio_bytes = FullPCMByteCount();
    r.calibration_reason = "实时终稿已到达，不做整段校准";
    log::Debug("语音输入按实时终稿定稿", "session", session_id_, "streamChars", Runes(inserted),
               "finalChars", Runes(*settled));
    return *settled;
  }
  const DictationCalibrationPlan plan = CalibrationPlanOrFull();
  std::string source;
  base::SteadyTime started{};
  const DictationCalibrationOutcome o =
      ResolveCalibrationText(plan.target_bytes, &source, &started);
  {
    base::MutexLock lock(mu_);
    finalizer_.set_calibration_source(source);
  }
  r.full_audio_bytes = FullPCMByteCount();
  r.calibration_err = o.err;
  r.calibration_reused = o.reused;
  const TraceTime now = TraceTime::Now(clock_);
  const std::string calibration_ms = FormatFloat(DurationMilliseconds(now.steady - started));
  log::Debug("语音输入整段校准取回", "session", session_id_, "calibrationTargetBytes",
             plan.target_bytes, "fullBytes", r.full_audio_bytes, "tailBytes", plan.tail_bytes,
             "tailSilent", plan.tail_silent, "calibrationSource", source, "calibrationMs",
             calibration_ms);
  trace_.RecordCalibration({started, now.wall - (now.steady - started)}, now, o.reused, !o.err);
  if (o.err) {
    const std::string err_reason = DictationCalibrationErrorReason(o.err);
    trace_.RecordSTTFailureClass(SttFailureClassWord(ClassifySTTFailure(o.err)));
    log::Warn("语音输入流式整段校准跳过", "session", session_id_, "streamChars", Runes(inserted),
              "bytes", o.bytes, "calibrationMs", calibration_ms, "reused", o.reused, "reason",
              err_reason, "err", o.err);
    // Without a calibration the best text the session heard is the candidate, not only what
    // was typed: a window from byte 0 that reached the target, or the merged hypothesis.
    std::string best;
    {
      base::MutexLock lock(mu_);
      best = windows_.BestText(plan.target_bytes);
    }
    const DictationFinalChoice choice = ChooseDictationFinalText(inserted, best);
    if (choice.text == inserted) {
      r.calibration_reason = err_reason;
      return inserted;
    }
    r.calibration_reason = "校准未完成，使用分段合并全文";
    return choice.text;
  }
  r.calibration_text = o.text;
  const DictationFinalChoice choice = ChooseDictationFinalText(inserted, o.text);
  r.calibration_reason = choice.reason;
  log::Debug("语音输入流式整段校准", "session", session_id_, "streamChars", Runes(inserted),
             "fullChars", Runes(o.text), "bytes", o.bytes, "calibrationMs", calibration_ms,
             "reused", o.reused, "useFull", choice.use_full, "reason", choice.reason);
  return choice.text;
}

DictationStreamResult DictationStreamSession::FinalizeAndReplace(DictationStreamResult r) {
  // The final commit and the pacer never write at once: the write lock comes first (before
  // the lease, as every write takes them), with a bounded wait for a write still in flight.
  FlushPacer();
  if (!write_mu_.LockWithin(kFinalWriteLockWait, clock_)) {
    log::Warn("语音输入最终提交等待写入超时", "session", session_id_);
    AbandonTextSession();
    r.copy_fallback = true;
    r.fallback_reason = DictationFallbackReason::kCommitFailed;
    return r;
  }
  r = FinalizeLocked(std::move(r));
  write_mu_.Unlock();
  return r;
}

DictationStreamResult DictationStreamSession::FinalizeLocked(DictationStreamResult r) {
  const std::string inserted = Trimmed(r.inserted_text);
  bool ended = false;
  {
    base::MutexLock lock(mu_);
    ended = writer_.writes_ended();
  }
  if (inserted.empty() || ended) {
    AbandonTextSession();
    return r;
  }
  const std::string candidate = FinalCandidate(inserted, r);
  RecordFullAudioStats();
  if (HandedOff()) return HandedOffResult(inserted, candidate, std::move(r));
  const TraceTime cleanup_start = TraceTime::Now(clock_);
  const DictationCleanup cleaned = FinalizeDictationTextWithDetails(candidate);
  trace_.RecordCleanup(cleanup_start, TraceTime::Now(clock_));
  if (cleaned.text.empty()) {
    AbandonTextSession();
    return r;
  }
  r.final_text = cleaned.text;
  std::string reason;
  for (const std::string& c : cleaned.changes) {
    if (!reason.empty()) reason += "|";
    reason += c;
  }
  if (reason.empty()) reason = "无低风险优化项";
  if (HasTextSession()) return CommitContinuousText(inserted, cleaned.text, reason, std::move(r));
  return CursorReplace(inserted, cleaned.text, reason, std::move(r));
}

// ---- Final commit ----------------------------------------------------------------------

DictationStreamResult DictationStreamSession::CommitContinuousText(const std::string& inserted,
                                                                   const std::string& final_text,
                                                                   const std::string& reason,
                                                                   DictationStreamResult r) {
  std::shared_ptr<DictationTextSink> sink;
  bool fallback = false;
  bool done = false;
  DictationFallbackReason recorded_reason = DictationFallbackReason::kNone;
  base::Error init_err;
  std::string applied;
  {
    base::MutexLock lock(mu_);
    sink = writer_.sink();
    fallback = writer_.fallback() || static_cast<bool>(writer_.init_err());
    recorded_reason = writer_.fallback_reason();
    init_err = writer_.init_err();
    applied = writer_.applied_text();
    done = writer_.done();
    r.applied_text = writer_.applied_text();
    r.input_outcome = writer_.input_outcome();
  }
  const auto abandon = [&] { AbandonTextSession(); };
  if (done) {
    if (!applied.empty() && applied == final_text) {
      r.inserted = true;
      r.copy_fallback = false;
      r.err = {};
    } else {
      r.copy_fallback = true;
      r.fallback_reason = DictationFallbackReason::kTerminalTextChanged;
    }
    return r;
  }
  if (sink == nullptr || fallback) {
    abandon();
    r.copy_fallback = true;
    r.fallback_reason = init_err ? ClassifyDictationFallbackReason(
                                       init_err, DictationFallbackReason::kSessionInitFailed)
                                 : recorded_reason;
    return r;
  }
  const TraceTime start = TraceTime::Now(clock_);
  base::Result<std::function<void()>> lease = AcquireWrite();
  if (!lease) {
    if (base::Is(lease.error(), text::ErrDictationInputHandedOff())) {
      return HandedOffResult(inserted, final_text, std::move(r));
    }
    abandon();
    r.copy_fallback = true;
    r.fallback_reason =
        ClassifyDictationFallbackReason(lease.error(), DictationFallbackReason::kSessionExpired);
    r.err = lease.error();
    return r;
  }
  if (sink->CanGateCommitFreshness() && !sink->CommitFreshWithin(FinalWaitBudgetNow())) {
    (*lease)();
    abandon();
    r.copy_fallback = true;
    r.fallback_reason = DictationFallbackReason::kCommitFailed;
    r.err = base::Error("sendinput fallback commit exceeded the freshness budget after release");
    log::Warn("语音输入兜底通道替换超出新鲜度预算，转复制兜底", "session", session_id_,
              "originalChars", Runes(inserted), "finalChars", Runes(final_text), "reason", reason);
    return r;
  }
  const DictationTextMutation m = sink->Commit(final_text);
  (*lease)();
  if (base::Is(m.err, text::ErrDictationInputHandedOff())) {
    // The user took over during the commit: nothing more was posted from their input on.
    return HandedOffResult(inserted, final_text, std::move(r));
  }
  const TraceTime end = TraceTime::Now(clock_);
  if (m.result.outcome == DictationTextMutationOutcome::kCommitted) {
    trace_.RecordFinalCommit(start, end, true);
    if (m.err) {
      trace_.RecordInputWarning("final_commit_cleanup",
                                VoiceInputOutcomeName(m.result.input_outcome));
    }
    VoiceInputOutcome outcome = VoiceInputOutcome::kNone;
    {
      base::MutexLock lock(mu_);
      outcome = writer_.NoteCommitted(final_text, m.result.input_outcome);
    }
    r.inserted = true;
    r.inserted_text = final_text;
    r.applied_text = final_text;
    r.input_outcome = outcome;
    r.replaced = final_text != inserted;
    r.copy_fallback = false;
    r.err = {};
    log::Debug("语音输入流式提交完成", "session", session_id_, "originalChars", Runes(inserted),
               "finalChars", Runes(final_text), "replaced", r.replaced, "outcome",
               VoiceInputOutcomeName(outcome), "reason", reason, "commitMs",
               FormatFloat(DurationMilliseconds(end.steady - start.steady)));
    return r;
  }
  if (!m.err) {
    r.copy_fallback = true;
    r.fallback_reason = DictationFallbackReason::kTerminalUnproven;
    r.err = base::Error("dictation text commit did not prove a terminal mutation");
    return r;
  }
  trace_.RecordFinalCommit(start, end, false);
  const bool unusable = IsDictationTextSessionDemotableError(m.err);
  const bool lost_minor = base::Is(m.err, text::ErrDictationTextOwnershipLost()) &&
                          MinorDifference(inserted, final_text);
  bool owned_range = false;
  {
    base::MutexLock lock(mu_);
    owned_range = writer_.owned_range();
  }
  // The owned range's typed text counts only as far as the field reads back: a commit it could
  // not prove keeps nothing as written.
  if (!owned_range && r.inserted && !r.applied_text.empty() && r.applied_text == inserted &&
      (unusable || lost_minor)) {
    abandon();
    r.final_text = inserted;
    r.replaced = false;
    r.copy_fallback = false;
    r.err = {};
    AddReason(r, lost_minor ? "最终校准仅有小幅修正且无法证明替换范围，保留流式文字"
                            : "最终提交时会话不可用，保留流式文字");
    log::Warn("语音输入流式最终校准未写回，已保留流式文字", "session", session_id_, "streamChars",
              Runes(inserted), "calibrationChars", Runes(r.calibration_text), "err", m.err);
    return r;
  }
  abandon();
  r.copy_fallback = true;
  r.fallback_reason =
      ClassifyDictationFallbackReason(m.err, DictationFallbackReason::kCommitFailed);
  r.err = m.err;
  log::Warn("语音输入流式提交失败", "session", session_id_, "originalChars", Runes(inserted),
            "finalChars", Runes(final_text), "reason", reason, "err", m.err);
  return r;
}

std::optional<DictationCursorTarget> DictationStreamSession::PinnedCursorTarget() const {
  base::MutexLock lock(mu_);
  return writer_.PinnedCursorTarget();
}

DictationStreamResult DictationStreamSession::CursorReplace(const std::string& inserted,
                                                            const std::string& final_text,
                                                            const std::string& reason,
                                                            DictationStreamResult r) {
  if (final_text == inserted) {
    log::Debug("语音输入流式整理: 无需替换", "session", session_id_, "chars", Runes(inserted),
               "reason", reason);
    return r;
  }
  // A final text that only extends what was typed: type the tail while the release is recent.
  if (final_text.starts_with(inserted) &&
      !base::TrimSpace(std::string_view(final_text).substr(inserted.size())).empty()) {
    const std::string tail = final_text.substr(inserted.size());
    bool fresh = false;
    {
      base::MutexLock lock(mu_);
      fresh = finalizer_.TailAppendFresh(clock_.Now());
    }
    if (fresh) {
      const TraceTime start = TraceTime::Now(clock_);
      const std::optional<DictationCursorTarget> into = PinnedCursorTarget();
      const base::Error err = into ? host_.InsertTextDelta(tail, *into, WriteGuard())
                                   : text::ErrDictationFrozenTargetChanged();
      const TraceTime end = TraceTime::Now(clock_);
      if (base::Is(err, text::ErrDictationInputHandedOff())) {
        return HandedOffResult(inserted, final_text, std::move(r));
      }
      if (err) {
        trace_.RecordFinalCommit(start, end, false);
        r.copy_fallback = true;
        r.fallback_reason =
            ClassifyDictationFallbackReason(err, DictationFallbackReason::kCommitFailed);
        log::Warn("语音输入降级态尾部补写失败", "session", session_id_, "originalChars",
                  Runes(inserted), "tailChars", Runes(tail), "reason", reason, "err", err);
        return r;
      }
      trace_.RecordFinalCommit(start, end, true);
      {
        base::MutexLock lock(mu_);
        writer_.NoteFinalTyped(final_text);
      }
      r.inserted = true;
      r.inserted_text = r.applied_text = r.final_text = final_text;
      r.err = {};
      AddReason(r, "降级态校准稿为流式稿尾部扩展，已补写尾部");
      log::Info("语音输入降级态尾部补写完成", "session", session_id_, "originalChars",
                Runes(inserted), "tailChars", Runes(tail), "finalChars", Runes(final_text),
                "reason", reason, "commitMs",
                FormatFloat(DurationMilliseconds(end.steady - start.steady)));
      return r;
    }
    log::Warn("语音输入降级态尾部补写超出新鲜度预算，转现状替换", "session", session_id_,
              "streamChars", Runes(inserted), "tailChars", Runes(tail), "reason", reason);
  }
  const TraceTime start = TraceTime::Now(clock_);
  // The deletions go only into the process that received all of the typed text.
  bool one_process = true;
  {
    base::MutexLock lock(mu_);
    one_process = writer_.DeletesReachOneProcess(Runes(inserted));
  }
  const std::optional<DictationCursorTarget> into = PinnedCursorTarget();
  base::Error err = !one_process ? text::ErrDictationTextTargetChanged()
                    : !into      ? text::ErrDictationFrozenTargetChanged()
                                 : host_.ReplaceTextAtCursor(inserted, final_text, *into,
                                                             WriteGuard());
  const TraceTime end = TraceTime::Now(clock_);
  if (base::Is(err, text::ErrDictationInputHandedOff())) {
    return HandedOffResult(inserted, final_text, std::move(r));
  }
  if (err) {
    trace_.RecordFinalCommit(start, end, false);
    // A target that cannot be written gets no minor-difference shortcut: the final text differs
    // from what stands typed there, so it goes to the copy fallback.
    const bool target_changed = text::ErrorsIsTargetChanged(err);
    if (!target_changed && r.inserted && !r.applied_text.empty() && r.applied_text == inserted &&
        MinorDifference(inserted, final_text)) {
      r.final_text = inserted;
      r.replaced = false;
      r.copy_fallback = false;
      AddReason(r, "最终校准仅有小幅修正，降级态替换失败，保留流式文字");
      log::Warn("语音输入降级态最终校准仅有小幅修正，已保留流式文字", "session", session_id_,
                "streamChars", Runes(inserted), "calibrationChars", Runes(r.calibration_text));
      return r;
    }
    r.copy_fallback = true;
    r.fallback_reason =
        ClassifyDictationFallbackReason(err, DictationFallbackReason::kCommitFailed);
    log::Warn("语音输入流式整理替换失败", "session", session_id_, "originalChars", Runes(inserted),
              "finalChars", Runes(final_text), "reason", reason, "err", err);
    return r;
  }
  trace_.RecordFinalCommit(start, end, true);
  {
    base::MutexLock lock(mu_);
    writer_.NoteReplaced(final_text);
  }
  r.replaced = true;
  log::Debug("语音输入流式整理替换完成", "session", session_id_, "originalChars", Runes(inserted),
             "finalChars", Runes(final_text), "reason", reason, "commitMs",
             FormatFloat(DurationMilliseconds(end.steady - start.steady)));
  return r;
}

}  // namespace korvalune::core
