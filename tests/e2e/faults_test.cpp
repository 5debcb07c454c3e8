// Faults on the dictation road, through the whole program: a recogniser that fails some or
// all of its requests, the mouse's link lost while the key is held, the focus moved and the
// user typing while the final text is still being decided. Each ends with the spoken words in
// exactly one place (the field, or the clipboard behind the copy card) and a session summary
// and ledger event that say what happened. Scenarios that check cards (shown or not) run in
// the status-bar start's composition, the others in the embedded start's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "base/text.h"
#include "e2e/e2e_world.h"
#include "e2e/text_placement.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kEditor = 7101;
constexpr std::int32_t kChat = 7202;
constexpr std::string_view kPrompt = "> ";

// The newest session summary line, once one has been written.
std::string WaitSummary(E2EWorld& world) {
  std::string line;
  EXPECT_TRUE(WaitUntil([&] { return !(line = world.LastLogLine("语音输入会话汇总")).empty(); },
                        "the session summary"));
  return line;
}

// The ledger's dictation event, once written.
std::string WaitLedgerEvent(E2EWorld& world) {
  std::string event;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : world.LedgerLines()) {
          if (line.find(R"("eventType":"voice_input_completed")") != std::string::npos) {
            event = line;
          }
        }
        return !event.empty();
      },
      "the ledger event"));
  return event;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Holds the voice key while the whole script is spoken, runs before_release, releases. Over
// Bluetooth a release is seen as it happens.
bool SpeakHeld(E2EWorld& world, const std::function<void()>& before_release = {}) {
  world.Press(device::Button::kVoice);
  const bool recording =
      WaitUntil([&] { return world.App().Recording().Recording(); }, "the recording");
  if (recording) world.WaitStreamed(static_cast<std::int64_t>(world.Speech().pcm().size()));
  if (recording && before_release) before_release();
  world.Release(device::Button::kVoice);
  return recording;
}

// Waits until the recording has been stopped (the key's release taken).
bool WaitStopped(E2EWorld& world) {
  return WaitUntil([&] { return !world.LastLogLine("录音停止").empty(); }, "the stop");
}

// What the engine typed into the editor: the field after the prompt.
std::string Typed(E2EWorld& world) {
  const std::string field = world.Desktop()->FieldText(kEditor);
  EXPECT_TRUE(field.starts_with(kPrompt)) << field;
  return field.substr(std::min(field.size(), kPrompt.size()));
}

// ---- A recogniser that fails some requests -------------------------------------------------

struct FlakyCase {
  const char* name;
  bool realtime;
  // The batch recogniser's answer to one request; `released` tells whether the key is up.
  std::function<RecognitionFault(const RecognitionRequest&, bool released)> batch;
  RealtimeFaults stream;
  // What shows that the fault struck: a part of the session summary and a log line ("" for
  // none).
  const char* summary;
  const char* log;
};

std::string FlakyName(const ::testing::TestParamInfo<FlakyCase>& info) { return info.param.name; }
void PrintTo(const FlakyCase& c, std::ostream* os) { *os << c.name; }

RecognitionFault Failing(int status) {
  RecognitionFault f;
  f.status = status;
  return f;
}

RecognitionFault Closed() {
  RecognitionFault f;
  f.close_connection = true;
  return f;
}

RealtimeFaults StreamFaults(std::function<void(RealtimeFaults&)> set) {
  RealtimeFaults f;
  set(f);
  return f;
}

const FlakyCase kFlakyCases[] = {
    {"Every_other_window_answers_503",
     false,
     [](const RecognitionRequest& r, bool) {
       return r.index % 2 == 1 ? Failing(503) : RecognitionFault{};
     },
     {},
     "sttFailures=\"http_5xx=",
     ""},
    {"The_first_windows_close_the_connection",
     false,
     [](const RecognitionRequest& r, bool) { return r.index < 2 ? Closed() : RecognitionFault{}; },
     {},
     "sttFailures=\"unknown=2\"",
     ""},
    {"A_window_outlives_its_deadline",
     false,
     [](const RecognitionRequest& r, bool) {
       RecognitionFault f;
       if (r.index == 1) f.latency = 9s;
       return f;
     },
     {},
     "sttFailures=\"timeout=1\"",
     ""},
    // Nothing is typed while the key is held; the final pass brings every word.
    {"Every_window_fails_while_held",
     false,
     [](const RecognitionRequest&, bool released) {
       return released ? RecognitionFault{} : Failing(502);
     },
     {},
     "sttFailures=\"http_5xx=",
     ""},
    // Realtime: the words streamed so far stay, windows over the batch recogniser go on.
    {"The_stream_fails_midway",
     true,
     {},
     StreamFaults([](RealtimeFaults& f) {
       f.error_after_bytes = 48000;
       f.error_code = "50300001";
     }),
     "",
     "语音输入流式识别不可用，回落窗口模式"},
    // No settled final: the whole recording is recognised once more.
    {"The_stream_closes_before_its_final",
     true,
     {},
     StreamFaults([](RealtimeFaults& f) { f.close_before_finished = true; }),
     "reason=整段结果一致，保留流式文本",
     ""},
    {"The_stream_refuses_to_start",
     true,
     {},
     StreamFaults([](RealtimeFaults& f) {
       f.refuse_start = true;
       f.error_code = "50300001";
     }),
     "",
     "语音输入流式识别不可用，回落窗口模式"},
};

