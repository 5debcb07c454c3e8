/*
 * Turns clicks into the start or stop of a dictation and ends a running one from polls on a single
 * sequence. A recording start hands its session number to the watchers, and each poll first asks
 * the recording control whether that session is still active, so a watcher left from an earlier
 * recording ends itself instead of acting on the next. Stops and cancels go back through the
 * control by session number. The watcher map and its counter are touched only on the sequence,
 * which is why they need no lock.
 */
#include "core/voice/continuous_dictation.h"

#include <utility>

#include "log/crash_guard.h"
#include "log/plain.h"
#include "log/vlog.h"
#include "notification/cards.h"

namespace korvalune::core {

namespace {

std::int64_t UnixNanos(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ContinuousDictation::ContinuousDictation(ContinuousRecordingControl& recording,
                                         const CopySource& copy, CardService& cards,
                                         platform::Desktop& desktop, base::Clock& clock)
    : recording_(recording), copy_(copy), cards_(cards), desktop_(desktop), clock_(clock) {}

ContinuousDictation::~ContinuousDictation() { Shutdown(); }

void ContinuousDictation::Shutdown() {
  // Set before the Sync: a start that passed its check is already in the map when it is cleared,
  // and one queued later sees the flag and adds nothing.
  stopped_.store(true);
  // After the watchers' runs already queued or running; inline from a watcher's own run.
  sequence_.Sync([this] { watchers_.clear(); });
}

void ContinuousDictation::ToggleContinuousVoiceInput(std::string_view button_label) {
  // One snapshot holds both flags; a running recording wins over a stop still in flight.
  const RecordingActivity now = recording_.Activity();
  if (now.recording) {
    log::Printf("[%s] 单击 → 结束持续语音输入", button_label);
    recording_.StopRecording();
    return;
  }
  if (now.stop_in_flight) {
    log::Printf("[%s] 单击忽略: 上一轮持续语音输入仍在收尾", button_label);
    return;
  }
  log::Printf("[%s] 单击 → 开始持续语音输入", button_label);
  const RecordingTiming timing{
      .button_pressed_at = clock_.Now(), .long_press_triggered_at = {}, .continuous = true};
  if (!recording_.StartDictation(timing)) log::Printf("[%s] 持续语音输入未启动", button_label);
}

void ContinuousDictation::StartContinuousVoiceExitWatchersLocked(
    const ContinuousRecordingStart& recording, LastChunkTime last_chunk_time) {
  // The caller holds the recording lock, so nothing here may call the recording control; the
  // watchers are only posted.
  if (!recording.continuous || recording.mode != VoiceRecordingMode::kDictation) return;
  if (stopped_.load()) return;
  const std::uint64_t session = recording.session_id;
  bool was_down = false;  // a key already held at the start counts as a press at the first poll
  StartWatcher(
      "持续语音输入 ESC 监听", kContinuousEscPollInterval, [this, session, was_down]() mutable {
        return PollContinuousEscKey(
            session, [this] { return desktop_.KeyState(platform::kKeyCodeEscape); }, was_down);
      });
  // The stall poll dereferences the pointer unchecked, so a null one must not get past this line.
  if (!recording.with_pcm_device || !last_chunk_time) return;
  StartWatcher("持续语音输入音频监听", kContinuousStallPollInterval,
               [this, session, chunk = std::move(last_chunk_time)] {
                 return PollContinuousPCMStall(session, chunk, kContinuousStallLimit);
               });
}

void ContinuousDictation::StartWatcher(std::string name, base::Duration interval,
                                       std::function<bool()> poll) {
  sequence_.Post([this, name = std::move(name), interval, poll = std::move(poll)] {
    if (stopped_.load()) return;
    const std::uint64_t id = ++last_watcher_;
    auto& task = watchers_[id];
    task = std::make_unique<base::RepeatingTask>();
    // The task runs on the sequence that owns the map, so the erase below cannot race with a start
    // or the clearing in Shutdown.
    task->Start(sequence_, interval, [this, id, name, poll] {
      // Stays false when poll throws, so a failing watcher is removed rather than repeated.
      bool more = false;
      if (!log::RunGuarded(name, [&] { more = poll(); }) || !more) {
        watchers_.erase(id);  // a run may end its own task
      }
    });
  });
}

bool ContinuousDictation::ContinuousDictationSessionActive(std::uint64_t session) const {
  return recording_.ContinuousDictationSessionActive(session);
}

bool ContinuousDictation::PollContinuousEscKey(std::uint64_t session,
                                               const std::function<bool()>& esc_key_down,
                                               bool& was_down) {
  if (!ContinuousDictationSessionActive(session)) return false;
  const bool down = esc_key_down();
  if (down && !was_down) {
    StopContinuousRecordingViaESC(session);
    return false;
  }
  was_down = down;
  return true;
}

void ContinuousDictation::StopContinuousRecordingViaESC(std::uint64_t session) {
  // Keeps the log line from naming a session that has already ended; StopSession checks again
  // under the lock, since the recording may change in between.
  if (!ContinuousDictationSessionActive(session)) return;
  log::Info("ESC → 结束持续语音输入", "session", session);
  recording_.StopSession(session);
}

bool ContinuousDictation::PollContinuousPCMStall(std::uint64_t session,
                                                 const LastChunkTime& last_chunk_time,
                                                 base::Duration limit) {
  if (!ContinuousDictationSessionActive(session)) return false;
  const std::int64_t last = last_chunk_time->load(std::memory_order_acquire);
  if (last == 0) return true;  // no chunk yet: the recording's first-audio watch applies
  const std::int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  // Chunk times are Unix nanoseconds, hence the wall clock and not the steady one. With the 5 s
  // limit and a last chunk at 100.0 s, a poll at 104.9 s goes on and the next at 105.9 s cancels.
  if (UnixNanos(clock_.WallNow()) - last >= limit_ns) {
    CancelContinuousRecordingForStalledPCM(session);
    return false;
  }
  return true;
}

void ContinuousDictation::CancelContinuousRecordingForStalledPCM(std::uint64_t session) {
  // Cancelling comes first because its answer decides the card: a session that ended or was
  // replaced since the poll's check gives false, and the user sees no error for it.
  if (!recording_.CancelSession(session)) return;
  log::Warn("持续语音输入麦克风音频已停止，自动结束", "session", session);
  const product::CopySet copy = copy_.Copy();
  notification::CardOption card =
      notification::SimpleCard(copy.mouse_disconnected_title, copy.RecordingDictationStallBody(),
                               notification::kCardError, 5);
  cards_.ShowAsync(card);
}

}  // namespace korvalune::core
