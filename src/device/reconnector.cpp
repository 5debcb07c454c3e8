/*
 * Hands the attempt to a repeating task that reads its result as the next delay: a pause repeats
 * it, nullopt ends it.
 */
#include "device/reconnector.h"

#include <optional>
#include <utility>

namespace korvalune::device {

Reconnector::Reconnector(std::string name, base::Clock& clock, base::Duration pause)
    : name_(std::move(name)), pause_(pause), pool_(name_), sequence_(name_, clock) {}

void Reconnector::Start(Attempt attempt) {
  base::MutexLock lock(mu_);
  task_.Start(
      sequence_, pool_, base::Duration::zero(),
      [attempt = std::move(attempt), pause = pause_]() -> std::optional<base::Duration> {
        if (!attempt()) return std::nullopt;
        return pause;
      },
      name_);
}

void Reconnector::Stop() {
  base::MutexLock lock(mu_);
  task_.Stop();
}

}  // namespace korvalune::device
