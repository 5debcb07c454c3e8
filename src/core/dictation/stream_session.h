// The live dictation engine of one recording. The voice session feeds it decoded PCM while the
// key is held; its run recognises the audio in overlapping windows through the host's
// speech client, merges each window's text into one whole-utterance hypothesis, and commits
// the stable part into the target through the write layer (directly, or paced by the commit
// pacer at the speed of speech).
//
// When the speech client streams (stt::StreamingSTT), the session cuts no windows: its realtime
// mode (DictationRealtimeMode) feeds every new piece of PCM to one streaming session and
// follows the service's whole-utterance hypothesis into the target, typing what is new and
// rewriting the tail when the service revises it. A stream failure switches the session to
// windows for good, starting again from byte 0 against the text already typed.
//
// The session keeps the run loop, the commit policy and the state; three classes of behaviour
// over that state do the rest, each reached through its accessor: the write layer (Writes()),
// the release and final pass (Release()) and realtime mode (Realtime()).
//
// Audio is 16 kHz, 16-bit little-endian mono PCM (32000 bytes a second); positions are byte
// offsets into the recording.
//
// Threads: AddPCM runs on the device's chunk worker, FlushPending and Close on the recording's
// finaliser, everything else of the windows in the run's steps on the session's own sequence,
// one window at a time (the recognitions and the typing block that sequence, and nothing else
// runs on it). Locks, in this order: write_mu_ (one write at a time), the host's write lease, mu_
// (the state, held only for short reads and updates, never while recognising or typing).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sequence.h"
#include "base/sync.h"
#include "core/dictation/commit_pacer.h"
#include "core/dictation/engine_host.h"
#include "core/dictation/handoff_watch.h"
#include "core/dictation/realtime_follower.h"
#include "core/dictation/realtime_mode.h"
#include "core/dictation/release.h"
#include "core/dictation/sink_writer.h"
#include "core/dictation/stream_text.h"
#include "core/dictation/stream_timing.h"
#include "core/dictation/window_scheduler.h"
#include "core/dictation/write_layer.h"
#include "core/dictation/write_lock.h"
#include "core/shared/lock_order.h"
#include "core/trace/dictation_fallback_reason.h"
#include "core/trace/voice_input_outcome.h"
#include "core/trace/voice_trace.h"

namespace korvalune::core {

// ---- Words -----------------------------------------------------------------------------

// The fallback reason of a channel error (the channel's lost ownership, a moved target, an
// expired session, a text too long), `fallback` for other errors.
DictationFallbackReason ClassifyDictationFallbackReason(const base::Error& err,
                                                        DictationFallbackReason fallback);
// The lease ran out or the target moved: the channel can be replaced by typing at the cursor.
bool IsDictationTextSessionDemotableError(const base::Error& err);

// ---- Result ----------------------------------------------------------------------------

struct DictationStreamResult {
  bool inserted = false;
  std::string inserted_text;
  std::string applied_text;
  VoiceInputOutcome input_outcome = VoiceInputOutcome::kNone;
  std::string final_text;
  bool replaced = false;
  bool copy_fallback = false;
  std::optional<DictationFallbackReason> fallback_reason;  // none: not decided
  std::string calibration_text;
  std::string calibration_reason;
  base::Error calibration_err;
  bool calibration_reused = false;
  std::int64_t full_audio_bytes = 0;
  bool background_finalizing = false;
  base::Error err;
};

// The result as the voice-input trace records it.
VoiceInputTraceResult DictationTraceResult(const DictationStreamResult& r);

// The tail after release holds no speech: at least 900 permille near-silent samples and a
// quarter of the whole capture's RMS at most (a tail without a whole sample counts as silent).
bool DictationTailNearSilent(std::string_view tail, const DictationAudioQualityStats& whole);

class DictationStreamSession final : public std::enable_shared_from_this<DictationStreamSession> {
 public:
  static constexpr base::Duration kTick = std::chrono::milliseconds(900);
  static constexpr base::Duration kWindowDeadline = std::chrono::seconds(8);
  static constexpr base::Duration kCalibrationDeadline = std::chrono::seconds(4);
  // The one recognition of the whole recording when the final pass typed nothing.
  static constexpr base::Duration kBackgroundBatchDeadline = std::chrono::seconds(15);
  // How long the final commit waits for a pacer write still in flight.
  static constexpr base::Duration kFinalWriteLockWait = std::chrono::seconds(3);

