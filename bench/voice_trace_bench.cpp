// The cost the dictation path pays for its latency trace and quality event: one window's
// records, one whole dictation's trace with its completion, and one ledger event.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "core/trace/quality_ledger.h"
#include "core/trace/voice_trace.h"
#include "log/plain.h"
#include "log/vlog.h"

namespace {

using namespace korvalune;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Log lines are formatted and then dropped, as a log file would take them without the disk.
class NullOutput final : public log::Output {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

core::TraceTime At(std::chrono::milliseconds ms) {
  return {base::SteadyTime{} + 1h + ms,
          base::WallTime{} + std::chrono::seconds(1'750'000'000) + ms};
}

// A running ledger in a temporary home for the life of a benchmark.
struct TempLedger {
  fs::path home;
  core::QualityLedger ledger;
  TempLedger() : home(MakeHome()), ledger(Options(home)) { ledger.Start("bench"); }
  ~TempLedger() {
    ledger.Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static fs::path MakeHome() {
    std::string tmpl = (fs::temp_directory_path() / "ledger-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
  }
  static core::QualityLedger::Options Options(const fs::path& home) {
    core::QualityLedger::Options o;
    o.home = [home] { return std::optional<fs::path>(home); };
    return o;
  }
};

core::QualityEventInput DictationEvent() {
  core::QualityEventInput in;
  in.event_type = "voice_input_completed";
  in.subject = "42";
  in.dimensions = {{"voiceSource", "command_ble"}, {"inputOutcome", "applied"}};
  for (const char* k : {"chunkSttMs", "chunkInputMs", "fallbackSttMs", "calibrationMs", "cleanupMs",
                        "finalCommitMs", "tailDrainMs", "activationLatencyMs", "firstTextLatencyMs",
                        "finalizeLatencyMs", "sessionDurationMs", "recordingDurationMs",
                        "pcmDurationMs", "audioRms"}) {
    in.metrics[k] = 812.25;
  }
  for (const char* k : {"chunkCount", "chunkFailures", "inputFailures", "calibrationFailures",
                        "streamChars", "calibrationChars", "finalChars", "chunkSuccesses",
                        "fullAudioBytes", "audioPeak", "audioSilencePermille"}) {
    in.metrics[k] = std::int64_t{12};
  }
  in.metrics["calibrationReused"] = true;
  in.outcome = "success";
  in.occurred_at = base::RealClock().WallNow();
  return in;
}

// The records one recognition window makes (DEBUG lines below the log level).
void BM_TraceWindowRecords(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);
  core::VoiceInputLatencyTrace trace =
      core::VoiceInputLatencyTrace::New(1, At(0ms), At(300ms), At(310ms));
  std::int64_t chunk = 0;
  for (auto _ : state) {
    ++chunk;
    trace.MarkFirstChunkReady(At(1000ms));
    trace.RecordChunkSTT(chunk, At(1000ms), At(1250ms), true);
    trace.RecordTextInput(chunk, At(1250ms), At(1290ms), true, true);
  }
}
BENCHMARK(BM_TraceWindowRecords);

// One whole dictation: creation, marks, 12 windows, the release path, completion with its
// summary line and its quality event into a running ledger.
void BM_FullDictationTrace(benchmark::State& state) {
  auto saved = log::CurrentOutput();
  log::SetOutput(std::make_shared<NullOutput>());
  log::SetLevel(log::Level::kInfo);
  TempLedger ledger;
  auto emit = core::EmitQualityEventHook().Replace(
      [&](const core::QualityEventInput& in) { ledger.ledger.Emit(in); });
  const std::string pcm(96000, '\x10');
  const core::DictationAudioQualityStats stats = core::ComputePCMQualityStats(pcm);
  core::VoiceInputTraceResult result;
  result.inserted_text = "今天下午三点开会讨论新版本的发布计划";
  result.calibration_text = "今天下午三点开会，讨论新版本的发布计划。";
  result.final_text = result.calibration_text;
  result.input_outcome = "applied";
  result.full_audio_bytes = 96000;
  std::uint64_t session = 0;
  for (auto _ : state) {
    auto trace = core::VoiceInputLatencyTrace::New(++session, At(0ms), At(300ms), At(310ms));
    trace.MarkRecordingReady(At(350ms), "pcm");
    trace.MarkFirstAudio(At(400ms));
    trace.MarkCardRequested(At(420ms));
    for (int w = 1; w <= 12; ++w) {
      trace.MarkFirstChunkReady(At(w * 500ms));
      trace.RecordChunkSTT(w, At(w * 500ms), At(w * 500ms + 200ms), true);
      trace.RecordTextInput(w, At(w * 500ms + 200ms), At(w * 500ms + 240ms), true, true);
    }
    trace.MarkReleased(At(6500ms));
    trace.RecordTailDrain(At(6500ms), At(6800ms));
    trace.RecordCalibration(At(6800ms), At(7200ms), false, true);
    trace.RecordCleanup(At(7200ms), At(7210ms));
    trace.RecordFinalCommit(At(7210ms), At(7250ms), true);
    trace.RecordAudioStats(stats);
    trace.Complete(At(7300ms), "success", result);
  }
  log::SetOutput(saved);
}
BENCHMARK(BM_FullDictationTrace);

// One quality event: record, validation, keyed hash, id and the non-waiting enqueue.
void BM_LedgerEmit(benchmark::State& state) {
  auto saved = log::CurrentOutput();
  log::SetOutput(std::make_shared<NullOutput>());
  TempLedger ledger;
  const core::QualityEventInput in = DictationEvent();
  for (auto _ : state) ledger.ledger.Emit(in);
  log::SetOutput(saved);
}
BENCHMARK(BM_LedgerEmit);

// The writer's side of one event: the JSON line.
void BM_EncodeEventLine(benchmark::State& state) {
  core::QualityEvent e;
  e.event_id = core::NewRandomUUID();
  e.occurred_at = "2026-01-02T11:00:01.5+08:00";
  e.local_day = "2026-01-02";
  e.runtime = "korvalune";
  e.process_session_id = core::NewRandomUUID();
  e.platform = "linux";
  e.arch = "x86_64";
  e.app_version = "1.4.0";
  e.event_type = "voice_input_completed";
  e.subject_key = std::string(32, 'a');
  const core::QualityEventInput in = DictationEvent();
  e.dimensions = in.dimensions;
  e.metrics = in.metrics;
  e.outcome = "success";
  for (auto _ : state) benchmark::DoNotOptimize(core::EncodeQualityEventLine(e));
}
BENCHMARK(BM_EncodeEventLine);

}  // namespace

BENCHMARK_MAIN();
