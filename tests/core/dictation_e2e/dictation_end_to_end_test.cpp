// Whole dictations against the real recogniser clients and word-coded fakes on 127.0.0.1:
// the batch recogniser for windows and calibration, the realtime service for streaming. Each
// case replays the key release as the recording's finaliser does and checks the field's final
// value, what reached the desktop (Backspaces, and nothing typed into another process), the
// session summary line and the requests the recognisers received.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "core/dictation/stream_session.h"
#include "dictation_fakes.h"
#include "log/vlog.h"
#include "release_driver.h"
#include "stt/batch_clients.h"
#include "stt/realtime_dictation.h"
#include "support/fake_realtime_recognizer.h"
#include "support/fake_recognizer.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/pcm_feeder.h"
#include "support/roomy_realtime_limits.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using test::FakeRealtimeRecognizer;
using test::FakeRecognizer;
using test::RealtimeFaults;
using test::RecognitionFault;
using test::RecognitionRequest;
using test::ScriptedTextSink;
using test::WordCodedSpeech;

constexpr int kPid = 100;
constexpr int kOtherPid = 200;
constexpr std::int64_t kTailBytes = 9600;  // the 300 ms fed after release

class DictationEndToEndTest : public ::testing::Test {
 protected:
  DictationEndToEndTest() { log::SetLevel(log::Level::kDebug); }
  ~DictationEndToEndTest() override {
    Stop();
    log::SetLevel(log::Level::kInfo);
  }
  // Ends the dictation and the fakes (a background finaliser may hold the session a little
  // longer; the fakes read the script until they are gone).
  void Stop() {
    feeder_.reset();
    std::weak_ptr<DictationStreamSession> weak = session_;
    session_.reset();
    EXPECT_TRUE(test::WaitUntil([&] { return weak.expired(); }, "the session's end"));
    realtime_.reset();
    batch_.reset();
  }

