// The release of a dictation stream session: the close, the final wait, the calibration
// flights and their plan, the choice and clean-up of the final text, its commit over what was
// typed, and the background finaliser of a late final pass.
#include "core/dictation/release.h"

#include <algorithm>
#include <utility>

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

// Keeps an earlier reason and appends the sentence after a separator. A reason that is empty or
// only whitespace is overwritten, so the result never begins with the separator.
void AddReason(DictationStreamResult& r, std::string_view sentence) {
  if (base::TrimSpace(r.calibration_reason).empty()) {
    r.calibration_reason = std::string(sentence);
  } else {
    r.calibration_reason += "；";
    r.calibration_reason += sentence;
  }
}

// Both bounds must hold: two edits at 950 permille agreement are minor, two edits at 850 are not,
// and neither are three edits at 990. A negative distance is refused too.
bool MinorDifference(std::string_view inserted, std::string_view final_text) {
  const AgreementMetrics m = VoiceInputAgreementMetrics(inserted, final_text);
  return m.edit_distance >= 0 && m.edit_distance <= 2 && m.agreement_permille >= 900;
}

// ---- The release's record (callers hold the session's state lock) ----

// Fixes the plan; a flight over other audio than its target is dropped.
void SetPlan(DictationReleaseState& st, const DictationCalibrationPlan& plan) {
  st.calibration_plan = plan;
  if (st.calibration != nullptr && st.calibration->pcm_bytes != plan.target_bytes) {
    // Dropping the pointer does not stop the recognition: the worker holds a shared pointer of its
    // own and still puts its outcome, which then nobody waits for.
    st.calibration.reset();
  }
}

// The plan, or the whole recording of total_bytes before there is one.
DictationCalibrationPlan PlanOr(const DictationReleaseState& st, std::int64_t total_bytes) {
  if (st.calibration_plan) return *st.calibration_plan;
  return {total_bytes, 0, false};
}

// Starts the flight over the first pcm_bytes (replacing any other).
std::shared_ptr<DictationCalibrationFlight> StartFlight(DictationReleaseState& st,
                                                        std::int64_t pcm_bytes, std::string source,
                                                        base::SteadyTime now) {
  // Shared between the record and the worker, since the record may drop or hand over its pointer
  // while the recognition still runs.
  auto flight = std::make_shared<DictationCalibrationFlight>();
  flight->started_at = now;
  flight->pcm_bytes = pcm_bytes;
  flight->source = std::move(source);
  st.calibration = flight;
  return flight;
}

}  // namespace

// True when at least 900 permille of the tail is silence and its level is at most a quarter of the
// whole recording's: with a whole rms of 800, a tail rms of 200 passes and 201 does not. A tail
// under two bytes holds no full 16-bit sample and counts as silent. A whole rms of 0 gives nothing
// to compare with, so a longer tail is then not called silent.
bool DictationTailNearSilent(std::string_view tail, const DictationAudioQualityStats& whole) {
  if (tail.size() < 2) return true;
  const DictationAudioQualityStats t = ComputePCMQualityStats(tail);
  return t.silence_permille >= 900 && whole.rms > 0 && 4 * t.rms <= whole.rms;
}

// ---- Calibration -----------------------------------------------------------------------

void DictationCalibrationFlight::Put(DictationCalibrationOutcome o) {
  {
    // The lock is let go before the notify, so a woken waiter does not block on it at once.
    base::MutexLock lock(mu);
    outcome = std::move(o);
  }
  cv.NotifyAll();
}

DictationCalibrationOutcome DictationCalibrationFlight::Wait() {
  base::MutexLock lock(mu);
  // The predicate is tested before sleeping, so an outcome put before this call is returned
  // without waiting. It is copied out and stays in the flight.
  cv.Wait(mu, [&]() KORVALUNE_REQUIRES(mu) { return outcome.has_value(); });
  return *outcome;
}

void DictationRelease::NoteRelease() {
  std::int64_t bytes = 0;
  {
    base::MutexLock lock(s_.mu_);
    // After the close the noted length stands: a late release must not move the byte at which the
    // calibration target was chosen.
    if (s_.release_state_.closed) return;
    bytes = s_.windows_.length();
    // Noted even when the early flight is skipped below, because ResolveCalibrationTarget splits
    // the recording at this byte.
    s_.release_state_.release_pcm_bytes = bytes;
    // Nothing recognised yet in window mode: no early flight. A stream always gets one.
    if (!s_.realtime_.active() && s_.windows_.state().window_seq == 0) return;
  }
  // Called after the state lock is let go, since StartCalibrationFlight takes that lock itself.
  StartCalibrationFlight(bytes, "early_flight");
}

// Decides whether the audio after the key's release is worth recognising. With the release at
// 64000 bytes of 80000, the tail is 16000 bytes. If it is near silent the target is 64000 and an
// early flight over that length keeps running; otherwise the target is 80000, SetPlan drops the
// early flight and a refreshed one starts over everything.
void DictationRelease::ResolveCalibrationTarget() {
  std::string pcm;
  std::int64_t release = 0;
  {
    base::MutexLock lock(s_.mu_);
    // Copied whole, so that the statistics over it are computed outside the state lock.
    pcm = s_.windows_.pcm();
    release = s_.release_state_.release_pcm_bytes;
  }
  const auto total = static_cast<std::int64_t>(pcm.size());
  // A release never noted (-1), or one past the end, becomes 0 and the tail is then the whole
  // recording. Measured against itself it cannot be four times quieter, so any recording of two
  // bytes or more gets its full length as the target.
  if (release < 0 || release > total) release = 0;
  const DictationAudioQualityStats whole = ComputePCMQualityStats(pcm);
  const bool silent = DictationTailNearSilent(
      std::string_view(pcm).substr(static_cast<std::size_t>(release)), whole);
  const std::int64_t target = silent ? release : total;
  {
    base::MutexLock lock(s_.mu_);
    SetPlan(s_.release_state_, DictationCalibrationPlan{target, total - release, silent});
  }
  StartCalibrationFlight(target, "refreshed_flight");
}

