// How much the heap grows while a repeating body runs: what a resident process appends on
// every tick and never trims. The figure is the bytes malloc reports in use (glibc's mallinfo2:
// the blocks of every arena plus the large blocks mapped on their own), taken after a warm-up
// and again after the run; memory the allocator keeps free for reuse does not count.
//
//   const test::HeapGrowth g = test::MeasureHeapGrowth([&](int i) { Tick(i); });
//   test::ExpectBoundedHeapGrowth(g, "the tick");
//
// Under a sanitizer, whose allocator is not malloc's (mallinfo2 does not see it), the figure
// says nothing: the body still runs, fewer times, and the growth is not checked.
//
// Threads: the test's thread; bodies may hand work to other threads and wait for it.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "log/plain.h"
#include "support/process_usage.h"

namespace korvalune::test {

// Under a sanitizer malloc's figures say nothing (as resident memory does not).
inline constexpr bool kHeapFigureMeaningful = kRssMeaningful;

// The run: 10^5 ticks (about a week of the 5 s timers, a day of 1 s ones), fewer where the
// figure is not checked.
inline constexpr int kGrowthIterations = kHeapFigureMeaningful ? 100'000 : 2'000;
inline constexpr int kGrowthWarmup = kHeapFigureMeaningful ? 2'000 : 200;
// What a run may add: caches that fill once, a thread's allocator cache, noise.
inline constexpr std::int64_t kGrowthLimit = 1 << 20;

inline std::int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks) + static_cast<std::int64_t>(m.hblkhd);
}

struct HeapGrowth {
  std::int64_t bytes = 0;
  int iterations = 0;
  double seconds = 0;  // the run's wall time, for the report
};

// Runs body(i) for the warm-up, takes the figure, runs it kGrowthIterations more times (i
// counting on) and returns the growth.
inline HeapGrowth MeasureHeapGrowth(const std::function<void(int)>& body,
                                    int iterations = kGrowthIterations,
                                    int warmup = kGrowthWarmup) {
  int i = 0;
  for (; i < warmup; ++i) body(i);
  const std::int64_t before = HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  for (; i < warmup + iterations; ++i) body(i);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {HeapInUse() - before, iterations, took.count()};
}

// Fails the test when the growth is over kGrowthLimit (not under a sanitizer); prints the
// figure either way.
inline void ExpectBoundedHeapGrowth(const HeapGrowth& g, std::string_view what) {
  std::printf("heap growth of %.*s: %lld bytes over %d iterations (%.1f s)%s\n",
              static_cast<int>(what.size()), what.data(), static_cast<long long>(g.bytes),
              g.iterations, g.seconds,
              kHeapFigureMeaningful ? "" : " (not checked under a sanitizer)");
  if (!kHeapFigureMeaningful) return;
  EXPECT_LE(g.bytes, kGrowthLimit) << what << " grew the heap by " << g.bytes << " bytes over "
                                   << g.iterations << " iterations";
}

// While it lives, the plain logger's lines go nowhere: a run of 10^5 ticks that logs on a
// change would otherwise fill the test's output (or a capture's memory, which is the test's,
// not the program's).
class DiscardLog {
 public:
  DiscardLog() : previous_(log::CurrentOutput()) { log::SetOutput(std::make_shared<Nowhere>()); }
  ~DiscardLog() { log::SetOutput(previous_); }
  DiscardLog(const DiscardLog&) = delete;
  DiscardLog& operator=(const DiscardLog&) = delete;

 private:
  class Nowhere final : public log::Output {
   public:
    void Write(std::string_view) override {}
  };
  std::shared_ptr<log::Output> previous_;
};

}  // namespace korvalune::test