  // A session over the batch recogniser (and the realtime service when `realtime` is set),
  // writing through `sink` (none: typing at the cursor).
  void Start(const WordCodedSpeech& script, std::shared_ptr<DictationTextSink> sink,
             const RealtimeFaults* realtime = nullptr) {
    Stop();
    speech_ = std::make_unique<WordCodedSpeech>(script);
    const WordCodedSpeech& speech = *speech_;
    fed_ = 0;
    batch_ = std::make_unique<FakeRecognizer>(speech);
    std::shared_ptr<stt::STT> client =
        std::make_shared<stt::OpenAICompatibleSTT>(batch_->URL(), "k", "", "");
    if (realtime != nullptr) {
      realtime_ = std::make_unique<FakeRealtimeRecognizer>(speech, *realtime);
      client = std::make_shared<stt::RealtimeDictationSTT>(
          client,
          [url = realtime_->URL()](const base::Context&) {
            return base::Result<stt::RealtimeCredentials>(stt::RealtimeCredentials{
                .access_token = "token", .device_id = "device", .stream_url = url});
          },
          test::RoomyRealtimeLimits());
    }
    host_ = std::make_unique<test::TestDictationHost>(desktop_, client);
    trace_ = VoiceInputLatencyTrace::New(7, TraceTime::Now(base::RealClock()), {},
                                         TraceTime::Now(base::RealClock()));
    session_ =
        std::make_shared<DictationStreamSession>(*host_, 7, std::move(sink), base::Error(), trace_);
    feeder_ = std::make_unique<test::PcmFeeder>(
        speech.pcm(), [s = session_.get()](std::string_view c) { s->AddPCM(c); });
  }
  std::shared_ptr<ScriptedTextSink> KeyboardSink() {
    return sink_ = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard);
  }
  std::int64_t Total() const { return static_cast<std::int64_t>(speech_->pcm().size()); }

  // Plays the script in real time up to `bytes`.
  void Play(std::int64_t bytes) {
    feeder_->PlayUntil(bytes);
    ASSERT_TRUE(feeder_->WaitFed(bytes));
  }
  // Feeds the script up to `bytes` at once, in 640-byte chunks.
  void FeedTo(std::int64_t bytes) {
    const std::string& pcm = speech_->pcm();
    bytes = std::min(bytes, Total());
    for (; fed_ < bytes; fed_ += 640) {
      const std::int64_t n = std::min<std::int64_t>(640, bytes - fed_);
      session_->AddPCM(std::string_view(pcm).substr(static_cast<std::size_t>(fed_),
                                                    static_cast<std::size_t>(n)));
    }
    fed_ = std::max(fed_, bytes);
  }
  // Releases with the rest of the script as the tail, played in real time.
  test::DictationRelease Release(std::function<void()> between = {}) {
    return test::ReleaseDictation(
        *session_, *host_, trace_, [&] { Play(Total()); }, between);
  }
  test::DictationRelease ReleaseFed(std::function<void()> between = {}) {
    return test::ReleaseDictation(
        *session_, *host_, trace_, [&] { FeedTo(Total()); }, between);
  }

  // The latest session summary line.
  std::string Summary() const {
    std::string last;
    for (const std::string& line : logs_.Lines()) {
      if (line.find("语音输入会话汇总") != std::string::npos) last = line;
    }
    return last;
  }
  // True when a line logged after the first `from` lines contains the text.
  bool LoggedSince(std::size_t from, std::string_view text) const {
    const std::vector<std::string> lines = logs_.Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Every value the field of pid held, replayed from the desktop's events (it starts empty).
  std::vector<std::string> FieldStates(int pid) const {
    std::vector<std::string> out;
    std::string f;
    for (const test::FakeTextDesktop::Event& e : desktop_.Events()) {
      if (e.pid != pid) continue;
      if (e.kind == "type") {
        f += e.text;
      } else if (const std::size_t runes = base::RuneCount(f); runes > 0) {
        f.resize(base::TruncateRunes(f, runes - 1).size());
      }
      out.push_back(f);
    }
    return out;
  }
  void ExpectOnlyTargetTouched() const {
    for (int pid : desktop_.TouchedPids()) EXPECT_EQ(pid, kPid);
  }
  // The log lines of the realtime stream (for a failure's message).
  std::string StreamLog() const {
    std::string out;
    for (const std::string& line : logs_.Lines()) {
      if (line.find("实时") != std::string::npos || line.find("流式识别") != std::string::npos) {
        out += line;
      }
    }
    return out;
  }
  // Realtime: feeds the script up to `bytes` one partial's worth at a time, each time waiting
  // until the session took the service's latest text (audio short of the next partial is fed
  // without a wait).
  void StreamTo(std::int64_t bytes, std::int64_t partial_every = 6400) {
    bytes = std::min(bytes, Total());
    while (fed_ < bytes) {
      const std::size_t sent = realtime_->SentTexts().size();
      const std::int64_t before = fed_;
      FeedTo(std::min(fed_ + partial_every, bytes));
      if (fed_ / partial_every == before / partial_every) return;
      ASSERT_TRUE(test::WaitUntil([&] { return realtime_->SentTexts().size() > sent; }))
          << "fed " << fed_ << ", the service got " << realtime_->AudioBytes() << ", streaming "
          << session_->Realtime().StreamingMode() << "\n"
          << StreamLog();
      ASSERT_TRUE(test::WaitUntil(
          [&] {
            return session_->Hypothesis() ==
                   NormalizeDictationStreamText(realtime_->SentTexts().back(), false);
          },
          "the session's read"));
    }
  }
  // Waits until the batch recogniser logged n requests.
  bool WaitLogged(std::size_t n) const {
    return test::WaitUntil([&] { return batch_->Requests().size() >= n; }, "logged requests");
  }
  // The recognition requests that arrived before t.
  std::size_t RequestsBefore(base::SteadyTime t) const {
    std::size_t n = 0;
    for (const RecognitionRequest& r : batch_->Requests()) n += r.arrived < t ? 1 : 0;
    return n;
  }

  test::ScopedProxyEnv proxy_env_;
  test::LogCapture logs_;
  test::FakeTextDesktop desktop_;
  std::unique_ptr<WordCodedSpeech> speech_;  // the fakes' script: outlives them
  std::unique_ptr<FakeRecognizer> batch_;
  std::unique_ptr<FakeRealtimeRecognizer> realtime_;
  std::unique_ptr<test::TestDictationHost> host_;
  std::shared_ptr<ScriptedTextSink> sink_;
  VoiceInputLatencyTrace trace_;
  std::shared_ptr<DictationStreamSession> session_;
  std::unique_ptr<test::PcmFeeder> feeder_;  // after the session: stopped before it goes
  std::int64_t fed_ = 0;
};

// ---- Window mode -----------------------------------------------------------------------

