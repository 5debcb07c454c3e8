// Dictation through the whole program: the embedded start's composition as shipped, over the
// simulated Bluetooth mouse (its voice key held while it streams the word-coded script in real
// time, let go 300 ms before the script ends), the simulated desktop, and the word-coded
// recognisers on 127.0.0.1 with a fixed latency R. Each iteration is one dictation into the same
// application's field; the times come from this benchmark's own press and release instants, the
// instant the mouse began streaming, and the time stamps of the desktop's event log (the posts into
// the field).
//
// Counters, each as the min and the median over the iterations (_min, _median):
//   start_ms       press -> the mouse begins streaming, minus the long-press threshold (500 ms by
//                  default): the key report over the link, the key machine's timer, the
//                  recording's start in the App and the recording command to the mouse
//   first_text_ms  press -> the first text typed into the field, minus the long-press threshold
//                  and the engine's own waits from the first audio: in window mode
//                  max(1.5 s, 1 s + R) + R, in realtime mode the audio up to the first partial
//                  that holds a word (in 200 ms feed steps) + R. It includes start_ms.
//   final_ms       release -> the last post into the field (the final text stands), minus the
//                  300 ms tail hold and R
//   first_partial_ms (realtime) the mouse began streaming -> the service sent the first partial
//                  holding a word, minus the audio up to it and R (the feed's and the service's
//                  share of first_text_ms)
//   partial_to_text_ms (realtime) that partial sent -> its text in the field
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/dictation/stream_timing.h"
#include "e2e/e2e_world.h"
#include "support/wait.h"

namespace korvalune {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kEditor = 7101;
constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kSummary = "语音输入会话汇总";
// The key is let go 300 ms before the script ends, as in the engine's benchmark: the last
// words arrive during the tail hold, so the final pass has speech to recognise.
constexpr std::int64_t kTailBytes = 300 * 32;

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::size_t CountLines(const test::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

// The audio up to the first 200 ms feed step whose partial holds a word, in milliseconds.
double FirstHeardMs(const test::WordCodedSpeech& speech) {
  const std::string& pcm = speech.pcm();
  const auto total = static_cast<std::int64_t>(pcm.size());
  std::int64_t heard = core::kDictationStreamFeedBytes;
  while (
      heard < total &&
      speech.Hear(std::string_view(pcm).substr(0, static_cast<std::size_t>(heard))).words.empty()) {
    heard += core::kDictationStreamFeedBytes;
  }
  return static_cast<double>(heard) / 32.0;
}

void Report(benchmark::State& state, const std::map<std::string, std::vector<double>>& runs) {
  for (auto [name, values] : runs) {
    if (values.empty()) continue;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_median"] =
        n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
}

void RunApp(benchmark::State& state, bool realtime) {
  const base::Duration r = std::chrono::milliseconds(state.range(0));
  test::WorldOptions o;
  o.cards = false;  // the embedded start, as the companion runs it
  o.realtime = realtime;
  test::E2EWorld world(std::move(o));
  world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);
  if (!world.Start()) {
    state.SkipWithError("the program did not start");
    return;
  }
  world.Recogniser().SetFaults(test::FakeRecognizer::Latency(r));
  if (realtime) {
    test::RealtimeFaults faults;
    faults.latency = r;
    world.Realtime()->SetFaults(faults);
  }
  const double threshold =
      static_cast<double>(world.App().GetConfig().button.b_key_longpress_threshold_ms);
  const test::WordCodedSpeech& speech = world.Speech();
  const auto total = static_cast<std::int64_t>(speech.pcm().size());
  const std::string want = std::string(kPrompt) + speech.Text() + "。";
  // What the engine itself waits for from the first audio before its first text can stand.
  const double engine_wait =
      realtime ? FirstHeardMs(speech) + Ms(r) : std::max(1500.0, 1000.0 + Ms(r)) + Ms(r);
  const std::int32_t own = world.Desktop()->OwnPid();

  std::map<std::string, std::vector<double>> runs;
  for (auto _ : state) {
    world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);
    const std::size_t summaries = CountLines(world.Logs(), kSummary);

    const base::SteadyTime pressed = std::chrono::steady_clock::now();
    world.Press(device::Button::kVoice);
    const bool recording =
        test::WaitUntil([&] { return world.App().Recording().Recording(); }, "the recording") &&
        world.WaitStreamed(total - kTailBytes);
    const base::SteadyTime released = std::chrono::steady_clock::now();
    world.Release(device::Button::kVoice);
    // The session ends with its summary line; the final text stands in the field by then.
    const bool ended = recording && test::WaitUntil(
                                        [&] {
                                          return CountLines(world.Logs(), kSummary) > summaries &&
                                                 world.Desktop()->FieldText(kEditor) == want;
                                        },
                                        "the final text and the session summary");
    const std::string summary = world.LastLogLine(kSummary);
    if (!ended || summary.find("status=success") == std::string::npos) {
      state.SkipWithError(
          ("the dictation failed: " + world.Desktop()->FieldText(kEditor) + " / " + summary)
              .c_str());
      break;
    }

    base::SteadyTime first_typed{};
    base::SteadyTime last_post{};
    for (const platform::DesktopEvent& e : world.Desktop()->Log()) {
      if (e.pid != kEditor || e.poster_pid != own || e.at < pressed) continue;
      if (first_typed == base::SteadyTime{} && e.kind == platform::DesktopEventKind::kUnicode)
        first_typed = e.at;
      if (e.kind == platform::DesktopEventKind::kUnicode ||
          e.kind == platform::DesktopEventKind::kKey)
        last_post = e.at;
    }
    runs["start_ms"].push_back(Ms(world.VoiceStartedAt() - pressed) - threshold);
    runs["first_text_ms"].push_back(Ms(first_typed - pressed) - threshold - engine_wait);
    runs["final_ms"].push_back(Ms(last_post - released) - 300.0 - Ms(r));
    if (realtime) {
      for (const test::RealtimeFrame& f : world.Realtime()->Frames()) {
        if (f.at < pressed || f.from_client || f.kind != "partial" ||
            f.text.find(R"("text":"")") != std::string::npos) {
          continue;
        }
        runs["first_partial_ms"].push_back(Ms(f.at - world.VoiceStartedAt()) - engine_wait);
        runs["partial_to_text_ms"].push_back(Ms(first_typed - f.at));
        break;
      }
    }
  }
  Report(state, runs);
  if (world.QuitThroughAPI() != 0) state.SkipWithError("the runtime did not quit cleanly");
}

void BM_AppDictationWindows(benchmark::State& state) { RunApp(state, false); }
void BM_AppDictationRealtime(benchmark::State& state) { RunApp(state, true); }

BENCHMARK(BM_AppDictationWindows)
    ->Arg(150)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppDictationRealtime)
    ->Arg(150)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvalune

BENCHMARK_MAIN();
