#include "base/scheduler.h"

#include "base/sequence.h"

namespace korvalune::base {
namespace {

class InlineScheduler final : public Scheduler {
 public:
  explicit InlineScheduler(Clock& clock) : clock_(clock) {}
  SteadyTime Now() const override { return clock_.Now(); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    return clock_.AfterFunc(d, std::move(fn));
  }

 private:
  Clock& clock_;
};

// Firings are delayed tasks of a sequence of the scheduler's own, posted against a token the
// scheduler holds: once it goes, the firings that have not started are skipped.
class WorkerScheduler final : public Scheduler {
 public:
  explicit WorkerScheduler(Clock& clock)
      : clock_(clock), alive_(std::make_shared<int>(0)), sequence_("scheduler", clock) {}

  ~WorkerScheduler() override { alive_.reset(); }  // then the sequence joins its running task

  SteadyTime Now() const override { return clock_.Now(); }

  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    return sequence_.PostDelayed(d, alive_, std::move(fn));
  }

 private:
  Clock& clock_;
  std::shared_ptr<int> alive_;
  Sequence sequence_;
};

}  // namespace

std::shared_ptr<Scheduler> NewWorkerScheduler(Clock& clock) {
  return std::make_shared<WorkerScheduler>(clock);
}

std::shared_ptr<Scheduler> NewInlineScheduler(Clock& clock) {
  return std::make_shared<InlineScheduler>(clock);
}

}  // namespace korvalune::base
