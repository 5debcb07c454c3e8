// Threads with one owner: each Start runs a body on a new thread; finished threads are joined
// on the next Start and every thread is joined when the group is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace korvalune::base {

class WorkerGroup {
 public:
  WorkerGroup();
  ~WorkerGroup() { JoinAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  void Start(std::function<void()> body);
  // Waits for every thread, those started meanwhile included. Called on one of the group's own
  // threads (its body destroys the owner), that thread is detached instead of joined.
  void JoinAll();

 private:
  // Shared with the threads, so a thread that outlives the group (detached above) still has
  // its bookkeeping to write to.
  struct Core {
    Mutex mu;
    std::uint64_t next_id KORVALUNE_GUARDED_BY(mu) = 0;
    std::map<std::uint64_t, std::thread> threads KORVALUNE_GUARDED_BY(mu);
    std::vector<std::uint64_t> finished KORVALUNE_GUARDED_BY(mu);

    void Reap(std::vector<std::thread>& out) KORVALUNE_REQUIRES(mu);
  };
  const std::shared_ptr<Core> core_;
};

}  // namespace korvalune::base