class FlakyRecogniser : public ::testing::TestWithParam<FlakyCase> {};

TEST_P(FlakyRecogniser, TheWordsReachTheFieldExactlyOnce) {
  const FlakyCase& c = GetParam();
  WorldOptions o;
  o.realtime = c.realtime;
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);
  std::atomic<bool> released{false};
  if (c.batch) {
    world.Recogniser().SetFaults(
        [&, rule = c.batch](const RecognitionRequest& r) { return rule(r, released.load()); });
  }
  if (c.realtime) world.Realtime()->SetFaults(c.stream);
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(SpeakHeld(world, [&] { released = true; }));

  const std::string want = world.Speech().Text() + "。";
  const std::string summary = WaitSummary(world);
  EXPECT_TRUE(Contains(summary, "status=success")) << summary;
  EXPECT_EQ(Typed(world), want);
  EXPECT_TRUE(world.Copied().empty());
  EXPECT_FALSE(world.HasCard({"完整文字已复制到剪贴板"}));
  EXPECT_TRUE(Contains(summary, c.summary)) << summary;
  if (*c.log) {
    EXPECT_FALSE(world.LastLogLine(c.log).empty()) << c.log;
  }
  const std::string event = WaitLedgerEvent(world);
  EXPECT_TRUE(Contains(event, R"("outcome":"success")")) << event;
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  EXPECT_EQ(Typed(world), want);  // nothing written on the way out
}

INSTANTIATE_TEST_SUITE_P(Faults, FlakyRecogniser, ::testing::ValuesIn(kFlakyCases), FlakyName);

// ---- A recogniser that fails every request -------------------------------------------------

TEST(RecogniserDown, EveryRequestFailingEndsInTheFailureCardWithNothingTyped) {
  struct Case {
    const char* name;
    RecognitionFault fault;
    const char* failure_class;
  } cases[] = {
      {"503", Failing(503), "sttFailures=\"http_5xx="},
      {"closed connection", Closed(), "sttFailures=\"unknown="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2EWorld world;
    world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);
    world.Recogniser().SetFaults([f = c.fault](const RecognitionRequest&) { return f; });
    ASSERT_TRUE(world.Start());

    ASSERT_TRUE(SpeakHeld(world));

    const std::string summary = WaitSummary(world);
    EXPECT_TRUE(Contains(summary, "status=stt_failed")) << summary;
    EXPECT_TRUE(Contains(summary, c.failure_class)) << summary;
    EXPECT_TRUE(world.WaitCard({"build|语音识别未完成|请检查网络后重试"}));
    const std::string event = WaitLedgerEvent(world);
    EXPECT_TRUE(Contains(event, R"("outcome":"failed")")) << event;
    EXPECT_TRUE(Contains(event, R"("failureClass":"provider")")) << event;
    EXPECT_EQ(world.QuitThroughAPI(), 0);
    EXPECT_EQ(world.Desktop()->FieldText(kEditor), kPrompt);
    EXPECT_TRUE(world.Copied().empty());
  }
}

// ---- The mouse's link lost while the key is held -------------------------------------------

class MouseLinkLost : public ::testing::TestWithParam<MouseLink> {};

