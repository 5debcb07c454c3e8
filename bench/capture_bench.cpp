// The press's capture of its typing target on a real X11 desktop: the top-level window in front
// and, through the accessibility bus, its focused object, as a key press takes them. One private
// X11 session (Xvfb, openbox, a session bus and an accessibility bus) for the whole run, with
// three applications in it, each brought to the front as a pager does before its capture:
//   small_entry   a GTK window holding one entry (two_windows.h)
//   crowded_entry a GTK window with 10,000 labels before its entry (two_windows.h, --crowd)
//   firefox_page  Firefox with a fresh profile and a page of 10,000 paragraphs before a textarea
//                 that has the focus (real_app.h)
// and the program itself (the embedded start's composition, end-to-end suite's world) typing
// into that desktop, its accessibility client following the focus events from before the
// applications started.
//
// BM_PressCapture/<target>: the dictation channel's capture as the press makes it
// (NewPlatformDictationTextSession over the program's own desktop, after the program started:
// the press target, then the owned range's own capture, which an application outside the
// program's workspace ends before any text is read, leaving the channel that types at the press
// target), each iteration right after the target came to the front. A target other than the small
// entry alternates with a capture of the small entry in the same iteration, the reference.
// Counters, median over the iterations (_min: the least):
//   ms              the channel's capture (the iteration's time)
//   small_ms        the small entry's capture, alternating with this target's
//   minus_small_ms  ms - small_ms (the goal: within 50 ms)
//   x_small         ms / small_ms
//   target_ms       CaptureTypingTarget alone: the window in front and its focused object
//   front_ms        the desktop's Frontmost (the X server and /proc)
//   object_ms       the desktop's FocusedElement (the accessibility bus)
//   named           1 when the channel's target is the target's window with its focused object
//                   (the same object a look of its own finds)
//
// BM_PressToRecordingReady/<target>: whole dictations through the program, the mouse's voice key
// held over a short script with the target in front; from each session's summary line:
//   ready_ms        longPressToRecordingReadyMs: the long press to the microphone started
//   capture_ms      targetCaptureMs: the capture that follows it
//   minus_small_ms  capture_ms - the small entry's, from its row of the same run
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text/text_session.h"
#include "core/text/typing.h"
#include "e2e/e2e_world.h"
#include "platform/x11/real_app.h"
#include "platform/x11/x11_desktop.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"
#include "support/x11_session.h"

// Last: it brings Xlib, whose macros clash with names above.
#include "platform/x11/two_windows.h"

