// Structured log-line formatting: the cost of one enabled record.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/clock.h"
#include "log/vlog.h"

namespace {

using namespace korvalune;

// The time and the error are made once before the loop, while the field list with its FmtArg
// wrappers is rebuilt on each pass, so the figure covers building the fields as well as formatting
// them.
void BM_FormatRecord(benchmark::State& state) {
  const auto now = base::RealClock().WallNow();
  const base::Error err("dial tcp 127.0.0.1:18021: connection refused");
  for (auto _ : state) {
    std::string line = log::FormatRecord(
        now, log::Level::kInfo, "语音结束，立即显示智能体处理中提示",
        {{"session", base::FmtArg("rec-42")},
         {"mode", base::FmtArg("dictation")},
         {"bytes", base::FmtArg(51200)},
         {"elapsed", base::FmtArg(std::chrono::milliseconds(1532))},
         {"text", base::FmtArg("hello world")},
         {"err", base::FmtArg(err)}});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatRecord);

// The level is set to info first, so the Debug call falls below it and the loop times a dropped
// record.
void BM_DisabledDebug(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);
  for (auto _ : state) {
    log::Debug("dropped", "key", "value", "n", 5);
  }
}
BENCHMARK(BM_DisabledDebug);

}  // namespace

BENCHMARK_MAIN();