TEST_F(DictationEndToEndTest, SixSecondsOfSpeechEndWithTheCalibratedTextInTheField) {
  // 0.1 s pause, 12 words of 0.5 s, 0.5 s pause; released 0.2 s into the closing pause.
  const WordCodedSpeech speech = test::ChineseSpeech(500ms);
  Start(speech, KeyboardSink());
  batch_->SetFaults(FakeRecognizer::Latency(150ms, 30ms));
  Play(Total() - kTailBytes);
  const test::DictationRelease rel = Release();
  const DictationStreamResult& r = rel.result;

  const std::string want = speech.Text() + "。";
  EXPECT_EQ(r.calibration_text, want);
  EXPECT_EQ(r.final_text, want);
  EXPECT_EQ(desktop_.Field(kPid), want);
  EXPECT_FALSE(r.copy_fallback);
  EXPECT_TRUE(host_->CopyCards().empty());
  EXPECT_EQ(desktop_.Backspaces(), 0) << logs_.Text();
  ExpectOnlyTargetTouched();
  const std::string summary = Summary();
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("fallbackReason=none"), std::string::npos) << summary;

  // While held: at most one window per 0.5 s in the first 3 s and one per second after.
  const std::size_t held = RequestsBefore(rel.released_at);
  EXPECT_LE(held, 6u + 4u);
  EXPECT_GE(held, 4u);
  // After release only the calibration of the audio up to the release point (the tail is
  // near silent) and at most one final window.
  const std::vector<RecognitionRequest> all = batch_->Requests();
  EXPECT_LE(all.size(), held + 2);
  bool calibrated = false;
  for (const RecognitionRequest& q : all) {
    EXPECT_EQ(q.status, 200);
    calibrated |= q.start == 0 && q.pcm_bytes == Total() - kTailBytes;
  }
  EXPECT_TRUE(calibrated);
}

// 0.8 s of speech (less than the first window) and 100 ms of pause before the release.
WordCodedSpeech ShortUtterance(bool loud_tail) {
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  for (const char* w : {"今天", "天气", "不错", "我们"}) s.Word(w, 200ms);
  s.Pause(100ms);
  if (loud_tail) {
    s.Word("一起", 300ms);
  } else {
    s.Pause(300ms);
  }
  return s;
}

TEST_F(DictationEndToEndTest, AnUtteranceShorterThanAWindowIsTypedFromTheReleaseFlush) {
  struct Case {
    bool loud_tail;
    std::chrono::milliseconds latency;  // of every recognition
    const char* source;
    const char* field;
  } cases[] = {
      // The release flush window covers exactly the calibration target and is reused.
      {false, {}, "calibrationSource=window_reuse", "今天天气不错我们。"},
      // A busy machine: the flush window's text comes after the close.
      {false, 700ms, "calibrationSource=window_reuse", "今天天气不错我们。"},
      // Speech after the release makes the whole recording the target: a refreshed flight.
      {true, {}, "calibrationSource=refreshed_flight", "今天天气不错我们一起"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " latency=" + std::to_string(c.latency.count()) + "ms");
    const WordCodedSpeech speech = ShortUtterance(c.loud_tail);
    desktop_.Reset();
    Start(speech, KeyboardSink());
    batch_->SetFaults(FakeRecognizer::Latency(c.latency));
    Play(Total() - kTailBytes);
    EXPECT_TRUE(batch_->Requests().empty());
    EXPECT_EQ(desktop_.Field(kPid), "");  // nothing typed while held
    // With a loud tail, the flush window's text is typed before the tail is heard, as when the
    // user keeps speaking after the release: the calibration then covers the whole recording.
    const test::DictationRelease rel = Release([&] {
      if (c.loud_tail) {
        EXPECT_TRUE(test::WaitUntil([&] { return !desktop_.Field(kPid).empty(); },
                                    "the flush window typed"));
      }
    });
    EXPECT_TRUE(logs_.Contains(c.source)) << logs_.Text();
    EXPECT_EQ(desktop_.Field(kPid), c.field);
    EXPECT_EQ(rel.result.final_text, c.field);
    EXPECT_EQ(rel.result.calibration_reused, !c.loud_tail);
    ExpectOnlyTargetTouched();
    std::vector<RecognitionRequest> q = batch_->Requests();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q[0].start, 0);  // the flush window from byte 0
    EXPECT_EQ(q[0].pcm_bytes, Total() - kTailBytes);
    // Past the flush window, only the calibration's own recognition of its target: the whole
    // recording after a loud tail. Before a silent tail the calibration reuses the flush
    // window's text, and asks for the same audio itself only when that answer is not back yet
    // (a busy machine); its text is then left unused. When the flush window's text is not
    // typed yet at the close, the close also hears the tail as a last window of its own.
    if (!c.loud_tail) {
      std::erase_if(q, [&](const RecognitionRequest& r) {
        return r.start == Total() - kTailBytes && r.pcm_bytes == kTailBytes;
      });
    }
    const std::int64_t target = c.loud_tail ? Total() : Total() - kTailBytes;
    EXPECT_LE(q.size(), 2u);
    if (c.loud_tail) {
      EXPECT_EQ(q.size(), 2u);
    }
    if (q.size() > 1) {
      EXPECT_EQ(q[1].start, 0);
      EXPECT_EQ(q[1].pcm_bytes, target);
    }
    EXPECT_NE(Summary().find("status=success"), std::string::npos);
  }
}

