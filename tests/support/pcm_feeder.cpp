/*
 * A background thread hands slices of a fixed buffer to a callback, none before its due time on
 * the clock. PlayUntil raises limit_, which lets the thread advance; the thread publishes fed_,
 * which WaitFed waits on. One mutex and one condition variable serve both directions, and Stop
 * ends playing for good.
 */
#include "support/pcm_feeder.h"

#include <algorithm>

#include "support/wait.h"

namespace korvalune::test {

PcmFeeder::PcmFeeder(std::string pcm, Sink sink, base::Clock* clock, std::size_t chunk_bytes)
    : pcm_(std::move(pcm)),
      sink_(std::move(sink)),
      clock_(clock),
      chunk_bytes_(chunk_bytes),
      ctx_(base::WithCancel(base::Context::Background())) {}

PcmFeeder::~PcmFeeder() { Stop(); }

void PcmFeeder::PlayUntil(std::int64_t bytes) {
  bool start = false;
  {
    base::MutexLock lock(mu_);
    // The limit never falls or passes the PCM's end: with 1000 bytes and a limit of 640, a call
    // with 2000 gives 1000.
    limit_ =
        std::min<std::int64_t>(std::max(limit_, bytes), static_cast<std::int64_t>(pcm_.size()));
    start = !thread_.joinable() && !stopped_;
    if (start) thread_ = std::thread([this] { Run(); });
  }
  cv_.NotifyAll();
}

bool PcmFeeder::WaitFed(std::int64_t bytes) const {
  base::MutexLock lock(mu_);
  return WaitFor(
      cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return fed_ >= bytes; }, "PCM fed");
}

std::int64_t PcmFeeder::fed() const {
  base::MutexLock lock(mu_);
  return fed_;
}

void PcmFeeder::Stop() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.NotifyAll();
  // The flag ends a wait on cv_, the cancel a sleep on the clock; the join needs both.
  ctx_.second();
  if (thread_.joinable()) thread_.join();
}

void PcmFeeder::Run() {
  // At 32000 bytes a second, 640 bytes take 640 * 1000000 / 32000 = 20000 microseconds.
  const auto chunk_time =
      std::chrono::microseconds(static_cast<std::int64_t>(chunk_bytes_) * 1'000'000 / 32000);
  const base::SteadyTime begin = clock_->Now();
  std::int64_t pos = 0;
  std::int64_t n = 0;
  while (true) {
    std::int64_t limit = 0;
    {
      base::MutexLock lock(mu_);
      cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return stopped_ || limit_ > pos; });
      if (stopped_) return;
      limit = limit_;
    }
    // Each chunk at its own time since the start: sleeping late does not drift.
    const base::Duration wait = (begin + (n + 1) * chunk_time) - clock_->Now();
    if (wait > base::Duration{0} && !clock_->Sleep(wait, ctx_.first)) return;
    const auto len = std::min<std::int64_t>(static_cast<std::int64_t>(chunk_bytes_), limit - pos);
    // Called without mu_, so the sink may itself call fed() or PlayUntil; fed_ rises only after it
    // returns.
    sink_(std::string_view(pcm_).substr(static_cast<std::size_t>(pos),
                                        static_cast<std::size_t>(len)));
    pos += len;
    ++n;
    {
      base::MutexLock lock(mu_);
      fed_ = pos;
    }
    cv_.NotifyAll();
  }
}

}  // namespace korvalune::test