  // Starts the run. A channel whose opening failed arrives as sink_init_err with no
  // sink. parent is the process's background scope; the session's scope is its child.
  DictationStreamSession(DictationEngineHost& host, std::uint64_t session_id,
                         std::shared_ptr<DictationTextSink> sink, base::Error sink_init_err,
                         VoiceInputLatencyTrace trace,
                         const base::Context& parent = base::Context::Background(),
                         base::Clock& clock = base::RealClock());
  // Cancels the session's scope, runs the run's last step and joins its workers.
  ~DictationStreamSession();
  DictationStreamSession(const DictationStreamSession&) = delete;
  DictationStreamSession& operator=(const DictationStreamSession&) = delete;

  std::uint64_t session_id() const { return session_id_; }

  // ---- Intake and run loop ----
  void AddPCM(std::string_view pcm);
  // At release, before the capture stops: asks the run for one final window over the
  // audio not yet recognised when it is worth a recognition (more than 0.5 s).
  void FlushPending();
  std::string FullPCMBytes() const;
  std::int64_t FullPCMByteCount() const;
  void NoteError(base::Error err);
  base::Error FirstError() const;

  // Ends the hold once: later PCM is dropped; the run makes its final pass and puts its
  // result. Further calls do nothing.
  void Close();
  // Cancels the session's scope: the run abandons the channel and ends.
  void Cancel();
  // The run's result, waited for until ctx ends (nullopt then).
  std::optional<DictationStreamResult> WaitResult(const base::Context& ctx);

  // ---- The session's parts ----
  // Every write into the target, what stands written, the hand-off baseline.
  DictationWriteLayer& Writes() { return write_; }
  // The release and the final pass (DictationRelease::CloseAndWait says how they are bounded).
  DictationRelease& Release() { return release_; }
  // Following a streaming recognition instead of cutting windows.
  DictationRealtimeMode& Realtime() { return realtime_mode_; }

  // The watch of the user's input after the release.
  static constexpr base::Duration kInputWatchAfterRelease = std::chrono::seconds(15);
  // The bound of a watch that starts while the key is held: the release ends it sooner.
  static constexpr base::Duration kInputWatchWhileHeld = std::chrono::hours(1);

  // ---- Commit policy ----
  void CommitStable(std::string_view stable, std::string_view hypothesis);
  void CommitPendingHypothesis();
  void CommitIdleSettledHypothesis(std::int64_t end);
  std::string Hypothesis() const;
  std::int64_t ReconcileFailures() const;

  // Reads for tests and the release path.
  DictationWindowState WindowState() const;
  bool Closed() const;

 private:
  friend class DictationRealtimeMode;
  friend class DictationRelease;
  friend class DictationWriteLayer;

  // The run's events, set from any thread and handled by the steps on the session's sequence;
  // the result, waited for on the condition variable. Shared with the clock's timer callbacks
  // of the final waits, which may run after the session is gone.
  struct RunState {
    base::Mutex mu;
    base::CondVar cv;
    bool wake KORVALUNE_GUARDED_BY(mu) = false;  // capacity 1: a second wake is dropped
    bool close KORVALUNE_GUARDED_BY(mu) = false;
    bool tick KORVALUNE_GUARDED_BY(mu) = false;
    bool ended KORVALUNE_GUARDED_BY(mu) = false;  // closed, cancelled or crashed: no more steps
    // Posts a step while the session lives (for wakes from outside it); empty once it goes.
    std::function<void()> post_step KORVALUNE_GUARDED_BY(mu);
    std::optional<DictationStreamResult> result KORVALUNE_GUARDED_BY(mu);
    std::uint64_t wait_armed KORVALUNE_GUARDED_BY(mu) = 0;  // final and background waits
    std::uint64_t wait_fired KORVALUNE_GUARDED_BY(mu) = 0;
  };
  struct CommitDecision {
    std::string text;
    bool ok = false;
    bool paced = false;
    // A typed word that the stable text corrects: the tail from it is rewritten to text,
    // never joined with the correction.
    bool rewrite = false;
  };

