#include "base/worker_group.h"

#include "base/thread.h"

namespace korvalune::base {

WorkerGroup::WorkerGroup() : core_(std::make_shared<Core>()) {}

void WorkerGroup::Core::Reap(std::vector<std::thread>& out) {
  for (std::uint64_t id : finished) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    out.push_back(std::move(it->second));
    threads.erase(it);
  }
  finished.clear();
}

void WorkerGroup::Start(std::function<void()> body) {
  std::vector<std::thread> done;
  {
    MutexLock lock(core_->mu);
    core_->Reap(done);
    const std::uint64_t id = core_->next_id++;
    core_->threads.emplace(id, std::thread([core = core_, id, body = std::move(body)] {
                             body();
                             MutexLock lock(core->mu);
                             core->finished.push_back(id);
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
      MutexLock lock(core_->mu);
      if (core_->threads.empty()) return;
      for (auto& [id, t] : core_->threads) all.push_back(std::move(t));
      core_->threads.clear();
      core_->finished.clear();
    }
    for (std::thread& t : all) JoinOrDetach(t);
  }
}

}  // namespace korvalune::base