TEST_P(MouseLinkLost, TheRecordingIsCancelledAndNothingMoreIsTyped) {
  WorldOptions o;
  o.link = GetParam();
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);
  ASSERT_TRUE(world.Start());
  const std::string words = world.Speech().Text();
  const bool bluetooth = GetParam() == MouseLink::kBluetooth;

  // Held over Bluetooth; the receiver's click starts continuous dictation.
  if (bluetooth) {
    world.Press(device::Button::kVoice);
  } else {
    ASSERT_TRUE(world.Click(device::Button::kVoice));
  }
  ASSERT_TRUE(WaitUntil([&] { return world.App().Recording().Recording(); }, "the recording"));
  // Two seconds spoken: the first words stand typed when the link goes.
  ASSERT_TRUE(world.WaitStreamed(64000));
  ASSERT_TRUE(WaitUntil([&] { return !Typed(world).empty(); }, "the first words"));
  world.DropLink();

  EXPECT_TRUE(world.WaitCard({"build|设备已断开|AI鼠标已断开，正在尝试重新连接..."}));
  const std::string summary = WaitSummary(world);
  EXPECT_TRUE(Contains(summary, "status=cancelled")) << summary;
  const std::string at_cancel = Typed(world);
  EXPECT_TRUE(words.starts_with(at_cancel)) << at_cancel;
  EXPECT_FALSE(world.App().Recording().Recording());
  const std::string event = WaitLedgerEvent(world);
  EXPECT_TRUE(Contains(event, R"("outcome":"cancelled")")) << event;

  if (bluetooth) {
    // The mouse comes back, the key the user held is let go, and the next dictation types
    // after what the cancelled one left.
    ASSERT_TRUE(WaitUntil([&] { return world.App().IsPhysicalMouseConnected(); }, "the reconnect"));
    world.Release(device::Button::kVoice);
    ASSERT_TRUE(world.Dictate());
    const std::string want = at_cancel + words + "。";
    EXPECT_TRUE(WaitUntil([&] { return Typed(world) == want; }, "the next dictation"))
        << Typed(world);
  }
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  if (bluetooth) {
    EXPECT_TRUE(Typed(world).starts_with(at_cancel));
  } else {
    EXPECT_EQ(Typed(world), at_cancel);
  }
  EXPECT_TRUE(world.Copied().empty());
  EXPECT_FALSE(world.HasCard({"完整文字已复制到剪贴板"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, MouseLinkLost,
                         ::testing::Values(MouseLink::kBluetooth, MouseLink::kReceiver),
                         [](const ::testing::TestParamInfo<MouseLink>& info) {
                           return std::string(MouseLinkName(info.param));
                         });

// ---- The final pass disturbed --------------------------------------------------------------

// What the recognisers hear wrongly while the key is held.
std::string Misheard(std::string text) {
  for (auto [right, wrong] : {std::pair{"天气", "天汽"}, std::pair{"散步", "散布"}}) {
    for (std::size_t at; (at = text.find(right)) != std::string::npos;) {
      text.replace(at, std::string_view(right).size(), wrong);
    }
  }
  return text;
}

// The recognisers mishear two words while the key is held and answer rightly after the
// release, but only once the test has acted (Answer()): the final pass has a correction to write
// over the typed text and is still running when the test acts, however loaded the machine.
class SlowCorrection {
 public:
  explicit SlowCorrection(E2EWorld& world) {
    const auto whole = static_cast<std::int64_t>(world.Speech().pcm().size());
    world.Recogniser().SetFaults([released = released_, answer = answer_, asked = asked_,
                                  whole](const RecognitionRequest& req) {
      RecognitionFault f;
      if (released->load()) {
        // A recognition of the recording from its start comes from the final pass (a
        // calibration flight): the program has taken the release.
        if (req.start == 0 && req.pcm_bytes >= whole / 2) asked->Set();
        WaitFor(*answer, "the test to act before the final pass's answer");
      } else {
        f.perturb = true;
      }
      return f;
    });
    if (world.Realtime()) {
      RealtimeFaults f;
      // Partials misheard; the final right, and late (the service answers "finish" with it).
      f.revise = [answer = answer_, asked = asked_](int partial, const std::string& heard) {
        if (partial >= 0) return Misheard(heard);
        asked->Set();  // the stream was finished: the program has taken the release
        WaitFor(*answer, "the test to act before the final");
        return std::string();
      };
      world.Realtime()->SetFaults(std::move(f));
    }
  }
  // A test that fails before it acts leaves nothing waiting.
  ~SlowCorrection() { answer_->Set(); }
  SlowCorrection(const SlowCorrection&) = delete;
  SlowCorrection& operator=(const SlowCorrection&) = delete;

  // Just before the key goes up.
  void Release() { released_->store(true); }
  // The test has acted: the recognisers answer the final pass.
  void Answer() { answer_->Set(); }
  // Set once the final pass has asked for its answer.
  const base::OneShotEvent& Asked() const { return *asked_; }

 private:
  // Shared with the recognisers' handlers, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::OneShotEvent> answer_ = std::make_shared<base::OneShotEvent>();
  std::shared_ptr<base::OneShotEvent> asked_ = std::make_shared<base::OneShotEvent>();
};

// The link and the dictation mode of a scenario.
struct Road {
  MouseLink link;
  bool realtime;
};
const auto kAllRoads = ::testing::Values(
    Road{MouseLink::kBluetooth, false}, Road{MouseLink::kBluetooth, true},
    Road{MouseLink::kReceiver, false}, Road{MouseLink::kReceiver, true});
std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return std::string(MouseLinkName(info.param.link)) +
         (info.param.realtime ? "Realtime" : "Windows");
}
WorldOptions OnRoad(const Road& road) {
  WorldOptions o;
  o.link = road.link;
  o.realtime = road.realtime;
  return o;
}

// One dictation of the whole script on the world's link; before_release runs once it is
// spoken, just before the key goes up (over the receiver: before Escape ends the capture).
bool Speak(E2EWorld& world, const std::function<void()>& before_release) {
  return world.Dictate([&] {
    world.WaitStreamed(static_cast<std::int64_t>(world.Speech().pcm().size()));
    before_release();
  });
}

class FocusMoved : public ::testing::TestWithParam<Road> {};

TEST_P(FocusMoved, NothingIsTypedIntoTheNewApplicationAndTheWordsAreCopied) {
  E2EWorld world(OnRoad(GetParam()));
  world.Desktop().AddApp(kChat, "com.example.chat", "");
  world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);  // in front
  SlowCorrection slow(world);
  ASSERT_TRUE(world.Start());
  const std::string want = world.Speech().Text() + "。";

  ASSERT_TRUE(Speak(world, [&] { slow.Release(); }));
  ASSERT_TRUE(WaitStopped(world));
  world.Desktop()->SetFrontmost(kChat);
  slow.Answer();

  const std::string summary = WaitSummary(world);
  EXPECT_TRUE(Contains(summary, "status=copy_fallback")) << summary;
  EXPECT_TRUE(Contains(summary, "fallbackReason=target_changed")) << summary;
  EXPECT_TRUE(world.WaitCard({"build||完整文字已复制到剪贴板"}));
  EXPECT_EQ(world.Copied(), std::vector<std::string>{HeardFinalText(world, GetParam().link, 1)});
  const std::string event = WaitLedgerEvent(world);
  EXPECT_TRUE(Contains(event, R"("outcome":"copy_fallback")")) << event;
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  EXPECT_EQ(world.Desktop()->FieldText(kChat), "");
  EXPECT_TRUE(world.Desktop().PostsTo(kChat).empty());
  // The editor keeps what was typed while the key was held, uncorrected.
  const std::string typed = Typed(world);
  EXPECT_TRUE(Misheard(want).starts_with(typed)) << typed;
  EXPECT_FALSE(typed.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, FocusMoved, kAllRoads, RoadName);

class UserTypes : public ::testing::TestWithParam<Road> {};

TEST_P(UserTypes, TheFinalPassHandsOffAndLeavesTheUsersTextAlone) {
  WorldOptions o = OnRoad(GetParam());
  o.cards = false;  // the embedded start
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kEditor, "com.example.editor", kPrompt);
  SlowCorrection slow(world);
  ASSERT_TRUE(world.Start());
  const std::string want = world.Speech().Text() + "。";

  ASSERT_TRUE(Speak(world, [&] { slow.Release(); }));
  // The user types once the program has taken the release (its final pass is asking): a key
  // pressed while the voice key is still held would hand the whole dictation over.
  ASSERT_TRUE(WaitFor(slow.Asked(), "the final pass"));
  world.Desktop()->UserType("!");
  slow.Answer();

  const std::string summary = WaitSummary(world);
  EXPECT_TRUE(Contains(summary, "status=success")) << summary;
  EXPECT_TRUE(Contains(summary, "松键后用户已发送，放弃收尾改写")) << summary;
  EXPECT_TRUE(Contains(summary, "replaced=false")) << summary;
  EXPECT_FALSE(world.LastLogLine("语音输入松键后检测到用户输入，已交接").empty());
  EXPECT_FALSE(world.LastLogLine("语音输入收尾改写已放弃：用户已发送").empty());
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  // The engine's words as typed while held, then the user's: the correction was given up,
  // nothing of the user's was deleted or typed over, and nothing was posted after it.
  const std::string typed = Typed(world);
  ASSERT_TRUE(typed.ends_with("!")) << typed;
  EXPECT_TRUE(Misheard(want).starts_with(typed.substr(0, typed.size() - 1))) << typed;
  bool user_typed = false;
  for (const platform::DesktopEvent& e : world.Desktop()->Log()) {
    user_typed |= e.kind == platform::DesktopEventKind::kUserText;
    if (user_typed && e.poster_pid == world.Desktop()->OwnPid()) {
      ADD_FAILURE() << "posted after the user typed: " << base::DecodeUTF16(e.units);
    }
  }
  EXPECT_TRUE(world.Copied().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, UserTypes, kAllRoads, RoadName);

}  // namespace
}  // namespace korvalune::test