TEST_F(DictationEndToEndTest, WindowsThatOutliveTheirDeadlineFailAsTimeoutsAndTheBatchTypesLate) {
  // Every recognition answers after 9 s: the release window, sent before the close, fails after
  // its own 8 s deadline; the final wait (5 s plus the unrecognised audio) ends first, and the
  // background finaliser recognises the whole recording once.
  const WordCodedSpeech speech = ShortUtterance(false);
  Start(speech, KeyboardSink());
  batch_->SetFaults(FakeRecognizer::Latency(9s));
  // Released 100 ms into the pause, before the first window is due (32000 B) and without a
  // tail: the release flush is the one window.
  const std::int64_t released = 28800;
  FeedTo(released);
  const test::DictationRelease rel = test::ReleaseDictation(
      *session_, *host_, trace_, {}, [&] { ASSERT_TRUE(WaitLogged(1)); });
  EXPECT_TRUE(rel.result.background_finalizing);
  EXPECT_EQ(rel.result.err.Message(), "context deadline exceeded");
  EXPECT_TRUE(rel.status.empty());
  ASSERT_TRUE(session_->Release().WaitBackgroundDone(30s));
  const std::string summary = Summary();
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"(sttFailures="timeout=1")"), std::string::npos) << summary;
  EXPECT_EQ(desktop_.Field(kPid), "今天天气不错我们。");
  EXPECT_TRUE(host_->CopyCards().empty());
  ExpectOnlyTargetTouched();
  // The release window, then the background's whole recording.
  const std::vector<RecognitionRequest> q = batch_->Requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].pcm_bytes, released);
  EXPECT_EQ(q[1].pcm_bytes, released);
}

TEST_F(DictationEndToEndTest, ALateCalibrationKeepsTheStreamedText) {
  // The windows answer at once, the final one included; the whole-recording requests after
  // release answer just after the calibration's 4 s. So the calibration misses its deadline and
  // the final pass meets its bound (5 s and the 0.95 s of audio not yet recognised) however
  // slow the machine: load only delays the calibration's answer further. 3.5 s of speech held
  // (the windows slide by then), then a spoken tail: the final window starts after byte 0, so
  // no window stands in for the calibration.
  WordCodedSpeech speech(WordCodedSpeech::Language::kChinese);
  for (const char* w : {"今天", "天气", "不错", "我们", "一起", "去", "公园", "散步", "然后", "吃",
                        "晚饭", "好吗", "明天", "还要"}) {
    speech.Word(w, 250ms);
  }
  // The tail after release, short of the next window (128000): the final pass takes it.
  speech.Word("上班", 450ms);
  Start(speech, KeyboardSink());
  std::atomic<bool> released{false};
  batch_->SetFaults([&](const RecognitionRequest& q) {
    RecognitionFault f;
    if (released && q.start == 0) f.latency = DictationStreamSession::kCalibrationDeadline + 100ms;
    return f;
  });
  std::size_t n = 0;
  for (std::int64_t to : {32000, 48000, 64000, 80000, 96000}) {
    FeedTo(to);
    ASSERT_TRUE(WaitLogged(++n));
  }
  FeedTo(112000);  // the next window needs 128000
  ASSERT_TRUE(test::WaitUntil([&] { return session_->Writes().HasInserted(); }));
  released = true;
  const test::DictationRelease rel = ReleaseFed();
  EXPECT_FALSE(rel.result.background_finalizing);
  const std::string summary = Summary();
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("reason=整段校准超时，保留流式文本"), std::string::npos) << summary;
  // The final window brought the tail.
  EXPECT_EQ(desktop_.Field(kPid), speech.Text());
  EXPECT_TRUE(host_->CopyCards().empty());
  EXPECT_EQ(desktop_.Backspaces(), 0);
  ExpectOnlyTargetTouched();
  // After release: the early and the refreshed calibration flights and the final window from
  // the sliding schedule.
  std::vector<std::pair<std::int64_t, std::int64_t>> after;
  for (const RecognitionRequest& q : batch_->Requests()) {
    if (q.index >= 5) after.emplace_back(q.start, q.pcm_bytes);
  }
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {0, 112000}, {0, 126400}, {32000, 94400}}));
}

