#include "agent/worker_group.h"

namespace korvalune::agent {

void WorkerGroup::Reap(std::vector<std::thread>& out) {
  for (std::uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerGroup::Start(std::function<void()> body) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    Reap(done);
    const std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                       body();
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                     }));
  }
  // A finished thread only has its last unlock left to do; never this thread itself, since a
  // thread marks itself finished only after its body returned.
  for (std::thread& t : done) t.join();
}

void WorkerGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
    }
    for (std::thread& t : all) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace korvalune::agent