DictationCalibrationPlan DictationRelease::CalibrationPlanOrFull() const {
  base::MutexLock lock(s_.mu_);
  return PlanOr(s_.release_state_, s_.windows_.length());
}

// Starts a recognition on the workers unless there is no audio, no speech client, a flight over
// the same length, a final window that covers it, or fewer recorded bytes than asked for. Starting
// none is not an error: ResolveCalibrationText then reuses a window's text or recognises on the
// spot.
void DictationRelease::StartCalibrationFlight(std::int64_t pcm_bytes, std::string source) {
  if (pcm_bytes <= 0 || s_.host_.SpeechClient() == nullptr) return;
  std::shared_ptr<DictationCalibrationFlight> flight;
  std::string pcm;
  {
    base::MutexLock lock(s_.mu_);
    // This keeps the early flight when the plan settles on the release length: the second call
    // finds the same byte count and leaves it running.
    if (s_.release_state_.calibration != nullptr &&
        s_.release_state_.calibration->pcm_bytes == pcm_bytes) {
      return;
    }
    // The final window recognises the same audio from byte 0 anyway.
    if (!s_.realtime_.active() &&
        s_.windows_.FinalWindowCovers(pcm_bytes, s_.release_state_.closed, s_.writer_.inserted())) {
      return;
    }
    if (pcm_bytes > s_.windows_.length()) return;
    // The audio is copied and the flight registered under one hold of the lock, so the recorded
    // length and the audio recognised agree.
    pcm = s_.windows_.Prefix(pcm_bytes);
    flight = StartFlight(s_.release_state_, pcm_bytes, std::move(source), s_.clock_.Now());
  }
  // Posted outside the state lock, which TranscribeCalibrationPCM takes for itself. The flight and
  // the audio are captured by value, so a flight dropped from the record stays valid for its
  // worker.
  s_.workers_.Post([this, flight, pcm = std::move(pcm)] {
    log::RunGuarded("语音输入整段校准", [&] { flight->Put(TranscribeCalibrationPCM(pcm)); });
  });
}

