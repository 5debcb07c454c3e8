/*
 * Holds the closing state of a dictation: when it closed, the wait budget fixed at that moment,
 * and the calibration plan with its current flight. Before the close, budgets follow the
 * unrecognised amount passed in; afterwards they come from the stored values. A flight is shared
 * by pointer, so whoever recognises can Put the outcome while another thread blocks in Wait.
 */
#include "core/dictation/finalizer.h"

#include <algorithm>

#include "core/dictation/stream_timing.h"

namespace korvalune::core {

void DictationCalibrationFlight::Put(DictationCalibrationOutcome o) {
  {
    base::MutexLock lock(mu);
    outcome = std::move(o);
  }
  // Notified after the lock is released, so a woken waiter need not block on it again.
  cv.NotifyAll();
}

DictationCalibrationOutcome DictationCalibrationFlight::Wait() {
  base::MutexLock lock(mu);
  // The predicate also covers a Put that came before the wait. There is no time limit, so every
  // flight waited on needs a Put.
  cv.Wait(mu, [&]() KORVALUNE_REQUIRES(mu) { return outcome.has_value(); });
  return *outcome;
}

bool DictationFinalizer::Close(base::SteadyTime now, std::int64_t unrecognised) {
  if (closed_) return false;
  closed_ = true;
  closed_at_ = now;
  close_budget_ = FinalWaitBudget(unrecognised);
  return true;
}

base::Duration DictationFinalizer::BudgetNow(std::int64_t unrecognised) const {
  if (closed_) return close_budget_;
  return FinalWaitBudget(unrecognised);
}

base::Duration DictationFinalizer::RecognitionDeadline(base::Duration cap, base::Duration extra,
                                                       base::SteadyTime now) const {
  if (!closed_) return cap;
  // With cap 10 s, budget 3 s and extra 1 s, 2.5 s after the close leaves 1.5 s; later it can fall
  // below zero.
  return std::min(cap, closed_at_ + close_budget_ + extra - now);
}

bool DictationFinalizer::TailAppendFresh(base::SteadyTime now) const {
  return TailAppendFreshEnough(closed_, closed_at_, now, close_budget_);
}

bool DictationFinalizer::BeginCloseWait() {
  if (close_waited_) return false;
  close_waited_ = true;
  return true;
}

void DictationFinalizer::SetPlan(const DictationCalibrationPlan& plan) {
  calibration_plan_ = plan;
  if (calibration_ != nullptr && calibration_->pcm_bytes != plan.target_bytes) {
    // Drops only this reference; other holders of the flight can still finish it.
    calibration_.reset();
  }
}

DictationCalibrationPlan DictationFinalizer::PlanOr(std::int64_t total_bytes) const {
  if (calibration_plan_) return *calibration_plan_;
  return {total_bytes, 0, false};
}

bool DictationFinalizer::HasFlightOver(std::int64_t pcm_bytes) const {
  return calibration_ != nullptr && calibration_->pcm_bytes == pcm_bytes;
}

std::shared_ptr<DictationCalibrationFlight> DictationFinalizer::StartFlight(std::int64_t pcm_bytes,
                                                                            std::string source,
                                                                            base::SteadyTime now) {
  auto flight = std::make_shared<DictationCalibrationFlight>();
  flight->started_at = now;
  flight->pcm_bytes = pcm_bytes;
  flight->source = std::move(source);
  calibration_ = flight;
  return flight;
}

std::shared_ptr<DictationCalibrationFlight> DictationFinalizer::TakeFlight() {
  std::shared_ptr<DictationCalibrationFlight> flight = std::move(calibration_);
  calibration_ = nullptr;
  return flight;
}

}  // namespace korvalune::core
