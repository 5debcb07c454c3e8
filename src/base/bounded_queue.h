// A bounded first-in first-out queue: producers put without blocking (a full queue refuses),
// consumers wait for the next item or for the queue to close.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace korvalune::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the item is then dropped.
  bool TryPush(T item) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.NotifyOne();
    return true;
  }

  // The next item; empty once the queue is closed and drained.
  std::optional<T> Pop() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Wakes every waiting consumer; later pushes are refused, queued items can still be taken.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  void Clear() {
    MutexLock lock(mu_);
    items_.clear();
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ KORVALUNE_GUARDED_BY(mu_);
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace korvalune::base
