// A serial task queue on a thread of its own, in the manner of a serial dispatch queue: tasks
// run one at a time in the order posted, and a synchronous call made from a task of the same
// queue runs inline instead of waiting for itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvalune::base {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the tasks already posted, then joins the thread (detaches it when destroyed from a
  // task of this queue, which then ends after that task).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& Label() const { return label_; }
  // Queues fn; tasks posted after the destructor began are dropped.
  void Post(std::function<void()> fn);
  // Runs fn on the queue and waits for it; inline when already on this queue.
  void Sync(const std::function<void()>& fn);
  // True on the queue's own thread, inside one of its tasks.
  bool IsCurrent() const;

 private:
  struct Core;
  std::string label_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace korvalune::base
