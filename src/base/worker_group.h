// Threads with one owner: each Start runs a body on a new thread; a thread whose body returned
// lets go of itself, and every running thread is joined when the group is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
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

  // The thread is named name (see SetThreadName).
  void Start(std::function<void()> body, std::string name = "worker");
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
  };
  const std::shared_ptr<Core> core_;
};

}  // namespace korvalune::base
