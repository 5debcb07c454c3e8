// Threads with one owner: each Start runs a body on a new thread; finished threads are joined
// on the next Start and every thread is joined when the group is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalune::agent {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  ~WorkerGroup() { JoinAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  void Start(std::function<void()> body);
  // Waits for every thread, those started meanwhile included.
  void JoinAll();

 private:
  void Reap(std::vector<std::thread>& out);

  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace korvalune::agent
