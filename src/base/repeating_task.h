// A repeating task on a sequence: fn runs as a task of the sequence once every interval on the
// sequence's clock, until the owner stops it (Stop, Start again, or the destructor) or the
// owner's token is gone.
//
//   base::RepeatingTask poll_;
//   poll_.Start(sequence_, 1s, weak_from_this(), [this] { Poll(); });
//
// The next run is armed when a run ends, so a run that takes long moves the later ones with it
// (never two runs queued at once). The token is checked as each run starts, as for
// Sequence::Post(token, fn): once it is gone, that run is skipped and none follows.
//
// A run that throws goes to UncaughtTaskHook like any task of the sequence, and the task goes
// on: the next run is armed all the same (one bad run does not end a periodic check for good).
//
// Which thread calls what: Start, Stop and the destructor from any thread, a run of this task
// included (a run may stop its own task); not two of them at once on one RepeatingTask. Stop
// never waits for a run that has started. The sequence may go first: its runs end with it. An
// owner declares the task after the sequence it runs on, so the task stops before the sequence
// goes (a run that destroys the owner then leaves the sequence alone).
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/sequence.h"

namespace korvalune::base {

class RepeatingTask {
 public:
  RepeatingTask() = default;
  ~RepeatingTask() { Stop(); }
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // Stops what an earlier Start began, then runs fn every interval (the first run one interval
  // from now). interval must be above zero.
  void Start(Sequence& sequence, Duration interval, std::function<void()> fn);
  void Start(Sequence& sequence, Duration interval, std::weak_ptr<const void> token,
             std::function<void()> fn);
  // No run starts after Stop returns; a run that has started ends as it would.
  void Stop();
  // True from Start until Stop, or until the token was found gone.
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvalune::base
