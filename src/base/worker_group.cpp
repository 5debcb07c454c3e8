#include "base/worker_group.h"

#include "base/thread.h"

namespace korvalune::base {

WorkerGroup::WorkerGroup() : core_(std::make_shared<Core>()) {}

void WorkerGroup::Start(std::function<void()> body, std::string name) {
  MutexLock lock(core_->mu);
  const std::uint64_t id = core_->next_id++;
  core_->threads.emplace(id,
                         NamedThread(std::move(name), [core = core_, id, body = std::move(body)] {
                           body();
                           // Done: the thread lets go of itself, so no finished thread waits
                           // for a join. JoinAll may already hold it (then it is joined there).
                           MutexLock lock(core->mu);
                           auto it = core->threads.find(id);
                           if (it == core->threads.end()) return;
                           it->second.detach();
                           core->threads.erase(it);
                         }));
}

void WorkerGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      MutexLock lock(core_->mu);
      if (core_->threads.empty()) return;
      for (auto& [id, t] : core_->threads) all.push_back(std::move(t));
      core_->threads.clear();
    }
    for (std::thread& t : all) JoinOrDetach(t);
  }
}

}  // namespace korvalune::base
