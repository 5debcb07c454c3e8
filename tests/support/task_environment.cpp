#include "support/task_environment.h"

#include "base/sequence.h"
#include "support/wait.h"

namespace korvalune::test {

TaskEnvironment::~TaskEnvironment() { RunUntilIdle(); }

bool TaskEnvironment::RunUntilIdle() {
  return base::WaitForIdleSequences(kWaitBound) ||
         internal::GaveUp("the sequences to run what is due");
}

bool TaskEnvironment::FastForwardBy(base::Duration d) {
  if (!RunUntilIdle()) return false;
  for (;;) {
    const std::optional<base::Duration> next = clock_.UntilNextTimer();
    if (!next || *next > d) break;
    clock_.Advance(*next);
    d -= *next;
    if (!RunUntilIdle()) return false;
  }
  clock_.Advance(d);
  return RunUntilIdle();
}

}  // namespace korvalune::test