TEST_F(DictationEndToEndTest, ALostOwnedRangeEndsInTheCopyCard) {
  const WordCodedSpeech speech = test::ChineseSpeech();
  auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kOwnedRange);
  sink->ScriptNext({{DictationTextSessionMode::kOwnedRange, DictationTextMutationOutcome::kApplied,
                     VoiceInputOutcome::kApplied},
                    {},
                    true});
  sink->ScriptNext({{DictationTextSessionMode::kOwnedRange,
                     DictationTextMutationOutcome::kNotApplied, VoiceInputOutcome::kNotApplied},
                    text::ErrDictationTextOwnershipLost(),
                    false});
  Start(speech, sink);
  std::size_t n = 0;
  for (std::int64_t to : {32000, 48000, 64000}) {  // one window at a time
    FeedTo(to);
    ASSERT_TRUE(WaitLogged(++n));
  }
  ASSERT_TRUE(
      test::WaitUntil([&] { return session_->Writes().TextSessionFallback(); }, "the fallback"));
  const std::string typed = desktop_.Field(kPid);
  const test::DictationRelease rel = ReleaseFed();
  EXPECT_TRUE(rel.result.copy_fallback);
  EXPECT_EQ(rel.result.fallback_reason, DictationFallbackReason::kOwnershipLost);
  EXPECT_EQ(rel.status, "copy_fallback");
  EXPECT_EQ(host_->CopyCards(), std::vector<std::string>{rel.result.final_text});
  EXPECT_EQ(desktop_.Field(kPid), typed);  // nothing written after the loss
  const std::string summary = Summary();
  EXPECT_NE(summary.find("status=copy_fallback"), std::string::npos) << summary;
  EXPECT_NE(summary.find("fallbackReason=ownership_lost"), std::string::npos) << summary;
  for (const std::string& call : sink->Calls()) EXPECT_FALSE(call.starts_with("Commit"));
}

TEST_F(DictationEndToEndTest, EnglishSpeechMergesEveryWindowWithinTheRequestBound) {
  const WordCodedSpeech speech = test::EnglishSpeech(235ms);  // about 4.6 s
  Start(speech, KeyboardSink());
  Play(Total() - kTailBytes);
  const test::DictationRelease rel = Release();
  EXPECT_EQ(session_->ReconcileFailures(), 0);
  EXPECT_EQ(desktop_.Field(kPid), speech.Text() + ".");
  EXPECT_EQ(desktop_.Backspaces(), 0);
  EXPECT_FALSE(rel.result.copy_fallback);
  const std::size_t held = RequestsBefore(rel.released_at);
  const double seconds = static_cast<double>(Total() - kTailBytes) / 32000.0;
  EXPECT_LE(static_cast<double>(held), 6.0 + (seconds - 3.0) + 1.0);
  EXPECT_EQ(Summary().find("fullResyncs=0") != std::string::npos, true) << Summary();
}

// "good morning everyone we will review the budget numbers before lunch", 250 ms a word, and
// 0.4 s of pause; a short window hears "could warning" for the first two words.
WordCodedSpeech BudgetMeeting() {
  WordCodedSpeech s(WordCodedSpeech::Language::kEnglish);
  s.Word("good", 250ms, "could").Word("morning", 250ms, "warning");
  for (const char* w : {"everyone", "we", "will", "review", "the", "budget", "numbers", "before",
                        "lunch"}) {
    s.Word(w, 250ms);
  }
  s.Pause(400ms);
  return s;
}

