// The reconnection loop of a mouse device: an attempt at once, then, while an attempt asks for
// another, the next one a pause after it. Attempts run on a pool thread named after the loop
// (they block on the link), their pauses are delayed tasks of the loop's own sequence on the
// device's clock, so a pause costs no thread.
//
//   device::Reconnector reconnect_{"ble-reconnect", clock, 2s};
//   reconnect_.Start([weak] { auto self = weak.lock(); return self && self->Attempt(); });
//
// Which thread calls what: Start and Stop from any thread, an attempt of this loop included
// (Stop then lets that attempt end by itself). The owner stops the loop before it goes (the
// destructor does); an attempt that holds the owner's last reference may let it go.
#pragma once

#include <functional>
#include <string>

#include "base/blocking_pool.h"
#include "base/blocking_repeating_task.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/sequence.h"

namespace korvalune::device {

class Reconnector {
 public:
  // One attempt; true when the loop should pause and try again.
  using Attempt = std::function<bool()>;

  Reconnector(std::string name, base::Clock& clock, base::Duration pause);
  // Stop.
  ~Reconnector() { Stop(); }
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Ends a loop that still runs (waiting for its attempt under way), then starts a new one
  // with an attempt at once. The owner starts a loop only once the previous one has ended.
  void Start(Attempt attempt);
  // No attempt starts after it returns; waits for one under way (unless called from it).
  void Stop();

 private:
  const std::string name_;
  const base::Duration pause_;
  base::BlockingPool pool_;
  base::Sequence sequence_;
  base::Mutex mu_;  // one Start or Stop at a time
  base::BlockingRepeatingTask task_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::device
