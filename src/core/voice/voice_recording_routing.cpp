// What happens to a stopped recording: the dictation's tail hold, the device stop, the stream
// session's result or one batch recognition of the whole recording, and the route of the text
// by mode (typed at the cursor, sent to the agent or a local command, translated), with the
// cards of that road and the pending transcript of the confirmation card.
#include <future>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "core/text/text_target.h"
#include "core/trace/dictation_diagnostics.h"
#include "core/trace/dictation_fallback_reason.h"
#include "core/voice/voice_recording.h"
#include "log/crash_guard.h"
#include "log/vlog.h"
#include "stt/wav.h"

namespace korvalune::core {

namespace {

constexpr std::string_view kTimeoutReason = "云端语音识别服务请求超时，请检查网络后重试。";
constexpr std::string_view kNetworkReason = "无法连接云端语音识别服务，请检查网络后重试。";

std::int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ---- Failure texts ---------------------------------------------------------------------

std::string SpeechFailureReason(const base::Error& err) {
  if (!err) return {};
  // The trace's one classification, which reads libcurl's connect, resolve and time-out
  // texts as well as the services' and Go-style wording.
  switch (ClassifySTTFailure(err)) {
    case SttFailureClass::kTimeout:
      return std::string(kTimeoutReason);
    case SttFailureClass::kNetwork:
      return std::string(kNetworkReason);
    default:
      return {};
  }
}

std::string SpeechFailureBodyForError(std::string_view base, const base::Error& err) {
  std::string body(base::TrimSpace(base));
  if (body.empty()) body = "语音识别未完成，请稍后重试。";
  const std::string reason = SpeechFailureReason(err);
  if (!reason.empty()) body += "\n原因：" + reason;
  return body;
}

bool IsNoSpeechRecognitionError(const base::Error& err) {
  if (!err) return false;
  const std::string t = base::ToLowerASCII(err.Message());
  return t.find("vad silent") != std::string::npos || t.find("40270002") != std::string::npos;
}

// ---- Cards -----------------------------------------------------------------------------

bool VoiceRecording::ShowVoiceProcessingCard(VoiceRecordingMode mode, const std::string& owner) {
  if (!with_.audio.SpeechClient()) return false;
  if (mode == VoiceRecordingMode::kDictation) {
    log::Debug("语音输入录音结束，不再显示正在识别语音提示");
    return true;
  }
  if (with_.settings.TranscriptionPreview()) {
    log::Debug("智能体语音录音结束，立即显示转写中提示");
    const product::CopySet copy = Copy();
    notification::CardOption card = notification::SimpleCard(
        copy.recognizing_title, copy.transcribing_body, notification::kCardListening, 120);
    card.owner = owner;
    card.update_active_window = !owner.empty();
    ShowCard(card);
    return true;
  }
  log::Debug("语音结束，立即显示智能体处理中提示", "agent", with_.agent.DefaultAgent());
  return with_.agent.ShowThinkingCard(owner);
}

void VoiceRecording::ShowNoSpeechCard(bool update_active, std::string_view owner) {
  const product::CopySet copy = Copy();
  notification::CardOption card = notification::SimpleCard(
      copy.no_speech_title, copy.no_speech_body, notification::kCardNeutral, 3);
  card.complete_owner = std::string(owner);
  card.update_active_window = update_active;
  ShowCard(card);
}

void VoiceRecording::ShowMouseAudioUnavailableCard(std::string_view body, bool update_active,
                                                   std::string_view owner) {
  const product::CopySet copy = Copy();
  notification::CardOption card;
  card.title = copy.mouse_audio_unavailable_title.empty() ? std::string("鼠标音频不可用")
                                                          : copy.mouse_audio_unavailable_title;
  card.body = std::string(body);
  if (card.body.empty()) card.body = copy.mouse_audio_unavailable_body;
  if (card.body.empty()) card.body = "没听到声音，请靠近重试或重新连接鼠标";
  card.card_type = notification::kCardError;
  card.duration_sec = 4;
  card.owner = std::string(owner);
  card.update_active_window = update_active;
  ShowCard(card);
}

void VoiceRecording::ShowSTTUnavailableCard(std::string_view owner, bool update_active) {
  const product::CopySet copy = Copy();
  notification::CardOption card =
      notification::SimpleCard(copy.stt_not_configured_title, with_.audio.STTUnavailableMessage(),
                               notification::kCardError, 5);
  card.complete_owner = std::string(owner);
  card.update_active_window = update_active;
  ShowCard(card);
}

// ---- Finalisation ----------------------------------------------------------------------

void VoiceRecording::ClearVoiceStopInFlight(std::uint64_t session) {
  base::MutexLock lock(mu_);
  if (stop_in_flight_session_ == session) stop_in_flight_session_ = 0;
}

void VoiceRecording::FinalizeStoppedPCMRecording(Finalize f, bool& answered) {
  const TraceTime tail_start = TraceTime::Now(clock_);
  std::int64_t before = 0;
  std::int64_t after = 0;
  if (f.mode == VoiceRecordingMode::kDictation) {
    // What is typed from now on is this dictation's own: a newer recording or the user's input
    // in the target takes it over.
    f.gate = with_.dictation.WriteGateFromNow();
    if (!f.stream) f.input_watch = with_.dictation.WatchUserInput(f.session, f.press_target);
    if (f.stream) {
      before = f.stream->FullPCMByteCount();
      f.stream->Writes().NoteHandoffBaseline();
      f.stream->FlushPending();
      f.stream->Release().NoteRelease();
    }
    // The device still delivers the tail of the speech.
    (void)clock_.Sleep(options_.tail_hold, base::Context::Background());
    if (f.stream) after = f.stream->FullPCMByteCount();
    f.trace.RecordTailAdded(after - before);
    log::Debug("语音输入尾音保护", "session", f.session, "tailHoldMs", Millis(options_.tail_hold),
               "beforeBytes", before, "afterBytes", after);
  }

  // The stop goes to the device the recording captured on, on a worker of its own; its one
  // outcome is taken exactly once below, which also ends the stop in flight.
  auto outcome = std::make_shared<std::promise<device::CapturedPCM>>();
  std::future<device::CapturedPCM> stopped = outcome->get_future();
  if (f.capture) {
    // The device's answer ends the stop in flight at once: a new press may start as soon as
    // the device has answered, while this recording's final pass goes on. The stop ends before
    // the answer is handed on, so nothing this recording does next (its card, its text) can
    // come before a new press is accepted.
    workers_.Post([this, capture = f.capture, outcome, session = f.session] {
      device::CapturedPCM got;
      if (!log::RunGuarded("停止鼠标 PCM", [&] { got = capture->StopPCMVoiceCapture(); })) {
        got.error = base::Error("device stop crashed");
      }
      ClearVoiceStopInFlight(session);
      outcome->set_value(std::move(got));
    });
  } else {
    ClearVoiceStopInFlight(f.session);
    outcome->set_value({});
  }
  answered = true;
  std::optional<device::CapturedPCM> device_answer;
  auto wait_device = [&]() -> device::CapturedPCM& {
    if (!device_answer) {
      device_answer = stopped.get();
      if (device_answer->error) {
        log::Error("停止鼠标 PCM 麦克风失败", "session", f.session, "err", device_answer->error);
      }
    }
    return *device_answer;
  };
  f.trace.RecordTailDrain(tail_start, TraceTime::Now(clock_));

  if (f.stream) {
    const DictationStreamResult r = f.stream->Release().CloseAndWait();
    if (ShouldWriteDebugAudio()) {
      workers_.Post([session = f.session, pcm = f.stream->FullPCMBytes(), clock = &clock_] {
        if (base::Error err = WriteDebugDictationAudio(session, pcm, *clock)) {
          log::Warn("语音输入调试录音写入失败", "session", session, "stage",
                    DictationDebugAudioFailureStage(err));
        }
      });
    }
    if (r.err && !r.background_finalizing) {
      log::Error("语音输入流式分段结束异常", "session", f.session, "inserted", r.inserted, "err",
                 r.err);
    }
    if (r.background_finalizing) {
      wait_device();
      with_.cards.DismissActive();
      log::Info("语音输入流式收尾转后台继续定稿", "session", f.session, "inserted", r.inserted,
                "chars", base::RuneCount(r.final_text));
      return;
    }
    if (r.copy_fallback && r.fallback_reason == DictationFallbackReason::kPasswordField) {
      wait_device();
      with_.cards.DismissActive();
      with_.dictation.ShowPasswordFieldRefusal();
      f.trace.Complete(TraceTime::Now(clock_), "failed", DictationTraceResult(r));
      return;
    }
    if (r.copy_fallback && !base::TrimSpace(r.final_text).empty()) {
      wait_device();
      with_.cards.DismissActive();
      if (r.fallback_reason == DictationFallbackReason::kPasswordFieldUnknown) {
        with_.dictation.ShowPasswordFieldUnknownCopy(r.final_text);
      } else {
        with_.dictation.ShowCopyFallback(r.final_text);
      }
      log::Warn("语音输入流式结果转复制兜底", "session", f.session, "finalChars",
                base::RuneCount(r.final_text));
      f.trace.Complete(TraceTime::Now(clock_), "copy_fallback", DictationTraceResult(r));
      return;
    }
    if (r.inserted) {
      wait_device();
      with_.cards.DismissActive();
      log::Info("语音输入流式完成", "session", f.session, "bytes", f.stream->FullPCMByteCount(),
                "tailHoldMs", Millis(options_.tail_hold), "tailBeforeBytes", before,
                "tailAfterBytes", after, "insertedChars", base::RuneCount(r.inserted_text),
                "calibrationChars", base::RuneCount(r.calibration_text), "finalChars",
                base::RuneCount(r.final_text), "replaced", r.replaced, "reason",
                r.calibration_reason);
      f.trace.Complete(TraceTime::Now(clock_), "success", DictationTraceResult(r));
      return;
    }
    if (f.trace) {
      log::Info("语音输入流式未产生文本，等待设备停止后回退整段转写", "session", f.session);
    }
    // The stream's own watch ends with it; the whole recording's text is not written yet.
    f.input_watch = with_.dictation.WatchUserInput(f.session, f.press_target);
  }
  if (f.mode == VoiceRecordingMode::kVoiceTranslation) {
    // Into the target the translation is for: none when it could not be captured.
    f.delivery.input_watch = with_.dictation.WatchUserInput(
        f.session, f.delivery.capture_err ? std::nullopt : std::optional(f.delivery.target));
  }

  device::CapturedPCM& got = wait_device();
  if (got.pcm.empty()) {
    log::Warn("录音鼠标 PCM 麦克风录音数据为空", "session", f.session);
    if (f.card_shown) {
      ShowMouseAudioUnavailableCard("未收到鼠标蓝牙麦克风音频",
                                    f.mode == VoiceRecordingMode::kVoiceTranslation, f.owner);
    }
    f.trace.Complete(TraceTime::Now(clock_), "no_audio", {});
    return;
  }
  log::Debug("使用鼠标 PCM 麦克风数据", "session", f.session, "pcmBytes", got.pcm.size());
  std::string wav = stt::WrapPCMToWAV(std::span<const std::uint8_t>(got.pcm), 16000, 1, 16);
  workers_.Post([this, wav = std::move(wav), mode = f.mode, owner = std::move(f.owner),
                 delivery = std::move(f.delivery), target = f.press_target, gate = f.gate,
                 watch = std::move(f.input_watch), trace = f.trace]() mutable {
    ProcessVoiceWithTrace(std::move(wav), mode, std::move(owner), std::move(delivery), target, gate,
                          trace);
    watch.reset();  // the text is written (or on the clipboard): the watch ends
  });
}

// ---- Batch recognition and routing -----------------------------------------------------

void VoiceRecording::ProcessVoiceWithTrace(std::string wav, VoiceRecordingMode mode,
                                           std::string owner,
                                           VoiceTranslationDeliveryContext delivery,
                                           std::optional<TextTarget> press_target,
                                           text::WriteGate gate, VoiceInputLatencyTrace trace) {
  const bool completed = log::RunGuarded("processVoice", [&] {
    const base::SteadyTime begun = clock_.Now();
    if (mode == VoiceRecordingMode::kVoiceTranslation && base::TrimSpace(owner).empty()) {
      owner = with_.translation.NewActionID("voice");
    }
    const bool update_active = mode == VoiceRecordingMode::kVoiceTranslation;
    std::shared_ptr<stt::STT> speech = with_.audio.SpeechClient();
    log::Debug("processVoice 开始", "mode", static_cast<int>(mode), "wavBytes", wav.size(), "stt",
               speech != nullptr);
    if (!speech) {
      log::Warn("STT 未配置");
      trace.Complete(TraceTime::Now(clock_), "stt_unavailable", {});
      with_.agent.ClearThinkingCard();
      ShowSTTUnavailableCard(owner, update_active);
      return;
    }
    if (mode == VoiceRecordingMode::kVoiceTranslation) {
      notification::CardOption card = notification::SimpleCard(
          "语音翻译", "正在发送给 Mavlin 翻译...", notification::kCardNeutral, 180);
      card.owner = owner;
      card.update_active_window = true;
      card.no_activate = true;
      ShowCard(card);
    }
    struct TotalLog {
      VoiceRecording* self;
      VoiceRecordingMode mode;
      base::SteadyTime begun;
      ~TotalLog() {
        log::Debug("processVoice 总耗时", "mode", static_cast<int>(mode), "totalMs",
                   Millis(self->clock_.Now() - begun));
      }
    } total{this, mode, begun};

    const TraceTime stt_start = TraceTime::Now(clock_);
    base::Result<std::string> heard = speech->Transcribe(base::Context::Background(), wav);
    const TraceTime stt_end = TraceTime::Now(clock_);
    trace.RecordFallbackSTT(stt_start, stt_end, heard.has_value());
    const std::int64_t stt_ms = Millis(stt_end.steady - stt_start.steady);
    if (!heard) {
      const base::Error& err = heard.error();
      log::Error("语音转写失败", "err", err, "sttMs", stt_ms);
      if (trace) {
        trace.RecordSTTFailureClass(SttFailureClassWord(ClassifySTTFailure(err)));
        trace.Complete(TraceTime::Now(clock_), "stt_failed", {});
      }
      with_.agent.ClearThinkingCard();
      if (base::Is(err, stt::ErrCloudDeviceIDMissing())) {
        with_.audio.CloudDeviceIDMissing(owner, update_active);
      } else if (base::Is(err, stt::ErrSTTUnavailable())) {
        ShowSTTUnavailableCard(owner, update_active);
      } else if (IsNoSpeechRecognitionError(err)) {
        ShowNoSpeechCard(update_active, owner);
      } else {
        const product::CopySet copy = Copy();
        notification::CardOption card = notification::SimpleCard(
            copy.stt_failed_title, SpeechFailureBodyForError(copy.stt_failed_body, err),
            notification::kCardError, 5);
        card.complete_owner = owner;
        card.update_active_window = update_active;
        ShowCard(card);
      }
      return;
    }
    const std::string& text = *heard;
    if (base::TrimSpace(text).empty()) {
      log::Info("转写结果为空");
      trace.Complete(TraceTime::Now(clock_), "no_speech", {});
      with_.agent.ClearThinkingCard();
      ShowNoSpeechCard(update_active, owner);
      return;
    }
    log::Debug("转写完成", "text", with_.settings.Redact(text), "sttMs", stt_ms);
    switch (mode) {
      case VoiceRecordingMode::kDictation: {
        const TraceTime input_start = TraceTime::Now(clock_);
        // Through the gate noted at the release.
        DictationFallbackReason reason = DictationFallbackReason::kNone;
        const BatchInsert outcome = InsertDictationText(text, press_target, gate, &reason);
        const bool inserted = outcome == BatchInsert::kTyped;
        trace.RecordTextInput(0, input_start, TraceTime::Now(clock_), inserted, inserted);
        VoiceInputTraceResult result;
        result.inserted_text = text;
        result.final_text = text;
        // The press's target gone from the front, or the text taken over by the user or a newer
        // recording, ends as a stream's does: on the clipboard.
        if (outcome == BatchInsert::kCopied) {
          result.copy_fallback = true;
          result.fallback_reason = std::string(DictationFallbackReasonName(reason));
        }
        trace.Complete(TraceTime::Now(clock_),
                       inserted                          ? "success"
                       : outcome == BatchInsert::kCopied ? "copy_fallback"
                                                         : "input_failed",
                       result);
        break;
      }
      case VoiceRecordingMode::kVoiceTranslation: {
        MavlinTranslationRequest req;
        req.kind = std::string(kTranslationVoice);
        req.text = text;
        req.action_id = owner;
        req.progress_card_shown = true;  // the sending card above
        req.voice_delivery = std::move(delivery);
        with_.translation.Run(std::move(req));
        break;
      }
      case VoiceRecordingMode::kAgent:
        RouteAgentText(text, owner, press_target, gate);
        break;
    }
  });
  if (!completed) trace.Complete(TraceTime::Now(clock_), "panic", {});
}

VoiceRecording::BatchInsert VoiceRecording::InsertDictationText(
    std::string_view text, const std::optional<TextTarget>& target, const text::WriteGate& gate,
    DictationFallbackReason* reason) {
  with_.cards.DismissActive();
  (void)clock_.Sleep(options_.batch_insert_pause, base::Context::Background());
  if (base::Error err = with_.dictation.InsertTextDelta(text, target, gate)) {
    if (base::Is(err, text::ErrDictationInputHandedOff())) {
      // Taken over since the release: by a newer recording (whose text this would land in) or
      // by the user's own keys or clicks there. Nothing more is typed; the text goes once to
      // the clipboard.
      *reason = gate.Superseded() ? DictationFallbackReason::kNewRecording
                                  : DictationFallbackReason::kUserInput;
      log::Warn("语音输入整段结果已交接，转复制兜底", "by", DictationFallbackReasonName(*reason),
                "chars", base::RuneCount(text));
      with_.dictation.ShowCopyFallback(text);
      return BatchInsert::kCopied;
    }
    if (base::Is(err, text::ErrDictationPasswordFieldUnknown())) {
      // Whether the field is a password field could not be told: nothing was typed, and the
      // text is kept on the clipboard rather than lost.
      *reason = DictationFallbackReason::kPasswordFieldUnknown;
      with_.dictation.ShowPasswordFieldUnknownCopy(text);
      return BatchInsert::kCopied;
    }
    // The application of the start is not in front: the text goes to the clipboard, never
    // into another one.
    if (!text::ErrorsIsTargetChanged(err)) return BatchInsert::kFailed;
    *reason = DictationFallbackReason::kTargetChanged;
    with_.dictation.ShowCopyFallback(text);
    return BatchInsert::kCopied;
  }
  log::Info("语音输入完成", "chars", base::RuneCount(text));
  return BatchInsert::kTyped;
}

// ---- The agent route and the pending transcript ----------------------------------------

void VoiceRecording::RouteAgentText(const std::string& text, const std::string& owner,
                                    const std::optional<TextTarget>& press_target,
                                    const text::WriteGate& gate) {
  if (with_.agent.TryLocalCommand(text, press_target, gate)) {
    return;
  }
  if (!with_.settings.TranscriptionPreview()) {
    SendToAgent(text);
    return;
  }
  {
    base::MutexLock lock(pending_mu_);
    pending_text_ = text;
    pending_owner_ = owner;
    pending_target_ = press_target;
  }
  const product::CopySet copy = Copy();
  notification::CardOption card;
  card.title = copy.transcription_title;
  card.body = text;
  card.card_type = notification::kCardListening;
  card.owner = owner;
  card.update_active_window = !owner.empty();
  card.actions = {{copy.send_action, "send"}, {copy.cancel_action, "cancel"}};
  const std::string answer = with_.cards.ShowWithActions(card);
  if (answer == "send") {
    // Taken in one step: when the Return action took it first, it has been sent already.
    bool own;
    {
      base::MutexLock lock(pending_mu_);
      own = pending_text_ == text && pending_owner_ == owner;
      if (own) {
        pending_text_.clear();
        pending_owner_.clear();
        pending_target_.reset();
      }
    }
    if (own) SendToAgent(text);
    return;
  }
  log::Debug("用户取消发送转写内容");
  ClearPendingIfOwn(text, owner);
}

void VoiceRecording::ClearPendingIfOwn(const std::string& text, const std::string& owner) {
  base::MutexLock lock(pending_mu_);
  if (pending_text_ != text || pending_owner_ != owner) return;  // a newer transcript waits
  pending_text_.clear();
  pending_owner_.clear();
  pending_target_.reset();
}

std::optional<VoiceRecording::Pending> VoiceRecording::TakePending() {
  base::MutexLock lock(pending_mu_);
  if (pending_text_.empty()) return std::nullopt;
  return Pending{std::exchange(pending_text_, {}), std::exchange(pending_owner_, {}),
                 std::exchange(pending_target_, std::nullopt)};
}

std::string VoiceRecording::PendingText() const {
  base::MutexLock lock(pending_mu_);
  return pending_text_;
}

bool VoiceRecording::HandleConfirm() {
  std::optional<Pending> pending = TakePending();
  if (!pending) {
    log::Debug("确认/发送: 无待确认内容");
    return false;
  }
  const auto& [text, owner, target] = *pending;
  log::Info("确认发送", "text", with_.settings.Redact(text));
  if (owner.empty()) {
    with_.cards.DismissActive();
  } else {
    with_.cards.DismissForOwner(owner);
  }
  // A command that types goes where the transcript's recording began, not where the focus is
  // now (the confirmation card, another application); the user's confirmation (the mouse's
  // send action, itself a hand-off) is what makes it theirs to write now.
  if (!with_.agent.TryLocalCommand(text, target, with_.dictation.WriteGateFromNow())) {
    SendToAgent(text);
  }
  return true;
}

void VoiceRecording::SendToAgent(std::string_view text) {
  if (!RequireConnectedMouse()) {
    with_.agent.ClearThinkingCard();
    return;
  }
  with_.agent.SendToAgent(text);
}

}  // namespace korvalune::core
