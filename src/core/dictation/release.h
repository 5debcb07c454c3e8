// The release of a dictation stream session and its final pass: the close and its time bound
// B, the PCM length at the key's release, the calibration flights (one recognition of the
// recording from byte 0, started early and waited for by the final pass) and their plan, the
// final wait within B, the choice and clean-up of the final text, its commit over what was typed
// (through the channel or at the cursor), and the background finaliser of a late final pass.
//
// Threads: NoteRelease, CloseAndWait and the final pass run on the recording's finaliser, the
// calibration flights and the background finaliser on the session's workers, the close's
// bookkeeping and the recognition deadline in the run's steps as well; any thread may read the
// budget or wait for the background finaliser.
//
// Behaviour over the session's state: what it needs to remember (DictationReleaseState) the
// session keeps under its state lock, and it takes that lock, the write lock and the host's
// lease as every write does, in the session's order. A flight carries its own lock for its
// outcome, which its worker puts and the final pass waits for outside the session's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "core/dictation/engine_host.h"

namespace korvalune::core {

class DictationStreamSession;
struct DictationStreamResult;

// Where the calibration text came from: "early_flight", "refreshed_flight", "window_reuse" or
// "sync".
struct DictationCalibrationOutcome {
  std::string text;  // trimmed
  std::int64_t bytes = 0;
  bool reused = false;
  base::Error err;
};

struct DictationCalibrationPlan {
  std::int64_t target_bytes = 0;
  std::int64_t tail_bytes = 0;
  bool tail_silent = false;
};

// One calibration recognition; its outcome arrives once, from the flight's worker.
struct DictationCalibrationFlight {
  base::SteadyTime started_at{};
  std::int64_t pcm_bytes = 0;
  std::string source;
  base::Mutex mu;
  base::CondVar cv;
  std::optional<DictationCalibrationOutcome> outcome KORVALUNE_GUARDED_BY(mu);

  void Put(DictationCalibrationOutcome o);
  // The recognition ends within its own deadline, so this wait is bounded.
  DictationCalibrationOutcome Wait();
};

// What the release remembers: a plain record the session keeps under its state lock, read and
// changed by DictationRelease (and the session's intake, which stops at the close) only while
// holding that lock.
struct DictationReleaseState {
  bool closed = false;
  base::SteadyTime closed_at{};
  base::Duration close_budget{0};  // B, fixed at the close
  bool close_waited = false;       // the final wait began
  std::int64_t release_pcm_bytes = -1;
  // The latest flight; the final pass takes it.
  std::shared_ptr<DictationCalibrationFlight> calibration;
  std::optional<DictationCalibrationPlan> calibration_plan;
  std::string calibration_source;
};

class DictationRelease {
 public:
  explicit DictationRelease(DictationStreamSession& session) : s_(session) {}
  DictationRelease(const DictationRelease&) = delete;
  DictationRelease& operator=(const DictationRelease&) = delete;

  // At release: notes the PCM length and starts the early calibration flight.
  void NoteRelease();
  // Closes the session, waits for the final pass and writes the final text. One time bound B
  // (FinalWaitBudget of the audio not yet recognised at the close, at most 12 s) covers the
  // whole final pass: every recognition after the close ends by close + B, the calibration by
  // close + B + 4 s. A final pass still running at close + B returns a partial result at once
  // (backgroundFinalizing, "context deadline exceeded"); a background finaliser completes it
  // by close + B + 4 s, or gives up there with the copy fallback. Requires a shared owner.
  DictationStreamResult CloseAndWait();
  // The budget B: fixed at the close; before it, what it would be now.
  base::Duration FinalWaitBudgetNow() const;
  // Waits for the background finaliser (tests and shutdown); true when it ended within d.
  bool WaitBackgroundDone(base::Duration d) const;

  // ---- The session's run ----
  // Closes at now with the audio not yet recognised, fixing B; false when it was closed
  // already.
  bool MarkClosed();
  // The deadline of a recognition: `cap`, and after the close at most until close + B + extra
  // (zero or less: no time left).
  base::Duration RecognitionDeadline(base::Duration cap, base::Duration extra) const;

 private:
  DictationStreamResult FinalizeAndReplace(DictationStreamResult r);
  DictationStreamResult FinalizeLocked(DictationStreamResult r);
  std::string FinalCandidate(const std::string& inserted, DictationStreamResult& r);
  DictationStreamResult KeepHandedOffText(const std::string& typed, DictationStreamResult r);
  // The result of a final pass that finds the dictation handed off: after a hand-off by the
  // user after release the typed text stays (KeepHandedOffText); after one while the key was
  // held, or by a new recording, the final text goes to the copy card when it differs from
  // what stands typed. Nothing is written either way.
  DictationStreamResult HandedOffResult(const std::string& typed, const std::string& final_text,
                                        DictationStreamResult r);
  DictationStreamResult CommitContinuousText(const std::string& inserted,
                                             const std::string& final_text,
                                             const std::string& reason, DictationStreamResult r);
  DictationStreamResult CursorReplace(const std::string& inserted, const std::string& final_text,
                                      const std::string& reason, DictationStreamResult r);
  void BackgroundFinalize();
  std::optional<TextTarget> PinnedCursorTarget() const;
  // Waits for the run's result at most d on the clock; true when it came.
  bool WaitResultOnClock(base::Duration d);
  void ResolveCalibrationTarget();
  DictationCalibrationPlan CalibrationPlanOrFull() const;
  DictationCalibrationOutcome ResolveCalibrationText(std::int64_t target_bytes, std::string* source,
                                                     base::SteadyTime* started);
  DictationCalibrationOutcome TranscribeCalibrationPCM(const std::string& pcm);
  void StartCalibrationFlight(std::int64_t pcm_bytes, std::string source);
  void RecordFullAudioStats();

  DictationStreamSession& s_;
};

}  // namespace korvalune::core
