// Continuous dictation: a click on a key bound to the continuous-dictation toggle starts a
// dictation recording that runs until the next such click, until the user presses Escape, or
// until the mouse's microphone audio stops arriving. The recording itself belongs to the
// recording session; this component decides when to start and stop it and runs the two
// watchers that end it without a click:
//   - the Escape watcher polls the key every 20 ms and stops the recording (its text kept) at
//     a press, that is when the key is down now and was not at the previous poll;
//   - the stall watcher polls the last-chunk time every second and cancels the recording when
//     no chunk came for 5 s (text already typed stays; nothing more is recognised).
// A watcher ends at its first poll after its session stopped, was cancelled or was replaced by
// a newer one, and at Shutdown.
//
// Threads: ToggleContinuousVoiceInput runs on a key callback; StartContinuousVoiceExitWatchers-
// Locked runs inside the recording start with the recording lock held, so it neither takes
// that lock nor blocks; each watcher is a repeating task of the component's sequence (its polls
// on the component's clock), and reaches the recording lock only through
// ContinuousRecordingControl. The component has no lock of its own: the watchers are touched
// only on its sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/repeating_task.h"
#include "base/sequence.h"
#include "core/keys/key_binding.h"
#include "core/shared/card_service.h"
#include "core/shared/copy_source.h"
#include "core/voice/voice_recording.h"
#include "notification/card_option.h"
#include "platform/service/desktop.h"
#include "product/copy.h"

namespace korvalune::core {

inline constexpr base::Duration kContinuousEscPollInterval = std::chrono::milliseconds(20);
inline constexpr base::Duration kContinuousStallPollInterval = std::chrono::seconds(1);
inline constexpr base::Duration kContinuousStallLimit = std::chrono::seconds(5);

// The recording's last-chunk time: the Unix time in nanoseconds of its newest PCM chunk, 0
// until the first one. Written by the chunk handler, read by the stall watcher without a lock.
using LastChunkTime = std::shared_ptr<const std::atomic<std::int64_t>>;

// The recording state the recording start reads under its lock and passes on.
struct ContinuousRecordingStart {
  std::uint64_t session_id = 0;
  bool continuous = false;
  VoiceRecordingMode mode = VoiceRecordingMode::kDictation;
  bool with_pcm_device = false;  // the device's capture started
};

// Whether a recording runs, and whether the previous recording's stop still waits for the
// device; read together under the recording lock.
struct RecordingActivity {
  bool recording = false;
  bool stop_in_flight = false;
};

// The recording session as continuous dictation drives it. Every method takes the recording
// lock itself: none is called with it held (the watchers run on their own workers, the toggle
// on a key callback).
class ContinuousRecordingControl {
 public:
  // Under the recording lock: a recording runs, it is continuous, it dictates, and its session
  // number is `session`.
  virtual bool ContinuousDictationSessionActive(std::uint64_t session) = 0;
  virtual RecordingActivity Activity() = 0;
  // Starts a dictation recording with the timing given; false when it did not start.
  virtual bool StartDictation(const RecordingTiming& timing) = 0;
  // Stops whatever recording runs, its text processed as at a key release.
  virtual void StopRecording() = 0;
  // Stops the recording `session` only when it is still the running one, checked in the same
  // critical section as the stop, so a late Escape never stops a newer recording.
  virtual void StopSession(std::uint64_t session) = 0;
  // Under the recording lock: when ContinuousDictationSessionActive(session) holds, cancels
  // the recording (cancelVoiceRecordingLocked); true when it did.
  virtual bool CancelSession(std::uint64_t session) = 0;

 protected:
  ~ContinuousRecordingControl() = default;
};

class ContinuousDictation final : public ContinuousDictationToggle {
 public:
  // The stall card goes to cards with the texts of copy; Escape is read from the desktop's
  // combined key state; every wait is on clock. All of them outlive the component.
  ContinuousDictation(ContinuousRecordingControl& recording, const CopySource& copy,
                      CardService& cards, platform::Desktop& desktop,
                      base::Clock& clock = base::RealClock());
  // Shutdown.
  ~ContinuousDictation();
  ContinuousDictation(const ContinuousDictation&) = delete;
  ContinuousDictation& operator=(const ContinuousDictation&) = delete;

  // The click action of the toggle: stops a running recording of any mode, ignores the click
  // while the previous stop still waits for the device, else starts continuous dictation.
  void ToggleContinuousVoiceInput(std::string_view button_label) override;

  // Called by the recording start with the recording lock held, after the capture started:
  // for a continuous dictation, the Escape watcher, and the stall watcher when the device's
  // capture runs. Never blocks.
  void StartContinuousVoiceExitWatchersLocked(const ContinuousRecordingStart& recording,
                                              LastChunkTime last_chunk_time);

  bool ContinuousDictationSessionActive(std::uint64_t session) const;
  // One poll of each watcher, on the sequence; false ends the watcher (its session is no
  // longer active, or it acted). was_down is the key's state at the previous poll.
  bool PollContinuousEscKey(std::uint64_t session, const std::function<bool()>& esc_key_down,
                            bool& was_down);
  void StopContinuousRecordingViaESC(std::uint64_t session);
  bool PollContinuousPCMStall(std::uint64_t session, const LastChunkTime& last_chunk_time,
                              base::Duration limit);
  void CancelContinuousRecordingForStalledPCM(std::uint64_t session);

  // Ends the watchers and waits for a poll that runs; watchers asked for later do not start.
  // Safe to call again, and from a watcher's own poll (that poll then ends by itself).
  void Shutdown();

 private:
  // On the sequence, unless shut down: polls every interval, the first one interval from now,
  // until poll answers false or throws (logged under name).
  void StartWatcher(std::string name, base::Duration interval, std::function<bool()> poll);

  ContinuousRecordingControl& recording_;
  const CopySource& copy_;
  CardService& cards_;
  platform::Desktop& desktop_;
  base::Clock& clock_;
  std::atomic<bool> stopped_{false};  // set by Shutdown
  base::Sequence sequence_{"continuous-dictation", clock_};
  // The running watchers by number; on the sequence only. Declared after the sequence they
  // run on, so they stop before it goes.
  std::uint64_t last_watcher_ = 0;
  std::map<std::uint64_t, std::unique_ptr<base::RepeatingTask>> watchers_;
};

}  // namespace korvalune::core