// Gives one outcome for the given audio, with its byte count set on every path. Without a client
// or audio the text is empty and there is no error, so FinalCandidate treats it as a calibration
// that heard nothing.
DictationCalibrationOutcome DictationRelease::TranscribeCalibrationPCM(const std::string& pcm) {
  DictationCalibrationOutcome out;
  out.bytes = static_cast<std::int64_t>(pcm.size());
  const std::shared_ptr<stt::STT> client = s_.host_.SpeechClient();
  if (client == nullptr || pcm.empty()) return out;
  {
    base::MutexLock lock(s_.mu_);
    // Asked when the work actually runs: the windows may have covered these bytes since the flight
    // was posted, and their text saves a recognition.
    if (std::optional<std::string> whole = s_.windows_.WholeRecordingText(out.bytes)) {
      out.text = std::move(*whole);
      out.reused = true;
      return out;
    }
  }
  // The same constant serves as cap and as extra: before the close a recognition gets the full
  // calibration deadline, after it at most what is left until close + B + that deadline.
  const base::Duration deadline = RecognitionDeadline(DictationStreamSession::kCalibrationDeadline,
                                                      DictationStreamSession::kCalibrationDeadline);
  // The time left may be zero or negative when the worker gets to the job late; the request is
  // then not sent at all and counts as timed out.
  if (deadline <= base::Duration{0}) {
    out.err = base::ErrDeadlineExceeded();
    return out;
  }
  // Derived from the session's context, so cancelling the session ends this recognition before its
  // own deadline. That is why the callers cancel the session only after the final text is settled.
  auto [ctx, cancel] = base::WithTimeout(s_.ctx_.first, deadline);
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

// Looks for the text in order of cost: a window that already heard these bytes, then the flight
// started earlier, then a recognition on the calling thread. Source and start time are written on
// each path, because the caller records how long the calibration took.
DictationCalibrationOutcome DictationRelease::ResolveCalibrationText(std::int64_t target_bytes,
                                                                     std::string* source,
                                                                     base::SteadyTime* started) {
  std::shared_ptr<DictationCalibrationFlight> flight;
  std::string pcm;
  {
    base::MutexLock lock(s_.mu_);
    if (target_bytes > 0) {
      if (std::optional<std::string> whole = s_.windows_.WholeRecordingText(target_bytes)) {
        *source = "window_reuse";
        *started = s_.clock_.Now();
        return {std::move(*whole), target_bytes, true, {}};
      }
    }
    // Taken out of the record in the same step, so one caller at most waits for it.
    flight = std::exchange(s_.release_state_.calibration, nullptr);
    // The audio is copied only when the flight will not serve. For a target of 80000 bytes and a
    // flight over 64000, the flight is left to itself and 80000 bytes are recognised here.
    if (flight == nullptr || flight->pcm_bytes != target_bytes)
      pcm = s_.windows_.Prefix(target_bytes);
  }
  if (flight != nullptr && flight->pcm_bytes == target_bytes) {
    *source = flight->source;
    *started = flight->started_at;
    // Waits without the state lock: the worker takes that lock in TranscribeCalibrationPCM, so
    // waiting under it would block both.
    return flight->Wait();
  }
  *source = "sync";
  *started = s_.clock_.Now();
  return TranscribeCalibrationPCM(pcm);
}

void DictationRelease::RecordFullAudioStats() {
  // The statistics go over the whole recording, so they are skipped when no trace takes them.
  if (!s_.trace_) return;
  s_.trace_.RecordAudioStats(ComputePCMQualityStats(s_.FullPCMBytes()));
}

// ---- Close and the final wait ----------------------------------------------------------

bool DictationRelease::MarkClosed() {
  base::MutexLock lock(s_.mu_);
  // The first close wins. A second one must not move closed_at, which would push back every
  // deadline counted from it.
  if (s_.release_state_.closed) return false;
  s_.release_state_.closed = true;
  s_.release_state_.closed_at = s_.clock_.Now();
  // B is worked out once from what is unrecognised at this moment. Windows recognised afterwards
  // do not shorten it, since the deadlines read the stored value.
  s_.release_state_.close_budget = FinalWaitBudget(s_.windows_.UnrecognisedBytes());
  return true;
}

// Closed at 10 s with B of 5 s and an extra of 4 s, the limit is 19 s. At 12 s there are 7 s left,
// so a cap of 4 s decides; at 17 s only 2 s are left; at 20 s the result is -1 s, which callers
// must take as no time at all. Before the close only the cap counts.
base::Duration DictationRelease::RecognitionDeadline(base::Duration cap,
                                                     base::Duration extra) const {
  base::MutexLock lock(s_.mu_);
  if (!s_.release_state_.closed) return cap;
  return std::min(
      cap, s_.release_state_.closed_at + s_.release_state_.close_budget + extra - s_.clock_.Now());
}

// After the close this is the stored B; before it the value changes with each call as audio
// arrives or is recognised.
base::Duration DictationRelease::FinalWaitBudgetNow() const {
  base::MutexLock lock(s_.mu_);
  if (s_.release_state_.closed) return s_.release_state_.close_budget;
  return FinalWaitBudget(s_.windows_.UnrecognisedBytes());
}

// Waits for the run's result for at most d on the session's clock, using a timer of that clock to
// end the condition wait. Returns whether a result is there.
bool DictationRelease::WaitResultOnClock(base::Duration d) {
  // A limit already passed means no waiting, but a result that has arrived still counts.
  if (d <= base::Duration{0}) {
    base::MutexLock lock(s_.run_->mu);
    return s_.run_->result.has_value();
  }
  // The timer may fire after the session is gone: it holds the shared signals, not the session.
  std::uint64_t seq = 0;
  {
    base::MutexLock lock(s_.run_->mu);
    // Each wait gets its own number, so a timer of an earlier wait cannot end a later one: if wait
    // 1's timer fires while wait 2 is pending, wait_fired becomes 1 and wait 2, needing 2, goes
    // on.
    seq = ++s_.run_->wait_armed;
  }
  const std::shared_ptr<base::Timer> timer = s_.clock_.AfterFunc(d, [run = s_.run_, seq] {
    {
      base::MutexLock lock(run->mu);
      // The maximum keeps the count from falling when timers fire out of order.
      run->wait_fired = std::max(run->wait_fired, seq);
    }
    run->cv.NotifyAll();
  });
  bool ok = false;
  {
    base::MutexLock lock(s_.run_->mu);
    s_.run_->cv.Wait(s_.run_->mu, [&]() KORVALUNE_REQUIRES(s_.run_->mu) {
      return s_.run_->result.has_value() || s_.run_->wait_fired >= seq;
    });
    // Read again after waking, so a result that arrives together with the timeout is still taken
    // as in time.
    ok = s_.run_->result.has_value();
  }
  timer->Stop();
  return ok;
}

DictationStreamResult DictationRelease::CloseAndWait() {
  {
    base::MutexLock lock(s_.mu_);
    // A second call returns an empty result at once; waiting again would finalise the same text
    // twice.
    if (std::exchange(s_.release_state_.close_waited, true)) return {};
  }
  // The close comes before the wait, because RecognitionDeadline gives back the unlimited cap as
  // long as the session is not closed.
  s_.Close();
  // Started before the wait, so the calibration runs alongside the final pass instead of after it.
  ResolveCalibrationTarget();
  const bool in_time = WaitResultOnClock(RecognitionDeadline(base::Duration::max(), {}));
  if (in_time) {
    DictationStreamResult r;
    {
      base::MutexLock lock(s_.run_->mu);
      r = *s_.run_->result;
    }
    // With nothing typed there is nothing to calibrate or replace, and the run's result goes to
    // the caller as it is.
    if (!base::TrimSpace(r.inserted_text).empty()) r = FinalizeAndReplace(std::move(r));
    // Cancelled after the finalising, whose calibration recognises under this context.
    s_.ctx_.second();
    return r;
  }
  // The final pass is late: the caller gets what stands now; a background finaliser (which
  // keeps the session alive) finishes the job and completes the trace.
  std::shared_ptr<DictationStreamSession> self = s_.shared_from_this();
  s_.workers_.Post([self] {
    log::RunGuarded("语音输入后台收尾", [&] { self->release_.BackgroundFinalize(); });
  });
  DictationStreamResult r;
  r.inserted = s_.write_.HasInserted();
  r.inserted_text = s_.write_.InsertedText();
  r.applied_text = s_.write_.AppliedTextValue();
  r.input_outcome = s_.write_.InputOutcomeValue();
  r.final_text = r.inserted_text;
  r.full_audio_bytes = s_.FullPCMByteCount();
  r.calibration_reason = "收尾等待超时，后台继续定稿";
  // Marks the deadline error beside it as provisional: BackgroundFinalize still commits the text
  // or offers it for copying.
  r.background_finalizing = true;
  r.err = base::ErrDeadlineExceeded();
  return r;
}

bool DictationRelease::WaitBackgroundDone(base::Duration d) const {
  return s_.background_done_.WaitFor(d);
}

void DictationRelease::BackgroundFinalize() {
  // Sets the event on every way out, the shutdown returns included, so WaitBackgroundDone is not
  // left waiting for its full time.
  struct Done {
    base::OneShotEvent& e;
    ~Done() { e.Set(); }
  } done{s_.background_done_};
  // On shutdown nothing more is typed or shown; the text session is given up and the context
  // cancelled.
  if (s_.host_.ShuttingDown()) {
    s_.write_.AbandonTextSession();
    s_.ctx_.second();
    log::Warn("语音输入后台收尾因退出中止", "session", s_.session_id_);
    return;
  }
  // The final pass ends by close + B; the calibration after it by close + B + 4 s.
  const bool got = WaitResultOnClock(
      RecognitionDeadline(base::Duration::max(), DictationStreamSession::kCalibrationDeadline));
  DictationStreamResult r;
  bool timed_out = false;
  bool batch = false;
  if (got) {
    // Checked again because the wait above can be long, and the steps after it write into the
    // user's target.
    if (s_.host_.ShuttingDown()) {
      s_.write_.AbandonTextSession();
      s_.ctx_.second();
      log::Warn("语音输入后台收尾因退出中止(定稿前)", "session", s_.session_id_);
      return;
    }
    {
      base::MutexLock lock(s_.run_->mu);
      r = *s_.run_->result;
    }
    if (!base::TrimSpace(r.inserted_text).empty()) {
      r = FinalizeAndReplace(std::move(r));
    } else {
      batch = true;
    }
  } else {
    timed_out = true;
    // Nothing is typed from here on; the copy holds the best text, never less than was typed.
    s_.write_.EndWrites();
    const std::string typed = Trimmed(s_.write_.InsertedText());
    std::string best;
    {
      base::MutexLock lock(s_.mu_);
      // The windows' best text is asked for up to the plan's target, so a tail judged silent is
      // not missed as if it were unheard speech.
      best = s_.windows_.BestText(PlanOr(s_.release_state_, s_.windows_.length()).target_bytes);
    }
    r.final_text = ChooseDictationFinalText(typed, best).text;
    log::Warn("语音输入后台收尾硬超时", "session", s_.session_id_, "chars", Runes(r.final_text));
  }

  if (batch) {
    // Nothing was typed while the key was held or in the final pass: recognise the whole
    // recording once, as the in-time path leaves to its caller.
    const std::shared_ptr<stt::STT> client = s_.host_.SpeechClient();
    const std::string pcm = s_.FullPCMBytes();
    const TraceTime start = TraceTime::Now(s_.clock_);
    // Begins as an error, so a missing client takes the same failure branch as a recognition that
    // failed.
    base::Result<std::string> heard = std::unexpected(stt::ErrSTTUnavailable());
    if (client != nullptr) {
      auto [ctx, cancel] =
          base::WithTimeout(s_.ctx_.first, DictationStreamSession::kBackgroundBatchDeadline);
      heard = client->Transcribe(ctx, stt::WrapPCMToWAV(std::span<const char>(pcm), 16000, 1, 16));
      cancel();
    }
    s_.trace_.RecordFallbackSTT(start, TraceTime::Now(s_.clock_), heard.has_value());
    // Cancelled only after the batch recognition, which runs under this context; when there is no
    // batch, the else branch below does it.
    s_.ctx_.second();
    r.full_audio_bytes = static_cast<std::int64_t>(pcm.size());
    if (!heard) {
      s_.trace_.RecordSTTFailureClass(SttFailureClassWord(ClassifySTTFailure(heard.error())));
      s_.write_.AbandonTextSession();
      if (!s_.host_.ShuttingDown()) s_.host_.ShowRecognitionFailure(heard.error());
      r.err = heard.error();
      s_.trace_.Complete(TraceTime::Now(s_.clock_), "stt_failed", DictationTraceResult(r));
      log::Error("语音输入后台收尾结束异常", "session", s_.session_id_, "inserted", false, "err",
                 heard.error());
      return;
    }
    const std::string text = FinalizeDictationTextWithDetails(base::TrimSpace(*heard)).text;
    r.final_text = text;
    // Text that the clean-up reduces to nothing is treated as no speech: nothing is typed and no
    // copy is offered.
    if (text.empty()) {
      s_.write_.AbandonTextSession();
      s_.trace_.Complete(TraceTime::Now(s_.clock_), "no_speech", DictationTraceResult(r));
      return;
    }
    // Typed only into the dictation's own, unchanged target and only while nobody took over;
    // otherwise the text goes to the copy card.
    if (s_.write_.HandedOff()) {
      s_.write_.AbandonTextSession();
      r.copy_fallback = true;
      r.fallback_reason = DictationFallbackReason::kMutationFailed;
    } else {
      // Nothing stands typed, hence the empty first argument. It also rules out the branch that
      // keeps streamed text after a failed commit, as that needs a non-empty applied text equal to
      // it.
      r = CommitContinuousText("", text, "后台整段识别", std::move(r));
      // A hand-off during the commit can come back through KeepHandedOffText with copy_fallback
      // cleared. With nothing inserted, the recognised text would then reach neither the target
      // nor the copy card.
      if (!r.inserted) r.copy_fallback = true;
      // A missing reason and kNone are treated alike, so a copy fallback leaves here with a reason
      // set.
      if (r.copy_fallback && r.fallback_reason.value_or(DictationFallbackReason::kNone) ==
                                 DictationFallbackReason::kNone) {
        r.fallback_reason = DictationFallbackReason::kUnknown;
      }
    }
    // Set again because the hand-off paths may have put the typed text, empty here, in its place,
    // and the copy card below shows final_text.
    r.final_text = text;
  } else {
    s_.ctx_.second();
  }

  if (timed_out || r.copy_fallback) {
    s_.write_.AbandonTextSession();
    // Writing ends before the text is offered for copying, so it cannot be typed afterwards as
    // well.
    s_.write_.EndWrites();
    if (base::TrimSpace(r.final_text).empty()) {
      // Nothing to copy: the dictation produced no text at all.
      s_.trace_.Complete(TraceTime::Now(s_.clock_), "no_speech", DictationTraceResult(r));
      return;
    }
    // For a password field the user sees only the refusal and the text is not displayed. When it
    // is unknown whether the field is one, the text is shown through a card of its own.
    if (r.fallback_reason == DictationFallbackReason::kPasswordField) {
      if (!s_.host_.ShuttingDown()) s_.host_.ShowPasswordFieldRefusal();
      s_.trace_.Complete(TraceTime::Now(s_.clock_), "failed", DictationTraceResult(r));
      return;
    }
    if (r.fallback_reason == DictationFallbackReason::kPasswordFieldUnknown) {
      if (!s_.host_.ShuttingDown()) s_.host_.ShowPasswordFieldUnknownCopy(r.final_text);
    } else if (!s_.host_.ShuttingDown()) {
      s_.host_.ShowCopyFallback(r.final_text);
    }
    s_.trace_.Complete(TraceTime::Now(s_.clock_), "copy_fallback", DictationTraceResult(r));
    return;
  }
  s_.trace_.Complete(TraceTime::Now(s_.clock_), "success", DictationTraceResult(r));
  if (r.err) {
    log::Error("语音输入后台收尾结束异常", "session", s_.session_id_, "inserted", r.inserted, "err",
               r.err);
  }
}

// ---- Final text ------------------------------------------------------------------------

DictationStreamResult DictationRelease::KeepHandedOffText(const std::string& typed,
                                                          DictationStreamResult r) {
  // The user took over after the release, so the typed text is final as it stands: no error and no
  // copy card, only a reason saying that the rewrite was dropped.
  s_.write_.AbandonTextSession();
  r.final_text = typed;
  r.replaced = false;
  r.copy_fallback = false;
  r.fallback_reason = DictationFallbackReason::kNone;
  r.err = {};
  AddReason(r, "松键后用户已发送，放弃收尾改写");
  log::Info("语音输入收尾改写已放弃：用户已发送", "session", s_.session_id_, "streamChars",
            Runes(typed), "calibrationChars", Runes(r.calibration_text));
  return r;
}

// Settles a dictation that may no longer write. A plain take-over after the release keeps the
// typed text. If it happened while the key was held, or a new recording began, speech may be
// absent from the target: with "meet at two" standing and "meet at two tomorrow" final, the final
// text goes to the copy card; equal texts need none.
DictationStreamResult DictationRelease::HandedOffResult(const std::string& typed,
                                                        const std::string& final_text,
                                                        DictationStreamResult r) {
  bool held = false;
  bool superseded = false;
  {
    base::MutexLock lock(s_.mu_);
    held = s_.handoff_.handed_off_held();
    superseded = s_.handoff_.Superseded();
  }
  if (!held && !superseded) return KeepHandedOffText(typed, std::move(r));
  s_.write_.AbandonTextSession();
  // What stands in the target is what this dictation typed, not the text it recorded since.
  const std::string standing = Trimmed(s_.write_.AppliedTextValue());
  // Cleaned here because FinalizeLocked passes its candidate before its own clean-up, and an
  // uncleaned text could differ from the standing one for no good reason.
  std::string text = FinalizeDictationTextWithDetails(final_text).text;
  // An empty final text falls back to the standing one, which makes the two equal below and offers
  // no copy.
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
  // When both happened, input during the held key is the reason given.
  r.fallback_reason =
      held ? DictationFallbackReason::kUserInputWhileHeld : DictationFallbackReason::kNewRecording;
  log::Warn("语音输入已交接，终稿与已写入文字不同，转复制兜底", "session", s_.session_id_, "by",
            DictationFallbackReasonName(*r.fallback_reason), "typedChars", Runes(standing),
            "finalChars", Runes(text));
  return r;
}

// Picks the text to commit: the service's settled realtime text, else the choice between the typed
// and the calibration text, else, when the calibration failed, the best text of the windows. It
// also fills the calibration fields of r, which the later log lines and results read.
std::string DictationRelease::FinalCandidate(const std::string& inserted,
                                             DictationStreamResult& r) {
  // This path neither waits for a flight already started nor sets calibration_text.
  if (std::optional<std::string> settled = s_.realtime_mode_.SettledRealtimeFinal()) {
    r.full_audio_bytes = s_.FullPCMByteCount();
    r.calibration_reason = "实时终稿已到达，不做整段校准";
    log::Debug("语音输入按实时终稿定稿", "session", s_.session_id_, "streamChars", Runes(inserted),
               "finalChars", Runes(*settled));
    return *settled;
  }
  const DictationCalibrationPlan plan = CalibrationPlanOrFull();
  std::string source;
  base::SteadyTime started{};
  const DictationCalibrationOutcome o =
      ResolveCalibrationText(plan.target_bytes, &source, &started);
  {
    base::MutexLock lock(s_.mu_);
    s_.release_state_.calibration_source = source;
  }
  r.full_audio_bytes = s_.FullPCMByteCount();
  r.calibration_err = o.err;
  r.calibration_reused = o.reused;
  const TraceTime now = TraceTime::Now(s_.clock_);
  const std::string calibration_ms = FormatFloat(DurationMilliseconds(now.steady - started));
  log::Debug("语音输入整段校准取回", "session", s_.session_id_, "calibrationTargetBytes",
             plan.target_bytes, "fullBytes", r.full_audio_bytes, "tailBytes", plan.tail_bytes,
             "tailSilent", plan.tail_silent, "calibrationSource", source, "calibrationMs",
             calibration_ms);
  // The start is known on the steady clock only, so its wall time is counted back from now: with 3
  // s elapsed at 12:00:10 it becomes 12:00:07.
  s_.trace_.RecordCalibration({started, now.wall - (now.steady - started)}, now, o.reused, !o.err);
  if (o.err) {
    const std::string err_reason = DictationCalibrationErrorReason(o.err);
    s_.trace_.RecordSTTFailureClass(SttFailureClassWord(ClassifySTTFailure(o.err)));
    log::Warn("语音输入流式整段校准跳过", "session", s_.session_id_, "streamChars", Runes(inserted),
              "bytes", o.bytes, "calibrationMs", calibration_ms, "reused", o.reused, "reason",
              err_reason, "err", o.err);
    // Without a calibration the best text the session heard is the candidate, not only what
    // was typed: a window from byte 0 that reached the target, or the merged hypothesis.
    std::string best;
    {
      base::MutexLock lock(s_.mu_);
      best = s_.windows_.BestText(plan.target_bytes);
    }
    const DictationFinalChoice choice = ChooseDictationFinalText(inserted, best);
    // If the typed text wins anyway, the reason names the calibration's error; otherwise it says
    // that merged text was used.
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
  log::Debug("语音输入流式整段校准", "session", s_.session_id_, "streamChars", Runes(inserted),
             "fullChars", Runes(o.text), "bytes", o.bytes, "calibrationMs", calibration_ms,
             "reused", o.reused, "useFull", choice.use_full, "reason", choice.reason);
  return choice.text;
}

DictationStreamResult DictationRelease::FinalizeAndReplace(DictationStreamResult r) {
  // The final commit and the pacer never write at once: the write lock comes first (before
  // the lease, as every write takes them), with a bounded wait for a write still in flight.
  s_.write_.FlushPacer();
  // After a timeout the lock is not held and another write may still be going on, so nothing is
  // typed and the result becomes a copy fallback.
  if (!s_.write_mu_.LockWithin(DictationStreamSession::kFinalWriteLockWait, s_.clock_)) {
    log::Warn("语音输入最终提交等待写入超时", "session", s_.session_id_);
    s_.write_.AbandonTextSession();
    r.copy_fallback = true;
    r.fallback_reason = DictationFallbackReason::kCommitFailed;
    return r;
  }
  // FinalizeLocked and the commits below it return from many places; taking and releasing the lock
  // here covers them all.
  r = FinalizeLocked(std::move(r));
  s_.write_mu_.Unlock();
  return r;
}

// Chooses the candidate, cleans it and commits it over the typed text. The caller must hold the
// write lock, and the state lock must be free, as it is taken in short holds throughout.
DictationStreamResult DictationRelease::FinalizeLocked(DictationStreamResult r) {
  const std::string inserted = Trimmed(r.inserted_text);
  bool ended = false;
  {
    base::MutexLock lock(s_.mu_);
    ended = s_.writer_.writes_ended();
  }
  // Once writes have ended, the text may already have been offered for copying, so a late pass
  // leaves the target alone.
  if (inserted.empty() || ended) {
    s_.write_.AbandonTextSession();
    return r;
  }
  const std::string candidate = FinalCandidate(inserted, r);
  RecordFullAudioStats();
  // Asked after FinalCandidate, which may wait for a recognition during which the user can take
  // over.
  if (s_.write_.HandedOff()) return HandedOffResult(inserted, candidate, std::move(r));
  const TraceTime cleanup_start = TraceTime::Now(s_.clock_);
  const DictationCleanup cleaned = FinalizeDictationTextWithDetails(candidate);
  s_.trace_.RecordCleanup(cleanup_start, TraceTime::Now(s_.clock_));
  // An empty clean-up must not erase what was typed, so the target stays as it is.
  if (cleaned.text.empty()) {
    s_.write_.AbandonTextSession();
    return r;
  }
  r.final_text = cleaned.text;
  std::string reason;
  // The names of the clean-up's changes are joined for the log, two of them as "a|b".
  for (const std::string& c : cleaned.changes) {
    if (!reason.empty()) reason += "|";
    reason += c;
  }
  if (reason.empty()) reason = "无低风险优化项";
  // A live text session commits through its sink; without one the text is changed at the pinned
  // cursor target.
  if (s_.write_.HasTextSession())
    return CommitContinuousText(inserted, cleaned.text, reason, std::move(r));
  return CursorReplace(inserted, cleaned.text, reason, std::move(r));
}

// ---- Final commit ----------------------------------------------------------------------

DictationStreamResult DictationRelease::CommitContinuousText(const std::string& inserted,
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
    // All of the writer's state is read in one hold, so the decisions below rest on one moment and
    // the sink is called without the lock.
    base::MutexLock lock(s_.mu_);
    sink = s_.writer_.sink();
    fallback = s_.writer_.fallback() || static_cast<bool>(s_.writer_.init_err());
    recorded_reason = s_.writer_.fallback_reason();
    init_err = s_.writer_.init_err();
    applied = s_.writer_.applied_text();
    done = s_.writer_.done();
    r.applied_text = s_.writer_.applied_text();
    r.input_outcome = s_.writer_.input_outcome();
  }
  const auto abandon = [&] { s_.write_.AbandonTextSession(); };
  // The text session has already ended and is not committed again. It counts as success only if
  // the applied text is exactly the final one; otherwise the final text is offered for copying.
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
    // An init error is classified by its own kind; without one the reason recorded when the
    // session fell back is passed on.
    r.fallback_reason = init_err ? ClassifyDictationFallbackReason(
                                       init_err, DictationFallbackReason::kSessionInitFailed)
                                 : recorded_reason;
    return r;
  }
  const TraceTime start = TraceTime::Now(s_.clock_);
  base::Result<std::function<void()>> lease = s_.write_.AcquireWrite();
  if (!lease) {
    // A take-over found while acquiring the lease is no failure, so it is settled as a hand-off
    // and carries no error.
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
  // Only a sink that can gate its commits is held to B; others commit at any age. The lease is
  // given back before returning, as on each path after AcquireWrite.
  if (sink->CanGateCommitFreshness() && !sink->CommitFreshWithin(FinalWaitBudgetNow())) {
    (*lease)();
    abandon();
    r.copy_fallback = true;
    r.fallback_reason = DictationFallbackReason::kCommitFailed;
    r.err = base::Error("sendinput fallback commit exceeded the freshness budget after release");
    log::Warn("语音输入兜底通道替换超出新鲜度预算，转复制兜底", "session", s_.session_id_,
              "originalChars", Runes(inserted), "finalChars", Runes(final_text), "reason", reason);
    return r;
  }
  const DictationTextMutation m = sink->Commit(final_text, s_.write_.WriteGuard());
  (*lease)();
  // Tested before the outcome, so that a take-over is not recorded as a failed commit.
  if (base::Is(m.err, text::ErrDictationInputHandedOff())) {
    // The user took over during the commit: nothing more was posted from their input on.
    return HandedOffResult(inserted, final_text, std::move(r));
  }
  const TraceTime end = TraceTime::Now(s_.clock_);
  if (m.result.outcome == DictationTextMutationOutcome::kCommitted) {
    s_.trace_.RecordFinalCommit(start, end, true);
    // The text is in place even though the commit also reports an error, so that error is recorded
    // as a warning and r.err is cleared below.
    if (m.err) {
      s_.trace_.RecordInputWarning("final_commit_cleanup",
                                   VoiceInputOutcomeName(m.result.input_outcome));
    }
    VoiceInputOutcome outcome = VoiceInputOutcome::kNone;
    {
      base::MutexLock lock(s_.mu_);
      // The outcome passed on is the one the writer settles on, which need not be the one this
      // commit reported.
      outcome = s_.writer_.NoteCommitted(final_text, m.result.input_outcome);
    }
    r.inserted = true;
    r.inserted_text = final_text;
    r.applied_text = final_text;
    r.input_outcome = outcome;
    r.replaced = final_text != inserted;
    r.copy_fallback = false;
    r.err = {};
    log::Debug("语音输入流式提交完成", "session", s_.session_id_, "originalChars", Runes(inserted),
               "finalChars", Runes(final_text), "replaced", r.replaced, "outcome",
               VoiceInputOutcomeName(outcome), "reason", reason, "commitMs",
               FormatFloat(DurationMilliseconds(end.steady - start.steady)));
    return r;
  }
  // Neither an error nor a committed outcome shows what the field now holds, so the text is
  // offered for copying.
  if (!m.err) {
    r.copy_fallback = true;
    r.fallback_reason = DictationFallbackReason::kTerminalUnproven;
    r.err = base::Error("dictation text commit did not prove a terminal mutation");
    return r;
  }
  s_.trace_.RecordFinalCommit(start, end, false);
  // Two failures may leave the streamed text as the final one: a session error that counts as
  // demotable, whatever the difference, and lost ownership of the text when the difference is
  // minor.
  const bool unusable = IsDictationTextSessionDemotableError(m.err);
  const bool lost_minor = base::Is(m.err, text::ErrDictationTextOwnershipLost()) &&
                          MinorDifference(inserted, final_text);
  bool owned_range = false;
  {
    base::MutexLock lock(s_.mu_);
    owned_range = s_.writer_.owned_range();
  }
  // The owned range's typed text counts only as far as the field reads back: a commit it could
  // not prove keeps nothing as written.
  if (!owned_range && r.inserted && !r.applied_text.empty() && r.applied_text == inserted &&
      (unusable || lost_minor)) {
    abandon();
    // The final text goes back to what stands in the target, so the result does not claim a
    // correction that was not written.
    r.final_text = inserted;
    r.replaced = false;
    r.copy_fallback = false;
    r.err = {};
    AddReason(r, lost_minor ? "最终校准仅有小幅修正且无法证明替换范围，保留流式文字"
                            : "最终提交时会话不可用，保留流式文字");
    log::Warn("语音输入流式最终校准未写回，已保留流式文字", "session", s_.session_id_,
              "streamChars", Runes(inserted), "calibrationChars", Runes(r.calibration_text), "err",
              m.err);
    return r;
  }
  // Every other failure keeps its error and offers the final text for copying.
  abandon();
  r.copy_fallback = true;
  r.fallback_reason =
      ClassifyDictationFallbackReason(m.err, DictationFallbackReason::kCommitFailed);
  r.err = m.err;
  log::Warn("语音输入流式提交失败", "session", s_.session_id_, "originalChars", Runes(inserted),
            "finalChars", Runes(final_text), "reason", reason, "err", m.err);
  return r;
}

// Returned as a copy, so the host is called without the state lock. An empty value makes
// CursorReplace refuse without calling the host.
std::optional<TextTarget> DictationRelease::PinnedCursorTarget() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.cursor().Pinned();
}

