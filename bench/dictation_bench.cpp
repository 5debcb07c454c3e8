// The dictation engine end to end against a word-coded recogniser on 127.0.0.1 with a fixed
// latency R, fed in real time and released by the same steps as the recording's finaliser.
// Counters:
//   overhead_ms      release to the final text in the field, minus the 300 ms tail hold and R
//   first_text_ms    first typed text after the first audio, minus max(1.5 s, 1 s + R) + R,
//                    split along the window whose reply brought it:
//     first_engine_send_ms  its audio complete -> the engine calls the recogniser client (wake,
//                      window copy, WAV)
//     first_http_send_ms    that call -> the request at the recogniser (libcurl connect and
//                      upload, the fake server's accept and multipart parse)
//     first_server_ms  the recogniser's own time beyond R (the sleep's slack)
//     first_http_back_ms    its reply sent -> the client call returns
//     first_engine_reply_ms the call returned -> the text in the field (merge, commit plan,
//                      pacer start, typing)
//   windows, window_bound  windows recognised while the key was held, against one per 0.5 s
//                    in the first 3 s and one per second after (the release and final
//                    windows and the calibration flights are in `requests`)
//   requests_per_s, pcm_kb_per_s  all recognition requests and their PCM per second of speech
//   release_to_final_ms  release to the final text in the field
// BM_DictationEnglishEdgeWords: the English script against a recogniser whose window edges vary
// by a word (every window after byte 0 mishears its first word), beside BM_DictationEnglish.
//   cpu_ms_per_s     process CPU time per second of audio (the fake recogniser and the HTTP
//                    client included: an upper bound of the engine's own)
// Realtime mode (BM_DictationRealtime, the realtime service answering each 200 ms of audio after
// R):
//   first_text_ms    first typed text minus the audio up to the first partial that holds a word
//                    (counted in 200 ms feed steps from the first audio) and R
//   first_partial_ms when the service sent that partial (after the first audio)
//   partial_to_text_ms  that partial sent -> its text in the field (the engine's share)
//   overhead_ms      release to the final text in the field, minus the 300 ms tail hold and R
//                    (the service's final)
#include <benchmark/benchmark.h>
#include <time.h>

#include "core/dictation/stream_session.h"
#include "dictation_fakes.h"
#include "release_driver.h"
#include "stt/batch_clients.h"
#include "stt/realtime_dictation.h"
#include "support/fake_realtime_recognizer.h"
#include "support/fake_recognizer.h"
#include "support/pcm_feeder.h"