namespace korvalune {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kSummary = "语音输入会话汇总";
// A press comes after the user has seen the window in front: the capture starts this long after
// the window answered, the time its application takes to tell the bus what has the focus.
constexpr auto kSettle = 50ms;

enum class Target { kSmall, kCrowd, kFirefox };

double MsSince(Steady::time_point from) {
  return std::chrono::duration<double, std::milli>(Steady::now() - from).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Report(benchmark::State& state, const std::map<std::string, std::vector<double>>& runs) {
  for (const auto& [name, values] : runs) {
    if (values.empty()) continue;
    state.counters[name] = Median(values);
    if (name == "ms" || name == "capture_ms") {
      state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
      state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
    }
  }
}

// A short script: the dictations are there for their press, not their text.
test::WordCodedSpeech ShortSpeech() {
  test::WordCodedSpeech s(test::WordCodedSpeech::Language::kChinese);
  s.Pause(100ms);
  for (const char* w : {"今天", "天气", "不错"}) s.Word(w, 250ms);
  s.Pause(300ms);
  return s;
}

// The session, its applications and the program, built by the first benchmark that runs and
// shared by all (main takes it down).
class Stage {
 public:
  Stage() { Build(); }
  ~Stage() {
    if (world_ && world_->Running() && world_->QuitThroughAPI() != 0) {
      std::fprintf(stderr, "capture_bench: the runtime did not quit cleanly\n");
    }
    firefox_.reset();
    crowd_.reset();
    small_.reset();
    world_.reset();
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::string& Error() const { return error_; }
  test::E2EWorld& World() { return *world_; }
  platform::X11Desktop& Desktop() { return *world_->X11Desktop(); }

  // Brings the target's window to the front with the keyboard, then lets kSettle pass.
  bool Front(Target t) {
    bool ok = false;
    switch (t) {
      case Target::kSmall:
        ok = small_->Activate("A");
        break;
      case Target::kCrowd:
        ok = crowd_->Activate("A");
        break;
      case Target::kFirefox:
        ok = firefox_->ActivateA();
        break;
    }
    std::this_thread::sleep_for(kSettle);
    return ok;
  }
  std::int32_t Pid(Target t) const {
    switch (t) {
      case Target::kSmall:
        return small_->Pid();
      case Target::kCrowd:
        return crowd_->Pid();
      case Target::kFirefox:
        break;
    }
    return firefox_->Pid();
  }
  // The target's field back to empty (GTK) or its first text (Firefox), its window in front.
  bool ResetField(Target t) {
    switch (t) {
      case Target::kSmall:
        return small_->Set("A", "");
      case Target::kCrowd:
        return crowd_->Set("A", "");
      case Target::kFirefox:
        break;
    }
    return firefox_->Reset();
  }

  // The small entry's whole-program capture, for the other rows.
  std::optional<double> small_capture_ms;

 private:
  void Build() {
    test::WorldOptions o;
    o.cards = false;  // the embedded start, as the companion runs it
    o.x11_desktop = true;
    o.speech = ShortSpeech();
    world_ = std::make_unique<test::E2EWorld>(std::move(o));
    if (world_->X11() == nullptr || !world_->X11()->Ready() || world_->X11Desktop() == nullptr) {
      error_ = "no X11 session: " + (world_->X11() ? world_->X11()->Error() : std::string());
      return;
    }
    test::X11Session& session = *world_->X11();
    platform::X11Desktop& desktop = *world_->X11Desktop();
    // The accessibility client follows the focus events from here on, before the applications
    // start, as the resident program's does.
    if (!test::WaitUntilWithin(
            test::kProgramStartBound, [&] { return desktop.HasAccessibilityBus(); },
            "the accessibility bus")) {
      error_ = "the accessibility bus did not answer";
      return;
    }
    small_ = std::make_unique<test::TwoWindows>(session, desktop, test::TwoWindows::Options{});
    test::TwoWindows::Options crowded;
    crowded.crowd = 10000;
    crowd_ = std::make_unique<test::TwoWindows>(session, desktop, crowded);
    if (::testing::Test::HasFatalFailure() || small_->Windows() != 2 || crowd_->Windows() != 2) {
      error_ = "the GTK program did not come up";
      return;
    }
    firefox_ = test::StartFirefox(session, desktop);
    if (!firefox_ || !firefox_->Reset()) {
      error_ = "Firefox did not come up with its page";
      return;
    }
    if (!world_->Start()) error_ = "the program did not start";
  }

  std::string error_;
  std::unique_ptr<test::E2EWorld> world_;
  std::unique_ptr<test::TwoWindows> small_, crowd_;
  std::unique_ptr<test::RealApp> firefox_;
};

std::unique_ptr<Stage>& TheStage() {
  static std::unique_ptr<Stage> stage;
  return stage;
}

// The shared stage, built on first use; null (with the benchmark skipped) when it did not come up.
Stage* StageFor(benchmark::State& state) {
  std::unique_ptr<Stage>& stage = TheStage();
  if (!stage) stage = std::make_unique<Stage>();
  if (!stage->Error().empty()) {
    state.SkipWithError(stage->Error().c_str());
    return nullptr;
  }
  return stage.get();
}

struct Capture {
  double ms = 0;  // the channel's capture
  double target_ms = 0, front_ms = 0, object_ms = 0;
  // The channel's target is pid's window in front with its focused object.
  bool named = false;
};

// One press's capture of what is in front (pid's window), then its parts one by one.
Capture CaptureOnce(core::text::TextInput& typing, platform::X11Desktop& desktop,
                    std::int32_t pid) {
  Capture c;
  Steady::time_point t = Steady::now();
  base::Result<std::shared_ptr<core::text::DictationTextSink>> sink =
      core::text::NewPlatformDictationTextSession(typing);
  c.ms = MsSince(t);
  const std::optional<core::text::TextTarget> pressed =
      sink && *sink ? (*sink)->WriteTarget() : std::nullopt;
  c.named =
      pressed && pressed->process_id == static_cast<std::uint32_t>(pid) && pressed->element != 0;
  if (sink && *sink) (*sink)->Abandon().IgnoreError();

  t = Steady::now();
  base::Result<core::text::TextTarget> target = typing.CaptureTypingTarget();
  c.target_ms = MsSince(t);
  t = Steady::now();
  const std::optional<platform::DesktopProcess> front = desktop.Frontmost();
  c.front_ms = MsSince(t);
  t = Steady::now();
  const std::uint64_t element = desktop.FocusedElement(pid);
  c.object_ms = MsSince(t);
  c.named = c.named && target && front && front->pid == pid && element == pressed->element;
  return c;
}

void BM_PressCapture(benchmark::State& state, Target target) {
  Stage* stage = StageFor(state);
  if (stage == nullptr) return;
  platform::X11Desktop& desktop = stage->Desktop();
  core::text::TextInput typing(desktop);
  std::map<std::string, std::vector<double>> runs;
  for (auto _ : state) {
    if (target != Target::kSmall) {
      if (!stage->Front(Target::kSmall)) {
        state.SkipWithError("the small entry did not come to the front");
        break;
      }
      const Capture small = CaptureOnce(typing, desktop, stage->Pid(Target::kSmall));
      if (!small.named) {
        state.SkipWithError("the small entry's capture did not name its entry");
        break;
      }
      runs["small_ms"].push_back(small.ms);
    }
    if (!stage->Front(target)) {
      state.SkipWithError("the target did not come to the front");
      break;
    }
    const Capture c = CaptureOnce(typing, desktop, stage->Pid(target));
    runs["ms"].push_back(c.ms);
    runs["target_ms"].push_back(c.target_ms);
    runs["front_ms"].push_back(c.front_ms);
    runs["object_ms"].push_back(c.object_ms);
    runs["named"].push_back(c.named ? 1 : 0);
    state.SetIterationTime(c.ms / 1000);
  }
  Report(state, runs);
  if (!runs["small_ms"].empty()) {
    const double ms = Median(runs["ms"]);
    const double small = Median(runs["small_ms"]);
    state.counters["minus_small_ms"] = ms - small;
    state.counters["x_small"] = small > 0 ? ms / small : 0;
  }
}

// The value of `key=` in a summary line; nothing when absent.
std::optional<double> SummaryValue(const std::string& summary, std::string_view key) {
  const std::string k = " " + std::string(key) + "=";
  const std::size_t at = summary.find(k);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(summary.c_str() + at + k.size(), nullptr);
}

std::size_t CountLines(const test::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

void BM_PressToRecordingReady(benchmark::State& state, Target target) {
  Stage* stage = StageFor(state);
  if (stage == nullptr) return;
  test::E2EWorld& world = stage->World();
  std::map<std::string, std::vector<double>> runs;
  for (auto _ : state) {
    if (!stage->ResetField(target) || !stage->Front(target)) {
      state.SkipWithError("the target did not come to the front");
      break;
    }
    const std::size_t summaries = CountLines(world.Logs(), kSummary);
    if (!world.Dictate() ||
        !test::WaitUntil([&] { return CountLines(world.Logs(), kSummary) > summaries; },
                         "the session summary")) {
      state.SkipWithError("the dictation did not end");
      break;
    }
    const std::string summary = world.LastLogLine(kSummary);
    const std::optional<double> ready = SummaryValue(summary, "longPressToRecordingReadyMs");
    const std::optional<double> capture = SummaryValue(summary, "targetCaptureMs");
    if (!ready || !capture || summary.find("status=success") == std::string::npos) {
      state.SkipWithError(("the dictation failed: " + summary).c_str());
      break;
    }
    runs["ready_ms"].push_back(*ready);
    runs["capture_ms"].push_back(*capture);
    state.SetIterationTime((*ready + *capture) / 1000);
  }
  Report(state, runs);
  if (runs["capture_ms"].empty()) return;
  const double capture = Median(runs["capture_ms"]);
  if (target == Target::kSmall) {
    stage->small_capture_ms = capture;
  } else if (stage->small_capture_ms) {
    state.counters["minus_small_ms"] = capture - *stage->small_capture_ms;
  }
}

BENCHMARK_CAPTURE(BM_PressCapture, small_entry, Target::kSmall)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PressCapture, crowded_entry, Target::kCrowd)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PressCapture, firefox_page, Target::kFirefox)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PressToRecordingReady, small_entry, Target::kSmall)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PressToRecordingReady, crowded_entry, Target::kCrowd)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PressToRecordingReady, firefox_page, Target::kFirefox)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvalune

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The applications and the session end before the statics do.
  korvalune::TheStage().reset();
  benchmark::Shutdown();
  return 0;
}
