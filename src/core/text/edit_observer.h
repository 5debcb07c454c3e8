// The edit observer: after a dictation typed its text successfully, it watches for 10 s whether
// the user starts correcting it in the same application (Backspace, Forward Delete, or an undo
// with Command+Z or Control+Z) and records the result as one "voice_edit_observation_closed"
// event of the local quality ledger. Nothing is shown to anyone. At most one observation runs;
// a new one (or the next recording) ends the running one as "superseded", which still records
// its event. Keys this program posts itself (a late correction of the dictation) are not the
// user's edits and are not counted.
//
// Threads: each observation runs on a worker this observer owns and joins; Start and Cancel from
// any thread. While it lives, the observer is what StartVoiceEditObservationHook() starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "core/trace/quality_ledger.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

// The native results of one observation.
enum class EditSignal : int {
  kUnavailable = 0,
  kObserved = 1,
  kCompleted = 2,
  kFocusChanged = 3,
  kSuperseded = 4
};

struct VoiceEditObservation {
  std::string status;  // "observed", "completed", "focus_changed", "superseded", "unavailable"
  double first_edit_delay_ms = 0;
};

class VoiceEditObserver {
 public:
  struct Options {
    base::Duration window = std::chrono::seconds(10);
    base::Clock* clock = &base::RealClock();
    // Where the event goes; by default the process's ledger.
    std::function<void(const QualityEventInput&)> emit;
    // Installs this observer as StartVoiceEditObservationHook() for its lifetime.
    bool install = true;
  };
  // Watches desktop's frontmost application through its input taps; desktop must outlive it.
  explicit VoiceEditObserver(platform::Desktop& desktop);
  VoiceEditObserver(platform::Desktop& desktop, Options options);
  // Cancels the running observation and joins its worker.
  ~VoiceEditObserver();
  VoiceEditObserver(const VoiceEditObserver&) = delete;
  VoiceEditObserver& operator=(const VoiceEditObserver&) = delete;

  // Starts observing for the session; returns at once.
  void DefaultStartVoiceEditObservation(std::uint64_t session_id);
  // Ends the running observation, if any, as "superseded".
  void CancelVoiceEditObservation();

  // Observes the frontmost application for `window` on the calling thread.
  VoiceEditObservation ObservePlatformVoiceEdit(const base::Context& ctx, base::Duration window,
                                                std::int64_t generation);

 private:
  EditSignal ObserveEditSignal(base::SteadyTime start, base::Duration window,
                               std::int64_t generation, base::SteadyTime* signal_at);

  platform::Desktop& desktop_;
  Options options_;
  std::atomic<std::int64_t> generation_{0};
  base::Mutex mu_;  // a leaf lock: the running observation
  base::CancelFunc cancel_ KORVALUNE_GUARDED_BY(mu_);
  std::uint64_t session_id_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::optional<base::Hook<void(std::uint64_t)>::Override> installed_;
  base::BlockingPool workers_;
};

}  // namespace korvalune::core::text
