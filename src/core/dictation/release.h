// The release of a dictation stream session and its final pass: the PCM length at the key's
// release, the calibration flights (one recognition of the recording from byte 0, started early
// and waited for by the final pass) and their plan, the close and the final wait within the
// time bound B, the choice and clean-up of the final text, its commit over what was typed
// (through the channel or at the cursor), and the background finaliser of a late final pass.
//
// Behaviour over the session's state: it holds no state of its own beyond what the session
// keeps under its state lock (the finalizer part among it), and takes that lock, the write
// lock and the host's lease as every write does, in the session's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/dictation/engine_host.h"
#include "core/dictation/finalizer.h"

namespace korvalune::core {

class DictationStreamSession;
struct DictationStreamResult;

class DictationRelease {
 public:
  explicit DictationRelease(DictationStreamSession& session) : s_(session) {}
  DictationRelease(const DictationRelease&) = delete;
  DictationRelease& operator=(const DictationRelease&) = delete;

  // The session's entry points (DictationStreamSession says what each does).
  void NoteRelease();
  DictationStreamResult CloseAndWait();
  base::Duration FinalWaitBudgetNow() const;
  bool WaitBackgroundDone(base::Duration d) const;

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
  std::optional<DictationCursorTarget> PinnedCursorTarget() const;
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