  // The run, as tasks of sequence_: every event (a wake, the close, the tick, the session's
  // end) posts a step, and a step handles the most urgent event pending, one at a time.
  void Step();
  void RunStep();
  void PostStep();
  // The tick: once every kTick from its handling, a recognition of what arrived without a wake.
  void ArmTick();
  void StopTick();
  void ProcessReadyChunks(bool final);
  void ProcessPendingChunk();
  void ProcessChunk(std::string pcm, std::int64_t start, std::int64_t end, bool final,
                    bool full_resync);
  void NoteSilentWindow(std::int64_t start, std::int64_t end);
  DictationMergeResult ReconcileWindowText(std::string_view text, std::int64_t start);
  std::string StableTextFor(std::string_view old_hypothesis, std::string_view merged,
                            std::string_view window_text, std::int64_t start, std::int64_t end,
                            bool final);
  CommitDecision PlanStreamCommit(std::string_view stable, std::string_view hypothesis,
                                  std::int64_t chunk);
  void Finish();
  void Wake();
  bool WindowReadyLocked() const KORVALUNE_REQUIRES(mu_);

  DictationEngineHost& host_;
  const std::uint64_t session_id_;
  const VoiceInputLatencyTrace trace_;
  base::Clock& clock_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  const std::shared_ptr<RunState> run_;  // the run's events, shared with timers and the stream

  // One write at a time; taken before the write lease and mu_. Every release of it is
  // signalled, for the final commit's bounded wait.
  DictationWriteLock write_mu_{base::LockRank::kDictationWrite,
                               "DictationStreamSession::write_mu_"};
  mutable base::Mutex mu_ KORVALUNE_ACQUIRED_AFTER(write_mu_){base::LockRank::kDictationState,
                                                              "DictationStreamSession::mu_"};
  // The state, in parts: each a plain value read and changed only under mu_. In realtime
  // mode the schedule's last window end follows the bytes fed to the stream, and the
  // hypothesis's change point counts fed bytes.
  DictationWindowScheduler windows_ KORVALUNE_GUARDED_BY(mu_);
  DictationSinkWriter writer_ KORVALUNE_GUARDED_BY(mu_);
  DictationReleaseState release_state_ KORVALUNE_GUARDED_BY(mu_);
  DictationRealtimeFollower realtime_ KORVALUNE_GUARDED_BY(mu_);
  base::Error first_err_ KORVALUNE_GUARDED_BY(mu_);
  DictationHandoffWatch handoff_ KORVALUNE_GUARDED_BY(mu_);
  // Read by the watch's worker, which may outlive the session.
  const std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  base::OneShotEvent background_done_;

  DictationWriteLayer write_{*this};  // the writes, over this state; the pacer writes through it
  DictationRelease release_{*this};   // the release and the final pass, over this state
  DictationRealtimeMode realtime_mode_{*this};  // following a stream, over this state
  DictationCommitPacer pacer_;         // after the state: its worker writes through this session
  base::BlockingPool workers_;         // the background finaliser; joined first
  std::shared_ptr<base::Timer> tick_;  // the next tick; used on sequence_ only
  // The run's steps. After every member a step uses: the destructor's end of the session is
  // queued by then, and runs as the sequence goes (delayed ticks not yet due are dropped).
  base::Sequence sequence_;
  base::Context::Registration end_watch_;  // posts the step of the session's end
};

}  // namespace korvalune::core
