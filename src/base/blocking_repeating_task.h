// A repeating task whose runs may block (a device enumeration, a radio probe, a request): its
// timer is a delayed task of a sequence, each run goes to a BlockingPool, and the run's answer,
// the delay before the next run, is posted back to the sequence, which arms the next run. So the
// sequence never waits for a run, never two runs overlap, and the time a run takes moves the
// later runs with it.
//
//   base::BlockingRepeatingTask monitor_;
//   monitor_.Start(sequence_, pool_, 250ms, [this]() -> std::optional<base::Duration> {
//     Step();
//     return NextInterval();
//   });
//
// A run answers std::nullopt to end the task. A run that throws goes to UncaughtTaskHook (as a
// pool task does) and ends the task.
//
// A sequence that serves one such task alone (a device monitor's) needs no pool: Start without
// one runs each run on the sequence's own thread, as a task of it. A tick then wakes that one
// thread; the sequence is blocked while a run lasts, which is why only its own task may do this.
//
// Which thread calls what: Start, RequestStop, Stop and Running from any thread; Stop from a
// run of this task lets that run end by itself instead of waiting for it. The sequence and the
// pool outlive the task's runs: an owner declares the task after both, and stops it before
// they go (the destructor does).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/sequence.h"

namespace korvalune::base {

class BlockingRepeatingTask {
 public:
  using Run = std::function<std::optional<Duration>()>;

  BlockingRepeatingTask() = default;
  // Stop.
  ~BlockingRepeatingTask() { Stop(); }
  BlockingRepeatingTask(const BlockingRepeatingTask&) = delete;
  BlockingRepeatingTask& operator=(const BlockingRepeatingTask&) = delete;

  // Stops what an earlier Start began, then runs `run` on `pool` once `first` has passed on the
  // sequence's clock (at once for zero); `name` is the pool thread's while a run lasts.
  void Start(Sequence& sequence, BlockingPool& pool, Duration first, Run run,
             std::string name = {});
  // The same with each run on the sequence itself (see above): a run that throws is reported
  // under the sequence's label.
  void Start(Sequence& sequence, Duration first, Run run);
  // No run starts after it returns; a run that has started ends as it would. Returns at once.
  void RequestStop();
  // RequestStop, then waits for a run that has started (unless called from that run).
  void Stop();
  // True from Start until a stop, or until a run ended the task.
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvalune::base