TEST_F(DictationEndToEndTest, ACalibrationThatTimesOutKeepsEverythingHeard) {
  // Until it has 2.75 s of audio the recogniser hears the first two words wrong, beyond an
  // anchor; everything after the release answers 5 s late, past the calibration's 4 s.
  // Windows: the 3 s window from byte 0 hears the whole sentence. Realtime: the service revises
  // its first words once it has 2.75 s and drops the connection at the finish, so no settled
  // final decides; a channel that cannot rewrite its tail keeps the misheard words typed.
  const WordCodedSpeech speech = BudgetMeeting();
  const std::string want = "good morning everyone we will review the budget numbers before lunch";
  RealtimeFaults stream;
  stream.mishear = [](std::int64_t bytes) {
    WordCodedSpeech::Mishearing m;
    m.first_words = bytes < 88000 ? 2 : 0;
    return m;
  };
  stream.close_before_finished = true;
  for (const bool realtime : {false, true}) {
    SCOPED_TRACE(realtime ? "realtime" : "windows");
    desktop_.Reset();
    const std::size_t logged = logs_.Lines().size();
    std::shared_ptr<ScriptedTextSink> sink = KeyboardSink();
    if (realtime) sink->WithoutRewriteTail();
    Start(speech, sink, realtime ? &stream : nullptr);
    batch_->SetFaults(FakeRecognizer::ShortWindowsAndLateFinal(88000, 2, 5s));
    if (realtime) {
      StreamTo(64000);
      ASSERT_TRUE(test::WaitUntil(
          [&] { return desktop_.Field(kPid).starts_with("could warning everyone"); }))
          << desktop_.Field(kPid);
      StreamTo(Total());
      ASSERT_TRUE(session_->Hypothesis().starts_with(want)) << session_->Hypothesis();
      EXPECT_TRUE(batch_->Requests().empty());  // no windows while streaming
    } else {
      std::size_t n = 0;
      for (std::int64_t to : {32000, 48000, 64000, 80000, 96000}) {
        FeedTo(to);
        ASSERT_TRUE(WaitLogged(++n));
      }
      ASSERT_TRUE(test::WaitUntil([&] { return session_->Writes().HasInserted(); }));
    }
    batch_->MarkRelease();
    const test::DictationRelease rel = ReleaseFed();
    // The service heard the closing pause: its text ends the sentence.
    EXPECT_EQ(desktop_.Field(kPid), realtime ? want + "." : want);
    EXPECT_EQ(rel.result.final_text, realtime ? want + "." : want);
    EXPECT_EQ(rel.result.calibration_reason, "校准未完成，使用分段合并全文");
    EXPECT_TRUE(LoggedSince(logged, "reason=整段校准超时，保留流式文本")) << logs_.Text();
    EXPECT_FALSE(rel.result.copy_fallback);
    ExpectOnlyTargetTouched();
    EXPECT_NE(Summary().find("status=success"), std::string::npos) << Summary();
  }
}

TEST_F(DictationEndToEndTest, WindowEdgesThatDifferByAWordMergeWithoutRecognisingAgain) {
  // Every window after byte 0 mishears the word its start cuts ("there" as "here").
  const WordCodedSpeech speech = test::EnglishSpeech();
  Start(speech, KeyboardSink());
  batch_->SetFaults(FakeRecognizer::EdgeWords());
  std::size_t n = 0;
  for (std::int64_t to : {32000, 48000, 64000, 80000, 96000, 128000, 160000}) {
    FeedTo(to);
    ASSERT_TRUE(WaitLogged(++n));
  }
  // Every window merged: no re-window and no recognition of the whole recording again.
  EXPECT_EQ(session_->ReconcileFailures(), 0);
  const std::vector<RecognitionRequest> held = batch_->Requests();
  ASSERT_EQ(held.size(), n);
  for (std::size_t i = 5; i < held.size(); ++i) EXPECT_GT(held[i].start, 0) << i;
  // No typed word is one that no window heard (the last may still be typing).
  ASSERT_TRUE(test::WaitUntil([&] { return !desktop_.Field(kPid).empty(); }));
  std::vector<std::string> heard;
  for (const RecognitionRequest& q : held) heard.push_back(" " + q.text + " ");
  std::vector<std::string> typed;
  {
    std::istringstream in(desktop_.Field(kPid));
    for (std::string w; in >> w;) typed.push_back(w);
  }
  for (std::size_t i = 0; i + 1 < typed.size(); ++i) {
    const std::string word = " " + typed[i] + " ";
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(),
                            [&](const std::string& t) { return t.find(word) != std::string::npos; }))
        << typed[i];
  }
  const test::DictationRelease rel = ReleaseFed();
  EXPECT_EQ(desktop_.Field(kPid), speech.Text() + ".");
  EXPECT_FALSE(rel.result.copy_fallback);
  EXPECT_NE(Summary().find("fullResyncs=0"), std::string::npos) << Summary();
  ExpectOnlyTargetTouched();
}

