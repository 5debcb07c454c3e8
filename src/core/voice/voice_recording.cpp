/*
 * Runs one voice recording at a time, from the key press to handing the stopped recording over for
 * finalising. A start passes its checks, fills the active record, starts the device and then
 * captures where the text goes. Chunks flow on the device's thread to the level meter, the
 * first-audio signal and, for a streamed dictation, through a relay to its stream session. Stop,
 * cancel and the no-audio time-out take the active record out under mu_, so one of them ends a
 * given recording. After a stop with a device, new starts are refused until the stop mark is
 * cleared.
 */
#include "core/voice/voice_recording.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "core/voice/dictation_runtime.h"
#include "core/voice/speech_setup.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "log/vlog.h"
#include "product/identity.h"

namespace korvalune::core {

// ---- Level meter -----------------------------------------------------------------------

double PCMChunkRMS(std::string_view pcm) {
  // Two bytes make one sample, so an odd last byte is left out; a chunk of fewer than two bytes
  // gives 0, which also keeps the division below from dividing by zero.
  const std::size_t samples = pcm.size() / 2;
  if (samples == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
    const auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
    // Little-endian signed samples: the bytes 0x00 0x80 join to 0x8000 and become -32768. Going
    // through unsigned bytes first keeps a low byte of 0x80 or more from spreading its sign into
    // the high byte.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    sum += static_cast<double>(s) * s;
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

// Maps loudness on a decibel scale to 0..1, where full scale is 32768: -50 dB and below give 0,
// -10 dB and above give 1. An rms of 3276.8 is -20 dB, so (-20 + 50) / 40 = 0.75.
double VoiceLevelFromRMS(double rms) {
  // Written as a negation so that NaN gives 0 too, as do silence and negative values; log10 is not
  // reached with them.
  if (!(rms > 0)) return 0;
  const double level = (20 * std::log10(rms / 32768.0) + 50) / 40;
  return std::clamp(level, 0.0, 1.0);
}

// Without a clock in the options the real one is used. The meter must be owned by a shared_ptr,
// since AddPCM calls shared_from_this.
VoiceLevelMeter::VoiceLevelMeter(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::RealClock()) {}

// Keeps the loudest level since the last push and hands it on at most once per interval. With an
// interval of 50 ms and levels 0.3, 0.8 and 0.4 arriving at 0, 20 and 60 ms, 0.3 goes out at once,
// 0.8 is held, and the chunk at 60 ms sends 0.8.
void VoiceLevelMeter::AddPCM(std::string_view chunk) {
  const double level = VoiceLevelFromRMS(PCMChunkRMS(chunk));
  const base::SteadyTime now = clock_.Now();
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    window_peak_ = std::max(window_peak_, level);
    // The unset time lets the first chunk through without waiting. No timer runs here: a peak held
    // back goes out with a later chunk, or not at all if none comes.
    if (last_push_at_ != base::SteadyTime{} && now - last_push_at_ < options_.interval) return;
    last_push_at_ = now;
    pending_ = window_peak_;
    has_pending_ = true;
    window_peak_ = 0;
    // A running Deliver looks at has_pending_ again under this lock before it clears delivering_,
    // so the new level is picked up without a second worker, and two pushes do not overlap.
    if (delivering_) return;
    delivering_ = true;
  }
  // Spawned outside the lock, so a spawn that runs the function at once cannot deadlock on mu_.
  // The captured shared_ptr keeps the meter alive until the delivery ends.
  options_.spawn([self = shared_from_this()] { self->Deliver(); });
}

// Pushes until nothing is pending. While a slow push runs, newer levels overwrite pending_, so the
// display skips to the latest one instead of working through a backlog: 0.2, 0.5 and 0.4 arriving
// meanwhile result in one push of 0.4.
void VoiceLevelMeter::Deliver() {
  for (;;) {
    double level;
    {
      base::MutexLock lock(mu_);
      if (!has_pending_ || stopped_) {
        delivering_ = false;
        return;
      }
      level = pending_;
      has_pending_ = false;
    }
    // Called without mu_, so a slow receiver does not hold up the device's thread in AddPCM.
    if (options_.push) options_.push(level);
  }
}

// Final: nothing resets stopped_. A Deliver that already took its level may still push it once, so
// whoever needs quiet must also wait for the workers. A delivery spawned late finds stopped_ and
// pushes nothing.
void VoiceLevelMeter::Stop() {
  base::MutexLock lock(mu_);
  stopped_ = true;
  has_pending_ = false;
}

// ---- First-audio signal ----------------------------------------------------------------

// The chunk handler puts the time of a chunk without waiting (the slot keeps the first one
// until it is taken); the watcher waits for a time, the time-out or the end of the deferral.
struct RecordingFirstAudio {
  base::Mutex mu;  // a leaf lock
  base::CondVar cv;
  std::optional<TraceTime> at KORVALUNE_GUARDED_BY(mu);
  // Set when the deferral is over for another reason than audio; from then on Put is ignored and
  // the watcher leaves without acting.
  bool done KORVALUNE_GUARDED_BY(mu) = false;
  bool timed_out KORVALUNE_GUARDED_BY(mu) = false;

  void Put(TraceTime t) {
    base::MutexLock lock(mu);
    if (done || at) return;
    at = t;
    cv.NotifyAll();
  }
  // Empties the slot, so one taker gets a given time: the watcher or the stop path, which both
  // look for it. A later chunk can fill the slot again until Close.
  std::optional<TraceTime> TryTake() {
    base::MutexLock lock(mu);
    return std::exchange(at, std::nullopt);
  }
  void Close() {
    base::MutexLock lock(mu);
    done = true;
    cv.NotifyAll();
  }
  // Only raises a flag. If a chunk's time is in the slot when the watcher wakes, the watcher goes
  // by the chunk and not by the time-out.
  void TimeOut() {
    base::MutexLock lock(mu);
    timed_out = true;
    cv.NotifyAll();
  }
};

namespace {

// The owner under which the "keep holding" card is shown and later dismissed. Dictation shows no
// such card and gets an empty owner.
std::string_view PreparingOwner(VoiceRecordingMode mode) {
  switch (mode) {
    case VoiceRecordingMode::kAgent:
      return kPrepareAgentOwner;
    case VoiceRecordingMode::kVoiceTranslation:
      return kPrepareTranslateOwner;
    case VoiceRecordingMode::kDictation:
      break;
  }
  return {};
}

std::string_view CloudIDSource(VoiceRecordingMode mode) {
  switch (mode) {
    case VoiceRecordingMode::kDictation:
      return "voice_input";
    case VoiceRecordingMode::kVoiceTranslation:
      return "voice_translate";
    case VoiceRecordingMode::kAgent:
      break;
  }
  return "voice_agent";
}

}  // namespace

// ---- Session ---------------------------------------------------------------------------

VoiceRecording::VoiceRecording(const VoiceRecordingCollaborators& with,
                               VoiceRecordingOptions options)
    : with_(with),
      options_(options),
      clock_(options_.clock ? *options_.clock : base::RealClock()) {}

// Cancelling first closes the first-audio signal, which wakes a watcher waiting on workers_; a
// Join before that would sit out its time-out. The cancel may also post the release of the stream
// session, which Join then waits for.
VoiceRecording::~VoiceRecording() {
  CancelVoiceRecording();
  workers_.Join();
}

void VoiceRecording::NotePress() { with_.dictation.NotePress(); }

void VoiceRecording::PressOver() { with_.dictation.ForgetPress(); }

bool VoiceRecording::StartRecording(VoiceRecordingMode mode, const RecordingTiming& timing) {
  const bool started = StartVoiceRecordingWithTiming(mode, timing);
  // One recording per press: a later one (started by the control API, say) captures the front
  // it finds.
  with_.dictation.ForgetPress();
  return started;
}

// Session 0 stands for whichever recording is active; any other number must match it, so a late
// release does not stop a newer recording.
void VoiceRecording::StopRecordingAt(std::uint64_t session, base::SteadyTime at) {
  StopVoiceRecordingAt(at, session);
}

void VoiceRecording::CancelRecording(std::uint64_t session) { CancelVoiceRecording(session); }

// The last session number outlives its recording, so the running flag decides whether it is
// returned; 0 means that nothing is being recorded.
std::uint64_t VoiceRecording::CurrentSession() {
  auto [session, running] = CurrentVoiceRecordingSession();
  return running ? session : 0;
}

void VoiceRecording::ShowPreparingCard(VoiceRecordingMode mode, std::string_view label) {
  ShowVoicePressPreparingCard(mode, label);
}

void VoiceRecording::DismissPreparingCard(VoiceRecordingMode mode) {
  DismissVoicePressPreparingCard(mode);
}

product::CopySet VoiceRecording::Copy() const { return with_.settings.Copy(); }

void VoiceRecording::ShowCard(const notification::CardOption& opt) { with_.cards.ShowAsync(opt); }

std::string VoiceRecording::ModeLabel(VoiceRecordingMode mode) const {
  const product::CopySet copy = Copy();
  switch (mode) {
    case VoiceRecordingMode::kAgent:
      return copy.agent_mode_label;
    case VoiceRecordingMode::kDictation:
      return copy.dictation_mode_label;
    case VoiceRecordingMode::kVoiceTranslation:
      break;
  }
  return "语音翻译";
}

// Besides answering, a failed check shows a card and reports the disconnection, so callers need
// not tell the user themselves.
bool VoiceRecording::RequireConnectedMouse() {
  if (with_.checks.IsConnected()) return true;
  const product::CopySet copy = Copy();
  notification::CardOption card = notification::SimpleCard(
      copy.waiting_device_title, copy.waiting_device_body, notification::kCardNeutral, 5);
  ShowCard(card);
  with_.checks.ReportDisconnected();
  return false;
}

// Dictation and translation need the permission to put text into other applications before they
// start; an agent recording passes without it. A granted permission also clears an issue noted
// earlier, and a missing one opens the guide even when no card is shown.
bool VoiceRecording::EnsureVoiceRecordingPermissionsReady(VoiceRecordingMode mode) {
  if (mode == VoiceRecordingMode::kAgent) return true;
  if (with_.checks.TextInputPermissionReady()) {
    with_.checks.ClearAccessibilityIssue();
    return true;
  }
  const product::CopySet copy = Copy();
  // The text matters beyond the log: the error decides whether a card is shown and which body it
  // gets.
  const base::Error err(
      base::Sprintf("macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 %s "
                    "控制电脑，才能把语音输入写入当前光标位置",
                    product::AppName()));
  log::Warn("语音输入启动前权限未就绪", "err", err);
  if (ShouldShowDictationFailureCard(err, product::CurrentProduct(), product::AppName())) {
    const InputFailureCopy texts = DictationInputFailureCopy(copy, err);
    notification::CardOption card =
        notification::SimpleCard(texts.title, texts.body, notification::kCardError, 5);
    ShowCard(card);
  }
  with_.checks.OpenAccessibilityGuide();
  return false;
}

std::pair<std::string, std::string> VoiceRecording::VoicePressPreparingCopy(
    VoiceRecordingMode mode, std::string_view label) const {
  const bool en = Copy().IsEnglish();
  if (mode == VoiceRecordingMode::kVoiceTranslation) {
    return en ? std::pair{std::string("Ready to translate"),
                          base::Sprintf("Keep holding %s to start voice translation.", label)}
              : std::pair{std::string("准备语音翻译"),
                          base::Sprintf("继续按住 %s 开始录音", label)};
  }
  return en ? std::pair{std::string("Ready to record"),
                        base::Sprintf("Keep holding %s to start recording.", label)}
            : std::pair{std::string("准备录音"), base::Sprintf("继续按住 %s 开始录音", label)};
}

// Builds the card without showing it, so that a streaming device's card can be kept until the
// first audio. The continuous flag changes the dictation body alone.
notification::CardOption VoiceRecording::VoiceRecordingCardOption(VoiceRecordingMode mode,
                                                                  std::string_view owner,
                                                                  std::string_view complete_owner,
                                                                  bool continuous) const {
  const product::CopySet copy = Copy();
  notification::CardOption card;
  switch (mode) {
    case VoiceRecordingMode::kAgent:
      card.title = copy.recording_title;
      card.body = copy.RecordingAgentBody(with_.settings.VoiceKeyLabel());
      break;
    case VoiceRecordingMode::kDictation:
      card.title = copy.voice_input_title;
      card.body =
          continuous ? copy.RecordingDictationContinuousBody() : copy.RecordingDictationBody();
      card.no_activate = true;
      break;
    case VoiceRecordingMode::kVoiceTranslation:
      card.title = "语音翻译中";
      card.body = "正在录音，松开按键发送";
      card.no_activate = true;
      break;
  }
  card.card_type = notification::kCardListening;
  card.level_meter = true;
  card.owner = std::string(owner);
  card.complete_owner = std::string(complete_owner);
  return card;
}

// Puts up a card between the press and the start of the recording. Nothing is shown when the mouse
// is disconnected or a recording is already running.
void VoiceRecording::ShowVoicePressPreparingCard(VoiceRecordingMode mode,
                                                 std::string_view button_label) {
  if (mode == VoiceRecordingMode::kDictation) {
    log::Debug("语音输入不显示准备提示，等待长按成立后直接显示听写中");
    return;
  }
  if (!with_.checks.IsConnected() || Recording()) return;
  auto capture = with_.audio.CaptureDevice();
  // The cast gives null for a missing device as well as for one that does not stream; in both
  // cases the preparing card is shown.
  if (std::dynamic_pointer_cast<device::PCMVoiceStreamingCaptureDevice>(capture)) {
    log::Debug("流式语音设备不显示准备提示，录音卡将随首个音频出现", "mode", ModeLabel(mode));
    return;
  }
  auto [title, body] = VoicePressPreparingCopy(mode, button_label);
  notification::CardOption card;
  card.title = std::move(title);
  card.body = std::move(body);
  card.card_type = notification::kCardListening;
  card.owner = std::string(PreparingOwner(mode));
  card.no_activate = mode == VoiceRecordingMode::kVoiceTranslation;
  ShowCard(card);
  log::Info("录音准备提示已显示", "mode", ModeLabel(mode), "button", button_label, "owner",
            card.owner);
}

// Dictation returns early, so its empty owner is not passed on to the cards.
void VoiceRecording::DismissVoicePressPreparingCard(VoiceRecordingMode mode) {
  if (mode == VoiceRecordingMode::kDictation) return;
  with_.cards.DismissForOwner(PreparingOwner(mode));
}

// Needs mu_ held and changes no recording state, so the start can run it twice. The checks on the
// device and the permissions come before the one for a running recording, and some of them show
// cards or open guides when they fail.
bool VoiceRecording::StartChecksLocked(VoiceRecordingMode mode, const std::string& label) {
  if (!RequireConnectedMouse()) {
    log::Warn("录音启动失败: 未连接鼠标", "mode", label);
    return false;
  }
  if (!with_.checks.BluetoothVoicePermissionReady()) {
    log::Warn("录音启动失败: 蓝牙权限未就绪", "mode", label);
    return false;
  }
  if (!EnsureVoiceRecordingPermissionsReady(mode)) {
    log::Warn("录音启动失败: 权限未就绪", "mode", label);
    return false;
  }
  if (!with_.checks.CloudDeviceIDReady(CloudIDSource(mode), mode)) {
    log::Warn("录音启动失败: 云端 STT 设备编号未就绪", "mode", label);
    return false;
  }
  if (active_) {
    if (active_->mode == mode) {
      log::Debug("录音已在进行中，忽略重复按下", "mode", label);
    } else {
      log::Debug("已有录音正在进行，忽略新的录音请求", "current", ModeLabel(active_->mode), "new",
                 label);
    }
    return false;
  }
  // Set by a stop with a PCM device and compared for every mode: until it is cleared, not even a
  // recording of another kind may start.
  if (stop_in_flight_session_ != 0) {
    log::Warn("录音启动被拒绝: 上一轮停止仍在等待设备回执", "mode", label);
    return false;
  }
  return true;
}

namespace {

// The audio of a dictation that arrives before its stream session exists (the microphone starts
// before the target is captured): kept in order and handed to the session once it is attached.
// The device's thread adds; the recording's start attaches or drops it, once. The lock is a
// leaf: the session is fed outside it.
class PCMRelay {
 public:
  // Copies the session pointer under the lock and feeds the session after letting go, so slow work
  // in the session does not block Attach or Drop.
  void Add(std::string_view pcm) {
    std::shared_ptr<DictationStreamSession> to;
    {
      base::MutexLock lock(mu_);
      if (dropped_) return;
      if (!attached_) {
        pending_.append(pcm);
        return;
      }
      to = attached_;
    }
    to->AddPCM(pcm);
  }
  // Feeds what waited, in order, then lets later audio go straight to the session: audio that
  // comes while the waiting part is fed waits behind it.
  void Attach(const std::shared_ptr<DictationStreamSession>& session) {
    // The session is published only when the waiting buffer is seen empty under the lock, which
    // keeps the audio in order. If 3200 bytes wait and 640 arrive while they are fed, the second
    // pass feeds the 640 and the third publishes the session.
    for (;;) {
      std::string waiting;
      {
        base::MutexLock lock(mu_);
        if (pending_.empty()) {
          attached_ = session;
          return;
        }
        waiting.swap(pending_);
      }
      session->AddPCM(waiting);
    }
  }
  // The device's handler still holds the relay and may go on calling Add; the flag makes those
  // calls return instead of filling a buffer nobody would read.
  void Drop() {
    base::MutexLock lock(mu_);
    dropped_ = true;
    pending_.clear();
  }

 private:
  base::Mutex mu_{base::LockRank::kLeaf, "PCMRelay::mu_"};
  std::string pending_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<DictationStreamSession> attached_ KORVALUNE_GUARDED_BY(mu_);
  bool dropped_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace

// Makes the session and starts the microphone, then finds the text's target, all under mu_ apart
// from the hand-off of earlier dictations. False means that a check refused the start. True means
// that the session exists, even if the microphone did not start; its stop then ends as "no_audio".
bool VoiceRecording::StartVoiceRecordingWithTiming(VoiceRecordingMode mode,
                                                   const RecordingTiming& timing) {
  base::MutexLock lock(mu_);
  const std::string label = ModeLabel(mode);
  if (!StartChecksLocked(mode, label)) return false;
  // Earlier dictations still finalising stop writing before this one begins. The hand-off
  // waits for their writes in flight, which may need this lock's holders to progress, so it
  // runs outside the lock; the checks then run again, since the world may have moved.
  lock.Unlock();
  with_.dictation.HandOffEarlierDictations();
  lock.Lock();
  if (!StartChecksLocked(mode, label)) return false;

  const TraceTime now = TraceTime::Now(clock_);
  // Raised before use and not reset here, so a late callback carrying an old number does not match
  // a newer recording.
  const std::uint64_t session = ++last_session_id_;
  // Filled in below without letting go of the lock: nobody sees it half made.
  ActiveRecording& r = active_.emplace(with_.dictation.WriteGateFromNow());
  r.session = session;
  r.mode = mode;
  r.continuous = timing.continuous;
  r.started_at = now.steady;
  // The owner ties cards and level updates to this recording: a fixed one for the agent, a new one
  // for each translation. Dictation is given none here.
  if (mode == VoiceRecordingMode::kAgent) r.owner = kRecordingAgentOwner;
  if (mode == VoiceRecordingMode::kVoiceTranslation)
    r.owner = with_.translation.NewActionID("voice");
  if (mode == VoiceRecordingMode::kDictation) {
    with_.dictation.CancelEditObservation();
    // Gives a steady time its wall time by counting back from now: a press 300 ms before a wall
    // time of 12:00:10.000 becomes 12:00:09.700. An unset time stays unset instead of turning into
    // a far-off date.
    auto at = [&](base::SteadyTime t) -> TraceTime {
      if (t == base::SteadyTime{}) return {};
      return {t, now.wall - std::chrono::duration_cast<base::WallTime::duration>(now.steady - t)};
    };
    r.trace = VoiceInputLatencyTrace::New(session, at(timing.button_pressed_at),
                                          at(timing.long_press_triggered_at), now);
  }
  log::Info("录音启动", "session", session, "mode", label);

  std::shared_ptr<device::PCMVoiceCaptureDevice> capture = with_.audio.CaptureDevice();
  auto streaming = std::dynamic_pointer_cast<device::PCMVoiceStreamingCaptureDevice>(capture);
  std::shared_ptr<stt::STT> speech = with_.audio.SpeechClient();
  // Streaming needs dictation mode, a speech client and a device that delivers chunks; lacking any
  // of them, no relay or stream session is made.
  const bool stream_dictation = mode == VoiceRecordingMode::kDictation && speech && streaming;

  r.card = VoiceRecordingCardOption(mode, r.owner, PreparingOwner(mode), r.continuous);
  std::shared_ptr<RecordingFirstAudio> signal;
  if (streaming) {
    // The card waits for proof that audio flows. The signal is shared by the device's handler, the
    // watcher and the active record, so it outlives whichever lets go first.
    r.card_deferred = true;
    signal = r.first_audio = std::make_shared<RecordingFirstAudio>();
    log::Debug("录音卡延迟到首个完整 PCM 块", "session", session, "mode", label);
  } else {
    ShowCard(r.card);
    r.card_shown = true;
  }

  // The microphone first: the capture of the target below (an application's accessibility tree
  // may answer slowly) never holds back the first words. The audio that arrives meanwhile waits
  // for the dictation's stream session.
  auto last_chunk = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<PCMRelay> relay;
  if (capture) {
    // The meter's workers belong to the meter: the device may call the handler until its
    // capture has stopped, whatever happens to this session meanwhile.
    auto levels = std::make_shared<base::BlockingPool>();
    auto meter = std::make_shared<VoiceLevelMeter>(VoiceLevelMeter::Options{
        .push = [cards = &with_.cards,
                 owner = r.owner](double level) { cards->UpdateLevel(owner, level); },
        .interval = options_.level_interval,
        .clock = &clock_,
        .spawn = [levels](std::function<void()> fn) { levels->Post(std::move(fn)); }});
    // Made before the capture starts, because the handler copies the pointer when it is created
    // and the first chunk may come at once.
    if (stream_dictation) relay = std::make_shared<PCMRelay>();
    base::Error err;
    if (streaming) {
      // Runs on the device's thread, possibly while the start still holds mu_, so it must not wait
      // for that lock. It holds shared parts and the clock instead of the active record, which may
      // be gone by then.
      device::PCMVoiceChunkHandler handler = [signal, meter, relay, last_chunk, clock = &clock_](
                                                 const std::vector<std::uint8_t>& pcm) {
        // An empty chunk counts neither as the first audio nor as a sign of life for the exit
        // watchers.
        if (pcm.empty()) return;
        const TraceTime at = TraceTime::Now(*clock);
        last_chunk->store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.wall.time_since_epoch())
                .count(),
            std::memory_order_relaxed);
        if (signal) signal->Put(at);
        const std::string_view bytes(reinterpret_cast<const char*>(pcm.data()), pcm.size());
        meter->AddPCM(bytes);
        if (relay) relay->Add(bytes);
      };
      err = streaming->StartPCMVoiceCaptureWithHandler(std::move(handler));
    } else {
      err = capture->StartPCMVoiceCapture();
    }
    r.meter = meter;
    r.levels = levels;
    // with_pcm_device is the later code's test for a running capture: it decides on the stream
    // session, the watcher, the capture's cancel and the stop mark.
    if (!err) {
      r.with_pcm_device = true;
      r.capture = capture;
    } else {
      log::Warn("鼠标 PCM 麦克风启动失败，系统麦克风兜底已临时关闭", "session", session, "err",
                err);
      StopLevelMeterLocked(r);
    }
  }
  if (!r.with_pcm_device) {
    log::Debug("系统麦克风兜底已临时关闭，本次录音只使用鼠标语音流", "session", session);
  }
  r.trace.MarkRecordingReady(TraceTime::Now(clock_), r.with_pcm_device ? "pcm" : "command_ble_pcm");

  // Where the recording's text goes: the target in front at the press, captured once.
  const TraceTime capture_start = TraceTime::Now(clock_);
  // A null sink with no error means that there is no text channel, while a set error means that no
  // target was captured; both are passed on to the stream session.
  std::shared_ptr<DictationTextSink> sink;
  base::Error sink_err;
  if (mode == VoiceRecordingMode::kAgent) {
    // A spoken command that types puts its text where the user was when the key went down.
    r.press_target = with_.agent.CaptureCommandTarget();
    r.input_watch = with_.dictation.WatchUserInput(session, r.press_target);
  }
  if (mode == VoiceRecordingMode::kVoiceTranslation) {
    r.delivery = with_.translation.BeginDelivery();
    if (r.delivery.capture_err) {
      log::Warn("语音翻译输入目标捕获失败，将在译文完成后转复制兜底", "generation",
                r.delivery.generation, "err", r.delivery.capture_err);
    }
  }
  if (stream_dictation) {
    auto opened = with_.dictation.OpenTextChannel(session);
    if (opened) {
      sink = std::move(*opened);
      // The channel's target is the press's; a stream that brings no text has its recording
      // recognised in one piece, typed there too. Without a channel the engine types at the
      // cursor from the start, so the target in front now is the press's.
      r.press_target = sink ? sink->WriteTarget() : with_.dictation.CapturePressTarget();
    } else {
      // No target: whatever is recognised ends on the clipboard.
      sink_err = opened.error();
      log::Warn("语音输入目标捕获失败，将在识别完成后转复制兜底", "session", session, "err",
                sink_err);
    }
  } else if (mode == VoiceRecordingMode::kDictation) {
    r.press_target = with_.dictation.CapturePressTarget();
  }
  r.trace.RecordTargetCapture(capture_start, TraceTime::Now(clock_));
  if (stream_dictation || mode == VoiceRecordingMode::kDictation) {
    // What a switch of tab or window is told by from here on: the field, else the window and
    // its title, else the window alone.
    const std::string_view pinned = r.press_target ? r.press_target->Pinned() : "none";
    log::Info("语音输入目标已固定", "session", session, "pinned", pinned, "pid",
              r.press_target ? r.press_target->process_id : 0);
    r.trace.RecordTargetPinned(pinned);
  }

  // Text can be streamed only if the device started. When no session can be made, the relay is
  // dropped so that the waiting audio does not pile up for the whole recording.
  if (relay && r.with_pcm_device) {
    r.stream = with_.dictation.NewStreamSession(session, sink, sink_err, r.trace);
    if (r.stream) {
      relay->Attach(r.stream);
      log::Debug("语音输入流式分段已启用", "session", session);
    } else {
      relay->Drop();
    }
  }
  if (r.card_deferred) {
    if (r.with_pcm_device) {
      // Posted after the slower target capture, so the time-out counts from here and not from the
      // microphone's start. A chunk that came earlier waits in the signal and is found at once;
      // showing the card then waits for mu_, which is still held here.
      workers_.Post([this, session, signal] { WatchStreamingFirstAudio(session, signal); });
    } else {
      // Without a capture no first chunk can come, so the deferral is closed and the card shown
      // now.
      StopStreamingRecordingCardStateLocked(r);
      ShowCard(r.card);
      r.card_shown = true;
      log::Debug("流式音频通道未建立，录音卡立即显示", "session", session);
    }
  }
  if (r.continuous) {
    with_.continuous.StartExitWatchers(session, mode, r.with_pcm_device, last_chunk);
  }
  return true;
}

// Stop comes first, so the workers run dry, then Join waits for a push in progress; afterwards no
// level reaches the recording's card. Since this runs under mu_, a level push must not wait for
// mu_. A second call does nothing.
void VoiceRecording::StopLevelMeterLocked(ActiveRecording& r) {
  if (r.meter) std::exchange(r.meter, nullptr)->Stop();
  if (r.levels) std::exchange(r.levels, nullptr)->Join();
}

void VoiceRecording::StopStreamingRecordingCardStateLocked(ActiveRecording& r) {
  if (r.first_audio) std::exchange(r.first_audio, nullptr)->Close();
}

// Needs an active recording. Moves the record out and leaves none active, wakes the first-audio
// watcher and stops the meter. The capture and the stream session are left running in the returned
// record; the caller must finish or cancel them.
ActiveRecording VoiceRecording::EndActiveRecordingLocked() {
  ActiveRecording ended = *std::move(active_);
  active_.reset();
  StopStreamingRecordingCardStateLocked(ended);
  StopLevelMeterLocked(ended);
  return ended;
}

// Tells whether sound came before the card was shown. Taking the signal's time uses it up, so the
// caller has to end the recording next. The stream's byte count still answers after the watcher
// has taken the time.
bool VoiceRecording::StreamingAudioArrivedLocked() {
  if (active_->stream && active_->stream->FullPCMByteCount() > 0) return true;
  return active_->first_audio && active_->first_audio->TryTake().has_value();
}

// Waits on a worker for the first of three events: a closed deferral does nothing, a chunk shows
// the card, and the time-out cancels the recording. Closing wins over the other two, and a chunk
// wins over the time-out.
void VoiceRecording::WatchStreamingFirstAudio(std::uint64_t session,
                                              std::shared_ptr<RecordingFirstAudio> signal) {
  std::shared_ptr<base::Timer> timer =
      clock_.AfterFunc(options_.first_audio_timeout, [signal] { signal->TimeOut(); });
  std::optional<TraceTime> at;
  bool timed_out = false;
  {
    base::MutexLock lock(signal->mu);
    signal->cv.Wait(signal->mu, [&]() KORVALUNE_REQUIRES(signal->mu) {
      return signal->done || signal->at.has_value() || signal->timed_out;
    });
    if (!signal->done) {
      at = std::exchange(signal->at, std::nullopt);
      timed_out = !at && signal->timed_out;
    }
  }
  // Stopped without signal->mu held, since the time-out callback takes that lock. The callback
  // owns a share of the signal, so firing late merely sets a flag that is no longer read.
  timer->Stop();
  if (at) RevealStreamingRecordingCard(session, *at);
  if (timed_out) HandleStreamingRecordingNoAudioTimeout(session);
}

void VoiceRecording::RevealStreamingRecordingCard(std::uint64_t session, TraceTime first_audio_at) {
  base::MutexLock lock(mu_);
  // The recording may have been stopped or replaced since the signal fired, so all is checked
  // again under mu_. card_shown makes sure that the card is requested once and tells the stop that
  // the recording was visible.
  if (!active_ || active_->session != session || !active_->card_deferred || active_->card_shown) {
    return;
  }
  active_->card_shown = true;
  const TraceTime now = TraceTime::Now(clock_);
  active_->trace.MarkFirstAudio(first_audio_at);
  active_->trace.MarkCardRequested(now);
  ShowCard(active_->card);
  log::Debug("录音卡已显示", "session", session, "mode", ModeLabel(active_->mode),
             "firstAudioToCardMs", ElapsedMilliseconds(first_audio_at, now));
}

void VoiceRecording::HandleStreamingRecordingNoAudioTimeout(std::uint64_t session) {
  std::string owner;
  {
    base::MutexLock lock(mu_);
    if (!active_ || active_->session != session || !active_->card_deferred || active_->card_shown) {
      return;
    }
    active_->card_shown = true;
    // Copied before the cancel empties the active record; the error card below needs it as its
    // complete_owner.
    owner = active_->owner;
    // In the same hold as the check: a newer recording is never the one cancelled.
    CancelVoiceRecordingLocked();
  }
  const product::CopySet copy = Copy();
  notification::CardOption card =
      notification::SimpleCard(copy.mouse_audio_unavailable_title,
                               copy.mouse_audio_unavailable_body, notification::kCardError, 5);
  card.no_activate = true;
  card.complete_owner = owner;
  ShowCard(card);
  log::Warn("录音无音频超时，已取消", "session", session);
}

// Needs mu_ held; does nothing without an active recording. Ends the record first, then cancels
// the stream and the capture, takes down the cards and closes the trace as "cancelled".
void VoiceRecording::CancelVoiceRecordingLocked() {
  if (!active_) return;
  ActiveRecording ended = EndActiveRecordingLocked();
  with_.cards.DismissActive();
  if (ended.started_at == base::SteadyTime{}) {
    log::Info("短按取消录音", "mode", ModeLabel(ended.mode));
  } else {
    log::Info("录音取消", "session", ended.session, "mode", ModeLabel(ended.mode), "durationMs",
              std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - ended.started_at)
                  .count());
  }
  if (ended.stream) {
    ended.stream->Cancel();
    // If this is the last reference, the stream session is destroyed on a worker instead of under
    // mu_.
    workers_.Post([s = std::move(ended.stream)]() mutable { s.reset(); });
  }
  if (ended.with_pcm_device && ended.capture) with_.audio.CancelCapture(ended.capture);
  if (!ended.owner.empty()) with_.cards.DismissForOwner(ended.owner);
  ended.trace.Complete(TraceTime::Now(clock_), "cancelled", {});
}

// Session 0 cancels whichever recording is active. False means that there was none or that the
// number belongs to another one.
bool VoiceRecording::CancelVoiceRecording(std::uint64_t session) {
  base::MutexLock lock(mu_);
  if (!active_ || (session != 0 && session != active_->session)) return false;
  CancelVoiceRecordingLocked();
  return true;
}

void VoiceRecording::ReleaseActiveRecordingForPermission(std::string_view source) {
  base::MutexLock lock(mu_);
  if (!active_) return;
  log::Warn("权限引导前释放当前录音", "source", source);
  CancelVoiceRecordingLocked();
}

void VoiceRecording::ResetForDeviceSwitch(std::string_view reason) {
  base::MutexLock lock(mu_);
  if (active_) {
    log::Printf("%s，取消当前录音并重置按键状态", reason);
    CancelVoiceRecordingLocked();
  } else {
    log::Printf("%s，重置按键状态", reason);
  }
  // Start checks refuse as long as the mark is set, so a switch of device clears it here instead
  // of leaving new recordings to wait for the earlier device's stop.
  if (stop_in_flight_session_ != 0) {
    log::Printf("设备切换清除录音停止等待标记: reason=%s", reason);
    stop_in_flight_session_ = 0;
  }
}

// The number is that of the latest session even when the flag is false; read the two together.
std::pair<std::uint64_t, bool> VoiceRecording::CurrentVoiceRecordingSession() const {
  base::MutexLock lock(mu_);
  return {last_session_id_, active_.has_value()};
}

// Both answers come from one hold of mu_, so a stop that turns the active recording into one in
// flight is not seen half done.
std::pair<bool, bool> VoiceRecording::RecordingAndStopInFlight() const {
  base::MutexLock lock(mu_);
  return {active_.has_value(), stop_in_flight_session_ != 0};
}

bool VoiceRecording::ContinuousDictationSessionActive(std::uint64_t session) const {
  base::MutexLock lock(mu_);
  return active_ && active_->continuous && active_->mode == VoiceRecordingMode::kDictation &&
         active_->session == session;
}

// Check and cancel share one hold of mu_, so an exit watcher acting late cannot cancel a recording
// that has since replaced its own.
bool VoiceRecording::CancelContinuousDictationSession(std::uint64_t session) {
  base::MutexLock lock(mu_);
  if (!active_ || !active_->continuous || active_->mode != VoiceRecordingMode::kDictation ||
      active_->session != session) {
    return false;
  }
  CancelVoiceRecordingLocked();
  return true;
}

bool VoiceRecording::VoiceStopInFlight() const {
  base::MutexLock lock(mu_);
  return stop_in_flight_session_ != 0;
}

// Waits for the finalising jobs and the first-audio watchers without ending an active recording; a
// watcher still waiting for audio holds this up until its chunk, its time-out or a close.
void VoiceRecording::WaitIdle() { workers_.Join(); }

// Copies what finalising needs, then ends the recording in one of three ways: a silent cancel when
// no audio came before a deferred card, finalising on a worker when a device captured, or a "no
// audio" card. An unset release time means now.
void VoiceRecording::StopVoiceRecordingAt(base::SteadyTime released_at, std::uint64_t session) {
  if (released_at == base::SteadyTime{}) released_at = clock_.Now();
  std::optional<Finalize> taken;
  bool with_pcm;
  base::SteadyTime started;
  {
    base::MutexLock lock(mu_);
    if (!active_ || (session != 0 && session != active_->session)) return;
    Finalize& f = taken.emplace(active_->press_gate);
    f.mode = active_->mode;
    f.session = active_->session;
    started = active_->started_at;
    f.owner = active_->owner;
    f.delivery = active_->delivery;
    f.press_target = active_->press_target;
    f.input_watch = active_->input_watch;
    with_pcm = active_->with_pcm_device;
    f.stream = active_->stream;
    f.trace = active_->trace;
    f.capture = active_->capture;
    const base::SteadyTime now = clock_.Now();
    // The release may be handled late, so its wall time is counted back from now: handled 40 ms
    // after the release, the mark lies 40 ms in the past.
    f.trace.MarkReleased(
        {released_at, clock_.WallNow() -
                          std::chrono::duration_cast<base::WallTime::duration>(now - released_at)});
    if (f.stream) {
      // Done at the release, before the recording is ended and finalised. A failure is logged and
      // the stop goes on.
      if (base::Error err = f.stream->Writes().FreezeTextSessionTarget()) {
        log::Warn("语音输入松键目标冻结失败", "session", f.session, "reason",
                  DictationFallbackReasonName(ClassifyDictationFallbackReason(
                      err, DictationFallbackReason::kSessionExpired)));
      }
    }
    // A press too short for any audio to arrive has shown no recording card, so it is cancelled
    // without a processing or error card.
    if (active_->card_deferred && !active_->card_shown && !StreamingAudioArrivedLocked()) {
      StopStreamingRecordingCardStateLocked(*active_);
      log::Info("录音在首个 PCM 前结束，静默取消", "session", f.session, "mode", ModeLabel(f.mode));
      CancelVoiceRecordingLocked();
      return;
    }
    EndActiveRecordingLocked();
    // Set in the same hold of mu_ that ends the recording, so no start can slip in between.
    // Without a device there is no reply to wait for, and 0 lets the next recording start at once.
    stop_in_flight_session_ = with_pcm ? f.session : 0;
  }
  Finalize& f = *taken;
  with_.cards.DismissActive();
  log::Info("录音停止", "session", f.session, "mode", ModeLabel(f.mode), "durationMs",
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - started).count(),
            "pcm", with_pcm, "systemMic", false);
  // Translation shows no processing card here but counts as shown, so that a missing recording
  // still brings up the error card below.
  f.card_shown = f.mode == VoiceRecordingMode::kVoiceTranslation
                     ? true
                     : ShowVoiceProcessingCard(f.mode, f.owner);
  if (with_pcm) {
    // The record is moved into the job, so f must not be used after this post. The destructor's
    // Join waits for the job, which keeps this valid inside it.
    workers_.Post([this, f = std::move(f)]() mutable {
      // A crash is logged; a crash before the device's stop was under way does not keep
      // refusing new recordings.
      const std::uint64_t session = f.session;
      bool answered = false;
      if (!log::RunGuarded("录音收尾",
                           [&] { FinalizeStoppedPCMRecording(std::move(f), answered); }) &&
          !answered) {
        ClearVoiceStopInFlight(session);
      }
    });
    return;
  }
  // Reached when no device captured. The error card appears only if a card was up before it or the
  // mode is translation; the trace is closed as "no_audio" either way.
  if (f.card_shown) {
    ShowMouseAudioUnavailableCard("未收到命令蓝牙鼠标音频",
                                  f.mode == VoiceRecordingMode::kVoiceTranslation, f.owner);
  }
  f.trace.Complete(TraceTime::Now(clock_), "no_audio", {});
}

}  // namespace korvalune::core
