// Plays PCM into a sink in 20 ms chunks (640 bytes) at the pace of the audio on a clock,
// standing in for the device's chunk worker. The test raises the limit of what may be played
// (the key still held, then the tail after release) and waits for bytes to be fed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace korvalune::test {

class PcmFeeder {
 public:
  using Sink = std::function<void(std::string_view chunk)>;

  PcmFeeder(std::string pcm, Sink sink, base::Clock* clock = &base::RealClock(),
            std::size_t chunk_bytes = 640);
  ~PcmFeeder();  // stops and joins
  PcmFeeder(const PcmFeeder&) = delete;
  PcmFeeder& operator=(const PcmFeeder&) = delete;

  // Lets the feeder play up to `bytes` (at most the whole PCM); starts it on first use.
  void PlayUntil(std::int64_t bytes);
  // Waits (10 s hang guard) until `bytes` were fed; false when they were not.
  bool WaitFed(std::int64_t bytes) const;
  std::int64_t fed() const;
  void Stop();

 private:
  void Run();

  const std::string pcm_;
  const Sink sink_;
  base::Clock* const clock_;
  const std::size_t chunk_bytes_;
  const std::pair<base::Context, base::CancelFunc> ctx_;  // cut short by Stop
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::int64_t limit_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::int64_t fed_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool stopped_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace korvalune::test
