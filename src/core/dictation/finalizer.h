// The release side of a dictation stream session: the close and its time bound B, the PCM
// length at the key's release, the calibration flight (one recognition of the recording from
// byte 0, started early and waited for by the final pass) and the calibration plan.
//
// A plain value without a lock of its own: the session keeps it under its state lock and
// calls it only while holding that lock. A flight carries its own lock for its outcome, which
// its worker puts and the final pass waits for outside the session's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"

namespace korvalune::core {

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

class DictationFinalizer {
 public:
  // ---- Close ----
  // Closes at `now` with `unrecognised` bytes not yet recognised, fixing B; false when it was
  // closed already.
  bool Close(base::SteadyTime now, std::int64_t unrecognised);
  bool closed() const { return closed_; }
  // B: fixed at the close; before it, what it would be with `unrecognised` bytes pending.
  base::Duration BudgetNow(std::int64_t unrecognised) const;
  // `cap`, and after the close at most until close + B + extra.
  base::Duration RecognitionDeadline(base::Duration cap, base::Duration extra,
                                     base::SteadyTime now) const;
  // A calibrated tail may still be typed after the release.
  bool TailAppendFresh(base::SteadyTime now) const;
  // The one final wait: false when it began already.
  bool BeginCloseWait();

  // ---- Calibration ----
  void NoteRelease(std::int64_t pcm_bytes) { release_pcm_bytes_ = pcm_bytes; }
  std::int64_t release_pcm_bytes() const { return release_pcm_bytes_; }
  // Fixes the plan; a flight over other audio than its target is dropped.
  void SetPlan(const DictationCalibrationPlan& plan);
  // The plan, or the whole recording of total_bytes before there is one.
  DictationCalibrationPlan PlanOr(std::int64_t total_bytes) const;
  bool HasFlightOver(std::int64_t pcm_bytes) const;
  // Starts the flight over the first pcm_bytes (replacing any other).
  std::shared_ptr<DictationCalibrationFlight> StartFlight(std::int64_t pcm_bytes,
                                                          std::string source, base::SteadyTime now);
  // Hands the flight to the final pass; later calls get nullptr.
  std::shared_ptr<DictationCalibrationFlight> TakeFlight();
  void set_calibration_source(std::string source) { calibration_source_ = std::move(source); }

 private:
  bool closed_ = false;
  base::SteadyTime closed_at_{};
  base::Duration close_budget_{0};  // B, fixed at the close
  bool close_waited_ = false;       // the final wait began
  std::int64_t release_pcm_bytes_ = -1;
  std::shared_ptr<DictationCalibrationFlight> calibration_;
  std::optional<DictationCalibrationPlan> calibration_plan_;
  std::string calibration_source_;
};

}  // namespace korvalune::core