TEST_F(DictationEndToEndTest, ACorrectedWordIsRewrittenWholeNeverJoined) {
  // Until it has 2 s of audio the recogniser hears "goal" for "gold": "my goal" is typed; with
  // 2 s it hears "my gold dust off", which corrects the typed word by two edits. Windows: the
  // 2.5 s window from byte 0 brings the correction. Realtime: the service's next partial.
  WordCodedSpeech speech(WordCodedSpeech::Language::kEnglish);
  speech.Word("my", 500ms).Word("gold", 500ms, "goal");
  for (const char* w : {"dust", "off", "it"}) speech.Word(w, 500ms);
  speech.Pause(400ms);
  RealtimeFaults stream;
  stream.mishear = [](std::int64_t bytes) {
    WordCodedSpeech::Mishearing m;
    m.perturb = bytes < 64000;
    return m;
  };
  for (const bool realtime : {false, true}) {
    // Where the text goes: the keyboard channel, one that cannot rewrite its tail (the
    // correction waits for the final commit) or typing at the cursor.
    for (const char* path : {"keyboard channel", "channel without tail rewrites", "cursor"}) {
      SCOPED_TRACE(std::string(realtime ? "realtime, " : "windows, ") + path);
      const bool cursor = std::string_view(path) == "cursor";
      const bool rewrites = std::string_view(path) != "channel without tail rewrites";
      desktop_.Reset();
      std::shared_ptr<ScriptedTextSink> sink = cursor ? nullptr : KeyboardSink();
      if (!rewrites) sink->WithoutRewriteTail();
      Start(speech, sink, realtime ? &stream : nullptr);
      batch_->SetFaults([](const RecognitionRequest& q) {
        RecognitionFault f;
        f.perturb = q.pcm_bytes < 64000;
        return f;
      });
      // Windows: one at a time. Realtime: every partial taken.
      std::size_t n = 0;
      const auto hold_to = [&](std::int64_t to) {
        if (realtime) {
          StreamTo(to);
        } else {
          FeedTo(to);
          ASSERT_TRUE(WaitLogged(++n));
        }
      };
      for (std::int64_t to : {32000, 48000}) hold_to(to);
      ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid).starts_with("my goal"); }))
          << desktop_.Field(kPid);
      for (std::int64_t to : {64000, 80000}) hold_to(to);
      if (rewrites) {
        ASSERT_TRUE(
            test::WaitUntil([&] { return desktop_.Field(kPid).starts_with("my gold dust off"); }))
            << desktop_.Field(kPid);
      }
      const test::DictationRelease rel = ReleaseFed();
      // The service's final ends the sentence with its full stop.
      const std::string want = realtime ? "my gold dust off it." : "my gold dust off it";
      EXPECT_EQ(desktop_.Field(kPid), want);
      EXPECT_EQ(rel.result.final_text, want);
      EXPECT_FALSE(rel.result.copy_fallback);
      ExpectOnlyTargetTouched();
      // At no moment did the field hold the typed word joined with its correction.
      for (const std::string& f : FieldStates(kPid)) {
        EXPECT_EQ(f.find("goald"), std::string::npos) << f;
      }
    }
  }
}

// ---- Realtime streaming mode -----------------------------------------------------------

// "今天" "天气" "不错", 250 ms each, then 0.4 s of pause.
WordCodedSpeech FineWeather() {
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  s.Word("今天", 250ms).Word("天气", 250ms).Word("不错", 250ms).Pause(400ms);
  return s;
}

// The service hears "天汽" until "不错" arrives.
RealtimeFaults RevisingService() {
  RealtimeFaults f;
  f.revise = [](int, const std::string& heard) -> std::string {
    if (heard == "今天天气") return "今天天汽";
    return {};
  };
  return f;
}

TEST_F(DictationEndToEndTest, ARealtimeRevisionRewritesOnlyTheChangedTail) {
  const WordCodedSpeech speech = FineWeather();
  const RealtimeFaults faults = RevisingService();
  Start(speech, KeyboardSink(), &faults);
  ASSERT_TRUE(session_->Realtime().StreamingMode());
  FeedTo(19200);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天汽"; }));
  EXPECT_EQ(desktop_.Backspaces(), 0);
  FeedTo(32000);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天气不错"; }));
  const test::DictationRelease rel = ReleaseFed();

  EXPECT_EQ(desktop_.Field(kPid), "今天天气不错。");
  EXPECT_EQ(rel.result.final_text, "今天天气不错。");
  EXPECT_EQ(desktop_.Backspaces(), 1);
  std::string after;  // what was typed after the Backspace
  bool seen = false;
  for (const test::FakeTextDesktop::Event& e : desktop_.Events()) {
    if (seen) after += e.text;
    seen |= e.kind == "backspace";
  }
  EXPECT_EQ(after, "气不错。");
  ExpectOnlyTargetTouched();
  EXPECT_EQ(rel.result.calibration_reason, "实时终稿已到达，不做整段校准");
  EXPECT_TRUE(rel.result.calibration_text.empty());
  const std::string summary = Summary();
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("reason=实时终稿已到达，不做整段校准"), std::string::npos) << summary;
  // The service got all audio in frames of at most 100 ms, then the finish.
  EXPECT_EQ(realtime_->AudioBytes(), Total());
  EXPECT_LE(realtime_->LargestAudioFrame(), 3200);
  EXPECT_EQ(realtime_->Frames().front().kind, "start");
  // An early flight that left before the final arrived reached the batch recogniser with the
  // whole recording (on a loaded machine the final can come first); its text was not used.
  for (const RecognitionRequest& r : batch_->Requests()) {
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.pcm_bytes, 32000);
  }
}