namespace korvalune {
namespace {

using namespace std::chrono_literals;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The recogniser client with the times of each call (calls are serial while the key is held).
class TimedSTT final : public stt::STT {
 public:
  explicit TimedSTT(std::shared_ptr<stt::STT> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override {
    const base::SteadyTime called = std::chrono::steady_clock::now();
    base::Result<std::string> r = inner_->Transcribe(ctx, wav);
    base::MutexLock lock(mu_);
    calls_.emplace_back(called, std::chrono::steady_clock::now());
    return r;
  }
  std::vector<std::pair<base::SteadyTime, base::SteadyTime>> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  void Reset() {
    base::MutexLock lock(mu_);
    calls_.clear();
  }

 private:
  const std::shared_ptr<stt::STT> inner_;
  mutable base::Mutex mu_;
  std::vector<std::pair<base::SteadyTime, base::SteadyTime>> calls_ KORVALUNE_GUARDED_BY(mu_);
};

void RunDictation(benchmark::State& state, const test::WordCodedSpeech& speech,
                  bool edge_words = false) {
  const base::Duration r = std::chrono::milliseconds(state.range(0));
  test::FakeRecognizer recognizer(speech);
  recognizer.SetFaults([r, edge_words](const test::RecognitionRequest&) {
    test::RecognitionFault f;
    f.latency = r;
    f.edge_word = edge_words;
    return f;
  });
  auto stt = std::make_shared<TimedSTT>(
      std::make_shared<stt::OpenAICompatibleSTT>(recognizer.URL(), "k", "", ""));
  test::FakeTextDesktop desktop;
  test::TestDictationHost host(desktop, stt);
  const std::string& pcm = speech.pcm();
  const auto total = static_cast<std::int64_t>(pcm.size());
  const std::int64_t tail = 300 * 32;  // what arrives during the 300 ms tail hold
  const double audio_s = static_cast<double>(total) / 32000.0;

  for (auto _ : state) {
    desktop.Reset();
    auto sink =
        std::make_shared<test::ScriptedTextSink>(desktop, test::ScriptedTextSink::Kind::kKeyboard);
    auto session = std::make_shared<core::DictationStreamSession>(host, 1, sink, base::Error(),
                                                                  core::VoiceInputLatencyTrace());
    const double cpu0 = CpuSeconds();
    const base::SteadyTime start = std::chrono::steady_clock::now();
    test::PcmFeeder feeder(pcm, [&](std::string_view c) { session->AddPCM(c); });
    feeder.PlayUntil(total - tail);
    feeder.WaitFed(total - tail);
    const test::DictationRelease release =
        test::ReleaseDictation(*session, host, core::VoiceInputLatencyTrace(), [&] {
          feeder.PlayUntil(total);
          feeder.WaitFed(total);
        });
    const base::SteadyTime released = release.released_at;
    const core::DictationStreamResult& result = release.result;
    const base::SteadyTime final_at = release.returned_at;
    const double cpu = CpuSeconds() - cpu0;
    session.reset();

    base::SteadyTime first_typed{};
    for (const auto& e : desktop.Events()) {
      if (e.kind == "type") {
        first_typed = e.at;
        break;
      }
    }
    const auto requests = recognizer.Requests();
    std::int64_t bytes = 0;
    int windows = 0;  // recognised while the key was held
    for (const auto& q : requests) {
      bytes += q.pcm_bytes;
      windows += q.arrived < released ? 1 : 0;
    }
    const double bound = std::min(audio_s, 3.0) * 2 + std::max(audio_s - 3.0, 0.0);
    const double minimum = std::max(1500.0, 1000.0 + Ms(r)) + Ms(r);
    state.counters["overhead_ms"] = Ms(final_at - released) - 300.0 - Ms(r);
    state.counters["release_to_final_ms"] = Ms(final_at - released);
    state.counters["first_text_ms"] =
        first_typed == base::SteadyTime{} ? -1 : Ms(first_typed - start) - minimum;
    const test::RecognitionRequest* lead = nullptr;  // the reply that brought the first text
    for (const auto& q : requests) {
      if (q.replied != base::SteadyTime{} && q.replied <= first_typed) lead = &q;
    }
    const auto calls = stt->Calls();
    if (lead != nullptr && static_cast<std::size_t>(lead->index) < calls.size()) {
      const auto& [called, returned] = calls[static_cast<std::size_t>(lead->index)];
      const double audio_ms = static_cast<double>(lead->start + lead->pcm_bytes) / 32.0;
      state.counters["first_engine_send_ms"] = Ms(called - start) - audio_ms;
      state.counters["first_http_send_ms"] = Ms(lead->arrived - called);
      state.counters["first_server_ms"] = Ms(lead->replied - lead->arrived) - Ms(r);
      state.counters["first_http_back_ms"] = Ms(returned - lead->replied);
      state.counters["first_engine_reply_ms"] = Ms(first_typed - returned);
    }
    stt->Reset();
    state.counters["requests_per_s"] = static_cast<double>(requests.size()) / audio_s;
    state.counters["pcm_kb_per_s"] = static_cast<double>(bytes) / 1024.0 / audio_s;
    state.counters["windows"] = windows;
    state.counters["window_bound"] = bound;
    state.counters["requests"] = static_cast<double>(requests.size());
    state.counters["cpu_ms_per_s"] = cpu * 1000.0 / audio_s;
    state.counters["final_ok"] = result.final_text.empty() ? 0 : 1;
  }
}

void RunRealtime(benchmark::State& state, const test::WordCodedSpeech& speech) {
  const base::Duration r = std::chrono::milliseconds(state.range(0));
  test::FakeRecognizer recognizer(speech);  // the calibration flights
  recognizer.SetFaults(test::FakeRecognizer::Latency(r));
  test::RealtimeFaults faults;
  faults.latency = r;
  test::FakeRealtimeRecognizer service(speech, faults);
  auto stt = std::make_shared<stt::RealtimeDictationSTT>(
      std::make_shared<stt::OpenAICompatibleSTT>(recognizer.URL(), "k", "", ""),
      [url = service.URL()](const base::Context&) {
        return base::Result<stt::RealtimeCredentials>(stt::RealtimeCredentials{.stream_url = url});
      });
  test::FakeTextDesktop desktop;
  test::TestDictationHost host(desktop, stt);
  const std::string& pcm = speech.pcm();
  const auto total = static_cast<std::int64_t>(pcm.size());
  const std::int64_t tail = 300 * 32;
  const double audio_s = static_cast<double>(total) / 32000.0;
  // The first partial that holds a word: the audio up to it, in 200 ms steps.
  std::int64_t first_heard = core::kDictationStreamFeedBytes;
  while (first_heard < total &&
         speech.Hear(std::string_view(pcm).substr(0, static_cast<std::size_t>(first_heard)))
             .words.empty()) {
    first_heard += core::kDictationStreamFeedBytes;
  }

  for (auto _ : state) {
    desktop.Reset();
    auto sink =
        std::make_shared<test::ScriptedTextSink>(desktop, test::ScriptedTextSink::Kind::kKeyboard);
    auto session = std::make_shared<core::DictationStreamSession>(host, 1, sink, base::Error(),
                                                                  core::VoiceInputLatencyTrace());
    const double cpu0 = CpuSeconds();
    const base::SteadyTime start = std::chrono::steady_clock::now();
    test::PcmFeeder feeder(pcm, [&](std::string_view c) { session->AddPCM(c); });
    feeder.PlayUntil(total - tail);
    feeder.WaitFed(total - tail);
    const test::DictationRelease release =
        test::ReleaseDictation(*session, host, core::VoiceInputLatencyTrace(), [&] {
          feeder.PlayUntil(total);
          feeder.WaitFed(total);
        });
    const double cpu = CpuSeconds() - cpu0;
    const bool streamed = session->Realtime().StreamingMode();
    session.reset();

    base::SteadyTime first_typed{};
    for (const auto& e : desktop.Events()) {
      if (e.kind == "type") {
        first_typed = e.at;
        break;
      }
    }
    state.counters["first_text_ms"] =
        first_typed == base::SteadyTime{}
            ? -1
            : Ms(first_typed - start) - static_cast<double>(first_heard) / 32.0 - Ms(r);
    state.counters["overhead_ms"] = Ms(release.returned_at - release.released_at) - 300.0 - Ms(r);
    for (const test::RealtimeFrame& f : service.Frames()) {
      // The first partial that holds text, as the service sent it.
      if (!f.from_client && f.kind == "partial" &&
          f.text.find(R"("text":"")") == std::string::npos) {
        state.counters["first_partial_ms"] = Ms(f.at - start);
        if (first_typed != base::SteadyTime{})
          state.counters["partial_to_text_ms"] = Ms(first_typed - f.at);
        break;
      }
    }
    state.counters["streamed"] = streamed ? 1 : 0;
    state.counters["batch_requests"] = static_cast<double>(recognizer.Requests().size());
    state.counters["cpu_ms_per_s"] = cpu * 1000.0 / audio_s;
    state.counters["final_ok"] = release.result.final_text.empty() ? 0 : 1;
  }
}

void BM_DictationChinese(benchmark::State& state) { RunDictation(state, test::ChineseSpeech()); }
void BM_DictationEnglish(benchmark::State& state) { RunDictation(state, test::EnglishSpeech()); }
void BM_DictationRealtime(benchmark::State& state) { RunRealtime(state, test::ChineseSpeech()); }
// A recogniser whose window edges vary by a word: every window after byte 0 mishears the word
// its start cuts.
void BM_DictationEnglishEdgeWords(benchmark::State& state) {
  RunDictation(state, test::EnglishSpeech(), true);
}

BENCHMARK(BM_DictationChinese)
    ->Arg(150)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationEnglish)
    ->Arg(150)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationEnglishEdgeWords)
    ->Arg(150)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationRealtime)
    ->Arg(150)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvalune

BENCHMARK_MAIN();
