/*
 * Drives one dictation from incoming audio to written text, as steps that run in turn on
 * sequence_. AddPCM, Close and Cancel come from outside and leave a flag or a cancelled context
 * behind; Step picks one event per run and acts on it. In window mode a cut of audio is
 * transcribed, merged into the hypothesis, reduced to its stable part, planned and then written by
 * rewrite, pacer or direct commit; with a streaming recognition attached, realtime_mode_ does this
 * work. mu_ guards the session's data and run_->mu the event flags and the result, which Finish
 * publishes for WaitResult.
 */
#include "core/dictation/stream_session.h"

#include <array>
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

// The tests run in order and the first match wins, so an error that matches both lost ownership
// and an expired session is reported as kOwnershipLost. An error that none of them recognises gets
// the reason the caller passed in.
DictationFallbackReason ClassifyDictationFallbackReason(const base::Error& err,
                                                        DictationFallbackReason fallback) {
  if (base::Is(err, text::ErrDictationTextOwnershipLost()) ||
      base::Is(err, text::ErrDictationTextNotAsTyped())) {
    return DictationFallbackReason::kOwnershipLost;
  }
  if (base::Is(err, text::ErrDictationPasswordField())) {
    return DictationFallbackReason::kPasswordField;
  }
  if (base::Is(err, text::ErrDictationPasswordFieldUnknown())) {
    return DictationFallbackReason::kPasswordFieldUnknown;
  }
  if (text::ErrorsIsTargetChanged(err)) return DictationFallbackReason::kTargetChanged;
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

// The errors listed here concern the write session or its target. A password field, lost ownership
// or a text that is too long does not count as demotable.
bool IsDictationTextSessionDemotableError(const base::Error& err) {
  return IsSessionExpired(err) || base::Is(err, text::ErrDictationTextTargetChanged());
}

// ---- Construction ---------------------------------------------------------------------

namespace {

// The process in front at the press, which every write of the dictation goes to: the channel's
// own, else (typing at the cursor from the start) the one in front now. None when the channel
// could not be opened: nothing is written then.
std::optional<TextTarget> PressTarget(DictationEngineHost& host,
                                      const std::shared_ptr<DictationTextSink>& sink,
                                      const base::Error& init_err) {
  if (sink != nullptr) return sink->WriteTarget();
  if (init_err) return std::nullopt;
  base::Result<TextTarget> front = host.CaptureCursorTarget();
  // A failed capture is not reported as an error; the writer then starts without a press target.
  if (!front) return std::nullopt;
  return *front;
}

}  // namespace

// sink and sink_init_err are copied into the writer, not moved, because PressTarget reads them in
// the same argument list and the order in which arguments are evaluated is not fixed.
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
      writer_(sink, sink_init_err, PressTarget(host, sink, sink_init_err)),
      handoff_(host.WriteGateFromNow()),
      pacer_(session_id, write_, ctx_.first, clock),
      sequence_("dictation-stream", clock) {
  {
    // Set before the streaming session is attached, so that an update arriving early already finds
    // a step to post. The update handler calls post_step under this same lock.
    base::MutexLock lock(run_->mu);
    run_->post_step = [this] { PostStep(); };
  }
  // Runs before the first tick is armed, so a tick finds the recognition mode already chosen.
  realtime_mode_.AttachStreamingSession();
  // Posted rather than called, so tick_ is set on the sequence, like its later uses in ArmTick and
  // StopTick, and needs no lock.
  sequence_.Post([this] { ArmTick(); });
  // The session's end is an event of its own, handled once nothing else is pending.
  end_watch_ = ctx_.first.OnDone([this] { PostStep(); });
}

DictationStreamSession::~DictationStreamSession() {
  {
    base::MutexLock lock(mu_);
    handoff_.StopWatchBound();
  }
  {
    // The update handler holds run_ and may outlive this object. Clearing post_step under the lock
    // waits for a call in progress and keeps later updates from reaching a destroyed session.
    base::MutexLock lock(run_->mu);
    run_->post_step = nullptr;
  }
  ctx_.second();  // queues the step of the session's end, which sequence_ runs as it goes
  workers_.Join();
}

// ---- Intake ----------------------------------------------------------------------------

bool DictationStreamSession::WindowReadyLocked() const {
  // Audio is kept in windows_ in both modes, which is why the streaming feed is measured by its
  // length and why a fallback can recognise everything again from the start.
  if (realtime_.active()) return realtime_.FeedReady(windows_.length());
  return windows_.Ready();
}

void DictationStreamSession::AddPCM(std::string_view pcm) {
  if (pcm.empty()) return;
  // Taken before the lock, so time spent waiting for mu_ does not distort the traced arrival.
  const TraceTime arrived = TraceTime::Now(clock_);
  bool ready = false;
  {
    base::MutexLock lock(mu_);
    if (release_state_.closed) return;
    windows_.Append(pcm);
    ready = WindowReadyLocked();
  }
  trace_.MarkFirstAudio(arrived);
  if (ready) {
    trace_.MarkFirstChunkReady(arrived);
    Wake();
  }
}

// The wake is a flag, not a count: three calls before the next step lead to one handled wake, and
// the two spare steps return once nothing is pending.
void DictationStreamSession::Wake() {
  {
    base::MutexLock lock(run_->mu);
    run_->wake = true;
  }
  PostStep();
}

void DictationStreamSession::FlushPending() {
  bool set = false;
  {
    base::MutexLock lock(mu_);
    // A tail of exactly kDictationMinTailBytes or less is not flushed. The request is just noted
    // here; the wake step takes it and does the recognition on the sequence.
    if (!release_state_.closed && windows_.UnrecognisedBytes() > kDictationMinTailBytes) {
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
  // The first error stays, so a later one cannot hide it. Finish puts it in the result when
  // nothing was inserted.
  if (!first_err_) first_err_ = std::move(err);
}

base::Error DictationStreamSession::FirstError() const {
  base::MutexLock lock(mu_);
  return first_err_;
}

// Returns without waiting for the remaining audio: the close step recognises and writes it on the
// sequence, and the outcome arrives through WaitResult.
void DictationStreamSession::Close() {
  if (!release_.MarkClosed()) return;
  {
    base::MutexLock lock(run_->mu);
    run_->close = true;
  }
  PostStep();
}

// Transcription runs under a context derived from this one, so a request in flight is cancelled
// too. The end watch then posts the step that winds the session down.
void DictationStreamSession::Cancel() { ctx_.second(); }

// Gives nullopt when ctx ends before a result is there. A crashed step puts no result, so a caller
// then waits until its own ctx ends. The result is copied out and stays in place for further
// callers.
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
  return release_state_.closed;
}

std::string DictationStreamSession::Hypothesis() const {
  base::MutexLock lock(mu_);
  return windows_.hypothesis();
}

std::int64_t DictationStreamSession::ReconcileFailures() const {
  base::MutexLock lock(mu_);
  return windows_.reconcile_failures();
}

// ---- Run steps --------------------------------------------------------------------------

void DictationStreamSession::ArmTick() {
  // The delayed task fires once and already runs on the sequence, so it calls RunStep directly.
  // The tick event arms the next one.
  tick_ = sequence_.PostDelayed(kTick, [this] {
    {
      base::MutexLock lock(run_->mu);
      run_->tick = true;
    }
    RunStep();
  });
}

void DictationStreamSession::StopTick() {
  if (tick_) tick_->Stop();
}

void DictationStreamSession::PostStep() {
  sequence_.Post([this] { RunStep(); });
}

void DictationStreamSession::RunStep() {
  if (log::RunGuarded("语音输入流式会话", [this] { Step(); })) return;
  // A step that crashed ends the run: no later event is handled, and no result is put.
  {
    base::MutexLock lock(run_->mu);
    run_->ended = true;
  }
  StopTick();
}

void DictationStreamSession::Step() {
  enum class Event { kCancel, kClose, kWake, kTick };
  Event event = Event::kCancel;
  {
    base::MutexLock lock(run_->mu);
    if (run_->ended) return;
    // The close, then a wake, then the tick; the session's end once none of them is pending.
    if (run_->close) {
      // A wake still pending is not handled later: the close works through the remaining audio
      // itself, and the step posted for the wake finds ended set.
      event = Event::kClose;
    } else if (run_->wake) {
      run_->wake = false;
      event = Event::kWake;
    } else if (run_->tick) {
      run_->tick = false;
      event = Event::kTick;
    } else if (ctx_.first.Done()) {
      event = Event::kCancel;
    } else {
      return;  // what this step was posted for was handled by an earlier one
    }
    // Set before the work starts, under the lock, so a cancel that arrives during the close cannot
    // lead to a second Finish.
    if (event == Event::kClose || event == Event::kCancel) run_->ended = true;
  }
  switch (event) {
    case Event::kCancel:
      StopTick();
      // A cancel recognises no more audio and commits no pending hypothesis. Finish still reports
      // the text written up to here.
      realtime_mode_.CloseStreamingSession();
      write_.AbandonTextSession();
      Finish();
      return;
    case Event::kClose:
      StopTick();
      if (realtime_mode_.StreamingMode()) {
        realtime_mode_.ProcessStreamIncrement(true);
        realtime_mode_.CloseStreamingSession();
      } else {
        // The final pass takes window after window until none is left. What the hypothesis then
        // holds beyond the committed stable text is written by the second call, since no further
        // window will confirm it.
        ProcessReadyChunks(true);
        CommitPendingHypothesis();
      }
      // Must come before Finish, which copies the writer's text: words still queued in the pacer
      // would otherwise be missing from the result.
      write_.FlushPacer();
      Finish();
      return;
    case Event::kWake: {
      bool flush = false;
      {
        base::MutexLock lock(mu_);
        // Taken in streaming mode as well, so that the request does not linger. It changes nothing
        // there, because an increment feeds all audio not yet fed.
        flush = windows_.TakeFlushRequest();
      }
      if (realtime_mode_.StreamingMode()) {
        realtime_mode_.ProcessStreamIncrement(false);
      } else if (flush) {
        ProcessPendingChunk();
      } else {
        ProcessReadyChunks(false);
      }
      return;
    }
    case Event::kTick:
      // Armed before the work, so the interval counts from the start of this step and not from the
      // end of a slow recognition.
      ArmTick();
      if (realtime_mode_.StreamingMode()) {
        realtime_mode_.ProcessStreamIncrement(false);
      } else {
        ProcessReadyChunks(false);
      }
      return;
  }
}

// mu_ is held just for cutting the window, not for the recognition, so AddPCM can go on appending
// meanwhile.
void DictationStreamSession::ProcessReadyChunks(bool final) {
  while (true) {
    std::optional<DictationWindowCut> cut;
    {
      base::MutexLock lock(mu_);
      cut = windows_.Take(final, writer_.inserted());
    }
    if (!cut) return;
    ProcessChunk(std::move(cut->pcm), cut->window.start, cut->window.end, final, false);
    // Outside the final pass one step handles one window, which lets a pending close or cancel be
    // seen before the next one.
    if (!final) return;
  }
}

void DictationStreamSession::ProcessPendingChunk() {
  std::optional<DictationWindowCut> cut;
  {
    base::MutexLock lock(mu_);
    // After a close the close step takes the tail itself.
    if (release_state_.closed) return;
    cut = windows_.TakePending();
  }
  // final is true although the session goes on, so the flushed tail is normalised and judged
  // stable like closing text.
  if (cut) ProcessChunk(std::move(cut->pcm), cut->window.start, cut->window.end, true, false);
}

void DictationStreamSession::NoteSilentWindow(std::int64_t start, std::int64_t end) {
  base::MutexLock lock(mu_);
  windows_.NoteSilentWindow(start, end);
}

// Takes one window through recognition, merge, planning and writing. start and end are byte
// positions in the session's audio, and pcm is the part between them. A failed merge may call this
// method again with other audio, within the same step.
void DictationStreamSession::ProcessChunk(std::string pcm, std::int64_t start, std::int64_t end,
                                          bool final, bool full_resync) {
  if (pcm.empty()) return;
  const std::shared_ptr<stt::STT> client = host_.SpeechClient();
  if (client == nullptr) return;
  std::int64_t chunk = 0;
  {
    base::MutexLock lock(mu_);
    // Once nothing can be written any more, the recognition request is spared.
    if (writer_.InputDead()) return;
    chunk = windows_.NextChunk();
  }
  const auto bytes = static_cast<std::int64_t>(pcm.size());

  const TraceTime stt_start = TraceTime::Now(clock_);
  base::Result<std::string> heard = [&]() -> base::Result<std::string> {
    const base::Duration deadline =
        release_.RecognitionDeadline(kWindowDeadline, base::Duration{0});
    // With no time left the service is not called, but the window still passes through the failure
    // path below and is traced like a failed request.
    if (deadline <= base::Duration{0}) return std::unexpected(base::ErrDeadlineExceeded());
    auto [wctx, wcancel] = base::WithTimeout(ctx_.first, deadline);
    // The audio is 16 kHz mono with 16-bit samples, so one second is 16000 × 2 = 32000 bytes.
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
    // Silence is an answer, not a fault: it never becomes the session's first error. The range is
    // noted as silent, and a hypothesis that has settled by now may be committed, as the pause
    // brings no new words.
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
  // A window from byte 0 covers all audio up to end, so its text stands for the whole dictation so
  // far, whether or not the merge below succeeds.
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
    // A retry keeps the end and changes the start. If there is none, a resync recognises the audio
    // from byte 0. With neither, this window's text is dropped and the hypothesis stays.
    if (!again.pcm.empty()) {
      ProcessChunk(std::move(again.pcm), again.start, end, final, false);
    } else if (!again.resync.empty()) {
      trace_.RecordFullResyncStart();
      // Read before the move: in the call itself the string might already have been emptied when
      // its size is taken.
      const auto length = static_cast<std::int64_t>(again.resync.size());
      ProcessChunk(std::move(again.resync), 0, length, false, true);
    }
    return;
  }

  std::string old_hypothesis;
  {
    base::MutexLock lock(mu_);
    // The merge replaces the hypothesis, so the old one is handed back here; the stable text is
    // worked out from both.
    old_hypothesis = windows_.AcceptMerge(start, end, text, merged.text);
  }

  const std::string stable = StableTextFor(old_hypothesis, merged.text, text, start, end, final);
  CommitDecision plan = PlanStreamCommit(stable, merged.text, chunk);
  // The text already matches what is committed or queued, so there is nothing to write.
  if (!plan.ok) return;
  if (plan.rewrite) {
    write_.RewriteCorrectedTail(plan.text);
    return;
  }
  if (plan.paced) {
    log::Debug("语音输入流式落屏排入节拍器", "session", session_id_, "chunk", chunk, "final", final,
               "targetChars", Runes(plan.text), "sttMs", stt_ms);
    // Returns before the words are typed, so a failure to type them does not show up in this
    // method.
    write_.EnqueuePacedCommit(std::move(plan.text));
    return;
  }
  const TraceTime input_start = TraceTime::Now(clock_);
  const base::Result<DictationWriteStats> written =
      write_.WriteDirectCommit(plan.text, full_resync, chunk);
  const TraceTime input_end = TraceTime::Now(clock_);
  const base::Error err = written ? base::Error() : written.error();
  if (full_resync) {
    const DictationWriteStats& stats = written ? *written : *base::As<DictationWriteStats>(err);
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
    // A window that failed along the way is not the session's error once text has been inserted.
    // With nothing inserted, it explains the empty result.
    if (!writer_.inserted()) r.err = first_err_;
  }
  trace_.RecordReconcileFailures(failures);
  {
    // mu_ is released before this lock is taken, so the two are not held together.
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
    // The alignment itself runs after the lock is released, on the context taken here, so incoming
    // audio is not held up by it.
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
    // Call this once per decision, since PlanCommit also advances the count of holds.
    step = writer_.PlanCommit(pace_target, stable, whole_words);
  }
  const std::string& committed = step.committed;
  const DictationStreamCommitPlan& plan = step.plan;
  const std::int64_t holds = step.holds;
  const bool record_only = step.record_only;
  const bool appends = step.appends;
  CommitDecision d;
  if (record_only) {
    // Nothing goes into the target here, so the whole hypothesis is recorded, unstable end
    // included. With neither rewrite nor paced set, callers send it through the direct commit.
    d.text = std::string(hypothesis);
  } else if (appends && plan.mode == DictationStreamCommitMode::kAnchoredAppend) {
    // The correction goes in with the next new text; until then the typed text stands (a
    // stable text that only lags behind it never shortens it).
    d.text = plan.target == committed ? committed : plan.stable;
    // Set even when the text stays as committed. ok is then false below, and callers return before
    // they look at rewrite.
    d.rewrite = true;
  } else if (appends) {
    d.text = plan.target;
    d.paced = true;
  } else {
    // This channel neither types nor appends, so it is given the full stable text rather than an
    // addition to it.
    d.text = plan.stable;
  }
  log::Debug("语音输入流式落屏决策", "session", session_id_, "chunk", chunk, "mode",
             DictationStreamCommitModeWord(plan.mode), "committedChars", Runes(committed),
             "stableChars", Runes(stable), "hypothesisChars", Runes(hypothesis), "anchorEdits",
             plan.anchor_edits, "holds", holds);
  // committed is the pacer's target while it types. If "good day" is queued and planned again, the
  // texts are equal, ok is false and it is not queued twice.
  d.ok = d.text != committed;
  return d;
}

// Writes text that belongs to no single window, hence chunk number 0. The realtime mode comes
// through here too, and the three ways to write are chosen as in ProcessChunk.
void DictationStreamSession::CommitStable(std::string_view stable, std::string_view hypothesis) {
  CommitDecision plan = PlanStreamCommit(stable, hypothesis, 0);
  if (!plan.ok) return;
  if (plan.rewrite) {
    write_.RewriteCorrectedTail(plan.text);
    return;
  }
  if (plan.paced) {
    write_.EnqueuePacedCommit(std::move(plan.text));
    return;
  }
  const base::Result<DictationWriteStats> written = write_.WriteDirectCommit(plan.text, false, 0);
  if (!written) log::Debug("语音输入流式补写失败", "session", session_id_, "err", written.error());
}

void DictationStreamSession::CommitPendingHypothesis() {
  const std::string h = Hypothesis();
  // Passing the hypothesis as its own stable text declares all of it settled, so no unconfirmed
  // rest is held back.
  if (!h.empty()) CommitStable(h, h);
}

void DictationStreamSession::CommitIdleSettledHypothesis(std::int64_t end) {
  std::string h;
  {
    base::MutexLock lock(mu_);
    // The text is moved out and the lock released before the commit, because planning takes mu_
    // again.
    std::optional<std::string> settled = windows_.IdleSettledHypothesis(end);
    if (!settled) return;
    h = std::move(*settled);
  }
  CommitStable(h, h);
}

}  // namespace korvalune::core