TEST_F(DictationEndToEndTest, ARealtimeRevisionAtTheCursorNeverDeletesInAnotherProcess) {
  const WordCodedSpeech speech = FineWeather();
  const RealtimeFaults faults = RevisingService();
  Start(speech, nullptr, &faults);  // no channel: typing at the cursor
  FeedTo(19200);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天汽"; }));
  desktop_.SetFrontmost(kOtherPid);
  desktop_.Type(kOtherPid, "别的").IgnoreError();  // the user types elsewhere
  FeedTo(32000);
  // While the key is held the revision waits for the target to come back.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return logs_.Contains("语音输入目标不在前台，改写等待目标回到前台"); }));
  const test::DictationRelease rel = ReleaseFed();
  EXPECT_EQ(desktop_.Field(kOtherPid), "别的");
  EXPECT_EQ(desktop_.Field(kPid), "今天天汽");
  EXPECT_EQ(desktop_.Backspaces(), 0);
  // The final text (the service's final, or the calibration's when the final was not settled)
  // cannot replace what stands in the target while another process is in front: the copy card.
  EXPECT_EQ(rel.result.final_text, "今天天气不错。") << Summary();
  EXPECT_TRUE(rel.result.copy_fallback);
  EXPECT_EQ(rel.result.fallback_reason, DictationFallbackReason::kTargetChanged);
  EXPECT_EQ(host_->CopyCards(), std::vector<std::string>{"今天天气不错。"});
  EXPECT_NE(Summary().find("status=copy_fallback"), std::string::npos) << Summary();
}

TEST_F(DictationEndToEndTest, ARealtimeErrorSwitchesToWindowsFromTheFirstByte) {
  const WordCodedSpeech speech = FineWeather();
  RealtimeFaults faults;
  faults.refuse_start = true;
  Start(speech, KeyboardSink(), &faults);
  FeedTo(35200);
  ASSERT_TRUE(WaitLogged(1));
  EXPECT_TRUE(logs_.Contains("语音输入流式识别不可用，回落窗口模式: session#7 err=实时听写未开始"))
      << logs_.Text();
  EXPECT_FALSE(session_->Realtime().StreamingMode());
  const std::vector<RecognitionRequest> first = batch_->Requests();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].start, 0);
  EXPECT_GE(first[0].pcm_bytes, 32000);
  const test::DictationRelease rel = ReleaseFed();
  EXPECT_EQ(desktop_.Field(kPid), "今天天气不错。");
  EXPECT_EQ(rel.result.final_text, "今天天气不错。");
  EXPECT_EQ(desktop_.Backspaces(), 0);
  ExpectOnlyTargetTouched();
  EXPECT_NE(Summary().find("status=success"), std::string::npos) << Summary();
  // The service saw the start and answered with its error; no audio went out.
  EXPECT_EQ(realtime_->AudioBytes(), 0);
}

}  // namespace
}  // namespace korvalune::core

namespace korvalune::core {
namespace {

TEST_F(DictationEndToEndTest, AnUnsettledRealtimeFinalLeavesTheChoiceToTheCalibration) {
  struct Case {
    const char* name;
    bool never_finished;
  } cases[] = {
      {"never finished (the client gives up after 3 s)", true},
      {"closed before finished", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    RealtimeFaults faults;
    faults.never_finished = c.never_finished;
    faults.close_before_finished = !c.never_finished;
    Start(FineWeather(), KeyboardSink(), &faults);
    FeedTo(25600);
    ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天气不错"; }));
    const test::DictationRelease rel = ReleaseFed();
    EXPECT_NE(rel.result.calibration_reason, "实时终稿已到达，不做整段校准");
    EXPECT_EQ(rel.result.calibration_text, "今天天气不错。");
    EXPECT_EQ(desktop_.Field(kPid), "今天天气不错。");
    EXPECT_EQ(desktop_.Backspaces(), 0);
    EXPECT_NE(Summary().find("status=success"), std::string::npos) << Summary();
  }
}

}  // namespace
}  // namespace korvalune::core