// Changes the typed text without a text session. Equal texts need no write. From "see you" to "see
// you soon" only " soon" is typed, if the close is recent enough; from "see you" to "see ya" the
// typed text is deleted and the final one typed. An extension of whitespace alone also takes the
// full replacement.
DictationStreamResult DictationRelease::CursorReplace(const std::string& inserted,
                                                      const std::string& final_text,
                                                      const std::string& reason,
                                                      DictationStreamResult r) {
  if (final_text == inserted) {
    log::Debug("语音输入流式整理: 无需替换", "session", s_.session_id_, "chars", Runes(inserted),
               "reason", reason);
    return r;
  }
  // A final text that only extends what was typed: type the tail while the release is recent.
  if (final_text.starts_with(inserted) &&
      !base::TrimSpace(std::string_view(final_text).substr(inserted.size())).empty()) {
    // Cutting at the byte length of the typed text is exact here, because the final text starts
    // with those very bytes.
    const std::string tail = final_text.substr(inserted.size());
    bool fresh = false;
    {
      base::MutexLock lock(s_.mu_);
      fresh = TailAppendFreshEnough(s_.release_state_.closed, s_.release_state_.closed_at,
                                    s_.clock_.Now(), s_.release_state_.close_budget);
    }
    if (fresh) {
      const TraceTime start = TraceTime::Now(s_.clock_);
      const std::optional<TextTarget> into = PinnedCursorTarget();
      const base::Error err = into ? s_.host_.InsertTextDelta(tail, *into, s_.write_.WriteGuard())
                                   : text::ErrDictationFrozenTargetChanged();
      const TraceTime end = TraceTime::Now(s_.clock_);
      if (base::Is(err, text::ErrDictationInputHandedOff())) {
        return HandedOffResult(inserted, final_text, std::move(r));
      }
      if (err) {
        s_.trace_.RecordFinalCommit(start, end, false);
        // The replacement below is not tried after a failed append: the error does not tell how
        // much of the tail was typed, so a deletion count could be wrong.
        r.copy_fallback = true;
        r.fallback_reason =
            ClassifyDictationFallbackReason(err, DictationFallbackReason::kCommitFailed);
        log::Warn("语音输入降级态尾部补写失败", "session", s_.session_id_, "originalChars",
                  Runes(inserted), "tailChars", Runes(tail), "reason", reason, "err", err);
        return r;
      }
      s_.trace_.RecordFinalCommit(start, end, true);
      {
        base::MutexLock lock(s_.mu_);
        s_.writer_.NoteFinalTyped(final_text);
      }
      r.inserted = true;
      // Typed, applied and final text are now the same. Nothing was deleted, so r.replaced is not
      // set.
      r.inserted_text = r.applied_text = r.final_text = final_text;
      r.err = {};
      AddReason(r, "降级态校准稿为流式稿尾部扩展，已补写尾部");
      log::Info("语音输入降级态尾部补写完成", "session", s_.session_id_, "originalChars",
                Runes(inserted), "tailChars", Runes(tail), "finalChars", Runes(final_text),
                "reason", reason, "commitMs",
                FormatFloat(DurationMilliseconds(end.steady - start.steady)));
      return r;
    }
    // Too late for a bare append, control goes on to the full replacement below.
    log::Warn("语音输入降级态尾部补写超出新鲜度预算，转现状替换", "session", s_.session_id_,
              "streamChars", Runes(inserted), "tailChars", Runes(tail), "reason", reason);
  }
  const TraceTime start = TraceTime::Now(s_.clock_);
  // The deletions go only into the process that received all of the typed text.
  bool one_process = true;
  {
    base::MutexLock lock(s_.mu_);
    // Counted in code points, the unit in which the typed text is deleted.
    one_process = s_.writer_.cursor().DeletesReachOneProcess(Runes(inserted));
  }
  const std::optional<TextTarget> into = PinnedCursorTarget();
  // Both conditions are tested before the host is called, so a refusal sends no deletion at all.
  // Each has its own error, from which the fallback reason is classified.
  base::Error err =
      !one_process ? text::ErrDictationTextTargetChanged()
      : !into      ? text::ErrDictationFrozenTargetChanged()
              : s_.host_.ReplaceTextAtTarget(inserted, final_text, *into, s_.write_.WriteGuard());
  const TraceTime end = TraceTime::Now(s_.clock_);
  if (base::Is(err, text::ErrDictationInputHandedOff())) {
    return HandedOffResult(inserted, final_text, std::move(r));
  }
  if (err) {
    s_.trace_.RecordFinalCommit(start, end, false);
    // A target that cannot be written gets no minor-difference shortcut: the final text differs
    // from what stands typed there, so it goes to the copy fallback.
    const bool target_changed = text::ErrorsIsTargetChanged(err);
    // Applies only when the record shows exactly the streamed text in the target; a partly applied
    // text goes to the copy fallback even if the difference is minor.
    if (!target_changed && r.inserted && !r.applied_text.empty() && r.applied_text == inserted &&
        MinorDifference(inserted, final_text)) {
      r.final_text = inserted;
      r.replaced = false;
      r.copy_fallback = false;
      AddReason(r, "最终校准仅有小幅修正，降级态替换失败，保留流式文字");
      log::Warn("语音输入降级态最终校准仅有小幅修正，已保留流式文字", "session", s_.session_id_,
                "streamChars", Runes(inserted), "calibrationChars", Runes(r.calibration_text));
      return r;
    }
    r.copy_fallback = true;
    r.fallback_reason =
        ClassifyDictationFallbackReason(err, DictationFallbackReason::kCommitFailed);
    log::Warn("语音输入流式整理替换失败", "session", s_.session_id_, "originalChars",
              Runes(inserted), "finalChars", Runes(final_text), "reason", reason, "err", err);
    return r;
  }
  s_.trace_.RecordFinalCommit(start, end, true);
  {
    base::MutexLock lock(s_.mu_);
    // The writer's record moves to the final text only after the host reported success.
    s_.writer_.NoteReplaced(final_text);
  }
  r.replaced = true;
  log::Debug("语音输入流式整理替换完成", "session", s_.session_id_, "originalChars",
             Runes(inserted), "finalChars", Runes(final_text), "reason", reason, "commitMs",
             FormatFloat(DurationMilliseconds(end.steady - start.steady)));
  return r;
}

}  // namespace korvalune::core
