// The stream session with a recogniser that hears word-coded speech: the window schedule as
// the recogniser sees it, the release flush, merge retries, failures, cancellation, and the
// write layer's channel choice, demotion and fallback over a scripted channel.
#include "core/dictation/stream_session.h"

#include <gtest/gtest.h>

#include <future>
#include <initializer_list>

#include "base/format.h"
#include "base/text.h"
#include "dictation_fakes.h"
#include "log/vlog.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using test::FakeTextDesktop;
using test::ScriptedSTT;
using test::ScriptedTextSink;
using test::WordCodedSpeech;
using Requests = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr int kPid = 100;

// n distinct Chinese words of 250 ms (8000 B) each, back to back from byte 0.
WordCodedSpeech Words(int n, base::Duration word = 250ms) {
  static constexpr const char* kWords[] = {"今天", "天气", "不错", "我们", "一起", "去",   "公园",
                                           "散步", "然后", "吃",   "晚饭", "好吗", "明天", "还要",
                                           "上班", "所以", "早点", "回家", "休息", "吧"};
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  for (int i = 0; i < n; ++i) s.Word(kWords[i % 20], word);
  return s;
}

std::string Joined(const WordCodedSpeech& s) { return s.Text(); }

class StreamSessionTest : public ::testing::Test {
 public:
  StreamSessionTest() { log::SetLevel(log::Level::kDebug); }
  ~StreamSessionTest() override {
    EndSession();
    log::SetLevel(log::Level::kInfo);
  }
  // Drops the session and waits until it is gone: a background finaliser may hold it a little
  // longer, and its workers read the script and the desktop.
  void EndSession() {
    if (streaming_ != nullptr) streaming_->AnswerFinish();
    std::weak_ptr<DictationStreamSession> weak = session_;
    session_.reset();
    EXPECT_TRUE(test::WaitUntil([&] { return weak.expired(); }, "the session's end"));
  }

  void Start(const WordCodedSpeech& speech, ScriptedSTT::Answer answer = {},
             std::shared_ptr<DictationTextSink> sink = nullptr, base::Error init_err = {}) {
    EndSession();
    trace_ = VoiceInputLatencyTrace::New(7, {}, {}, TraceTime::Now(clock_));
    speech_ = &speech;
    stt_ = std::make_shared<ScriptedSTT>(speech, std::move(answer));
    host_ = std::make_unique<test::TestDictationHost>(desktop_, stt_);
    if (sink == nullptr && !init_err) {
      sink = sink_ =
          std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard);
    }
    session_ =
        std::make_shared<DictationStreamSession>(*host_, 7, std::move(sink), std::move(init_err),
                                                 trace_, base::Context::Background(), clock_);
  }
  // A session over a streaming recogniser whose hypothesis the test sets (windows and
  // calibrations go to a scripted recogniser), on the real clock (the pacer types within its
  // 300 ms budget) or on the test's.
  void StartStreaming(const WordCodedSpeech& speech, std::shared_ptr<DictationTextSink> sink,
                      bool test_clock = false) {
    EndSession();
    fed_ = 0;
    test_clock_ = test_clock;
    speech_ = &speech;
    stt_ = std::make_shared<ScriptedSTT>(speech);
    streaming_ = std::make_shared<test::ScriptedStreamingSTT>(stt_);
    host_ = std::make_unique<test::TestDictationHost>(desktop_, streaming_);
    if (test_clock) {
      trace_ = VoiceInputLatencyTrace::New(7, {}, {}, TraceTime::Now(clock_));
      session_ = std::make_shared<DictationStreamSession>(
          *host_, 7, std::move(sink), base::Error(), trace_, base::Context::Background(), clock_);
    } else {
      session_ = std::make_shared<DictationStreamSession>(*host_, 7, std::move(sink), base::Error(),
                                                          trace_);
    }
    ASSERT_TRUE(session_->Realtime().StreamingMode());
  }
  // `bytes` more audio arrive and the service hears `text` in them; returns once the session fed
  // them and took the text. The text comes after its audio, as a service's does: a read woken by
  // the text has the audio, so the text is counted from the end of it. The session's tick feeds
  // what a read did not take: on the test's clock, the clock moves on to it.
  void Hear(const std::string& text, std::int64_t bytes) {
    FeedTo(fed_ + bytes);
    streaming_->SetText(text);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          if (streaming_->Fed() == fed_ && session_->Hypothesis() == text) return true;
          if (test_clock_) {
            EXPECT_TRUE(env_.FastForwardBy(DictationStreamSession::kTick));
          }
          return false;
        },
        "the read"));
  }
  // Feeds the script up to `bytes` in 640-byte chunks.
  void FeedTo(std::int64_t bytes) {
    const std::string& pcm = speech_->pcm();
    while (fed_ < bytes) {
      const std::int64_t n = std::min<std::int64_t>(640, bytes - fed_);
      session_->AddPCM(std::string_view(pcm).substr(static_cast<std::size_t>(fed_),
                                                    static_cast<std::size_t>(n)));
      fed_ += n;
    }
  }
  void WaitRequests(std::size_t n) {
    ASSERT_TRUE(test::WaitUntil([&] { return stt_->Requests().size() >= n; }, "requests"));
  }
  DictationStreamResult CloseAndResult() {
    session_->Close();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), test::kWaitBound);
    std::optional<DictationStreamResult> r = session_->WaitResult(ctx);
    cancel();
    EXPECT_TRUE(r.has_value());
    return r.value_or(DictationStreamResult{});
  }

  // Time moves through env_: FastForwardBy wherever the session's sequences come to rest,
  // AdvanceClock where a recognition is held on them (they are never idle then).
  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  FakeTextDesktop desktop_;
  VoiceInputLatencyTrace trace_ = VoiceInputLatencyTrace::New(7, {}, {}, TraceTime::Now(clock_));
  const WordCodedSpeech* speech_ = nullptr;
  std::shared_ptr<ScriptedSTT> stt_;
  std::shared_ptr<ScriptedTextSink> sink_;
  std::unique_ptr<test::TestDictationHost> host_;
  std::shared_ptr<test::ScriptedStreamingSTT> streaming_;
  bool test_clock_ = false;  // the streaming session runs on clock_
  std::shared_ptr<DictationStreamSession> session_;
  std::int64_t fed_ = 0;
};

TEST_F(StreamSessionTest, WindowsFollowTheScheduleAndTheFieldGetsTheWholeUtterance) {
  const WordCodedSpeech speech = Words(22);  // 176000 B
  Start(speech);
  // Each step makes exactly one window ready; the worker takes it before the next step.
  const std::int64_t steps[] = {32000, 48000, 64000, 80000, 96000, 128000, 160000};
  std::size_t n = 0;
  for (std::int64_t to : steps) {
    FeedTo(to - 1);
    FeedTo(to);
    WaitRequests(++n);
  }
  // Text stands typed (the pacer's first step), so the final pass skips a short tail.
  ASSERT_TRUE(
      test::WaitUntil([&] { return session_->Writes().HasInserted(); }, "the first typed text"));
  FeedTo(176000);            // not ready: the next window needs 192000
  session_->FlushPending();  // 16000 B after the last window: not worth a window
  const DictationStreamResult r = CloseAndResult();
  EXPECT_EQ(stt_->Requests(), (Requests{{0, 32000},
                                        {0, 48000},
                                        {0, 64000},
                                        {0, 80000},
                                        {0, 96000},
                                        {32000, 96000},
                                        {64000, 96000}}));
  EXPECT_TRUE(r.inserted);
  // The last two words lie in the 16000 B after the last window, too short for another.
  EXPECT_EQ(r.inserted_text, Joined(Words(20)));
  EXPECT_EQ(desktop_.Field(kPid), r.inserted_text);
  EXPECT_EQ(desktop_.Backspaces(), 0);
  EXPECT_EQ(r.full_audio_bytes, 176000);
  EXPECT_FALSE(r.err);

  session_->AddPCM(std::string(640, '\x10'));  // after the close: dropped
  EXPECT_EQ(session_->FullPCMByteCount(), 176000);
}

TEST_F(StreamSessionTest, ShortUtterancesBecomeOneFinalWindowFromTheStart) {
  struct Case {
    const char* name;
    int words;
    base::Duration word;
    bool flushed;  // by the release flush (more than 16000 B) or else by the final pass
  } cases[] = {{"0.8 s", 2, 400ms, true}, {"0.4 s", 1, 400ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WordCodedSpeech speech = Words(c.words, c.word);
    desktop_.Reset();
    fed_ = 0;
    Start(speech);
    const auto length = static_cast<std::int64_t>(speech.pcm().size());
    FeedTo(length);
    session_->FlushPending();
    if (c.flushed) WaitRequests(1);
    const DictationStreamResult r = CloseAndResult();
    EXPECT_EQ(stt_->Requests(), (Requests{{0, length}}));
    EXPECT_EQ(r.inserted_text, Joined(speech));
    EXPECT_EQ(desktop_.Field(kPid), Joined(speech));
    EndSession();
  }
}

TEST_F(StreamSessionTest, MergeFailuresReWindowThenResyncTheWholeRecording) {
  const WordCodedSpeech speech = Words(20);  // 160000 B
  struct Case {
    const char* name;
    std::function<bool(const WordCodedSpeech::Hearing&, std::int64_t bytes)> garbled;
    Requests tail;  // requests after the five prefix windows
    std::int64_t failures;
  } cases[] = {
      {"a failed sliding window is recognised again from the previous window's start",
       [](const auto& h, std::int64_t bytes) { return h.start == 32000 && bytes == 96000; },
       {{32000, 96000}, {0, 128000}, {64000, 96000}},
       1},
      {"a re-window from the start that is obviously shorter is not retried",
       [](const auto& h, std::int64_t bytes) {
         return (h.start == 32000 && bytes == 96000) || (h.start == 0 && bytes == 128000);
       },
       {{32000, 96000}, {0, 128000}, {64000, 96000}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    fed_ = 0;
    auto garbled = c.garbled;
    Start(speech,
          [garbled](int, const WordCodedSpeech::Hearing& h,
                    std::int64_t bytes) -> std::optional<base::Result<std::string>> {
            if (garbled(h, bytes))
              return base::Result<std::string>(h.start == 0 ? "今天" : "zzz qqq");
            return std::nullopt;
          });
    test::LogCapture logs;
    // Each step waits for every request it causes: the re-window after the failed window at
    // 128000 must be sent before more audio arrives, or it would cover that audio too.
    const std::pair<std::int64_t, std::size_t> steps[] = {
        {32000, 1}, {48000, 2}, {64000, 3}, {80000, 4}, {96000, 5}, {128000, 7}, {160000, 8}};
    for (auto [to, requests] : steps) {
      FeedTo(to);
      WaitRequests(requests);
    }
    // Text stands typed (the pacer's first step, on its own worker): the final pass then takes
    // no window, the last one having reached the end of the audio.
    ASSERT_TRUE(
        test::WaitUntil([&] { return session_->Writes().HasInserted(); }, "the first typed text"));
    const DictationStreamResult r = CloseAndResult();
    Requests got = stt_->Requests();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(Requests(got.begin() + 5, got.end()), c.tail);
    EXPECT_EQ(session_->ReconcileFailures(), c.failures);
    EXPECT_EQ(r.inserted_text, Joined(speech));
    EXPECT_EQ(desktop_.Field(kPid), Joined(speech));
    EXPECT_TRUE(logs.Contains("语音输入流式对齐失败"));
    EndSession();
  }
}

TEST_F(StreamSessionTest, FailedWindowsAreDroppedAndTheFirstErrorSurvivesOnlyWithoutText) {
  const WordCodedSpeech speech = Words(6);  // 48000 B
  Start(speech,
        [](int index, const WordCodedSpeech::Hearing&,
           std::int64_t) -> std::optional<base::Result<std::string>> {
          return base::Result<std::string>(
              std::unexpected(base::Error("STT API 错误 503: upstream " + std::to_string(index))));
        });
  FeedTo(32000);
  WaitRequests(1);
  FeedTo(48000);
  WaitRequests(2);  // the session goes on after a failure
  const DictationStreamResult r = CloseAndResult();
  EXPECT_FALSE(r.inserted);
  EXPECT_EQ(r.err.Message(), "STT API 错误 503: upstream 0");
  EXPECT_EQ(desktop_.Events().size(), 0u);
}

TEST_F(StreamSessionTest, TypingFailureAtTheCursorStopsRecognition) {
  const WordCodedSpeech speech = Words(12);
  Start(speech, {}, nullptr, {});
  // No channel and no opening error: cursor-append mode through the host.
  EndSession();
  session_ = std::make_shared<DictationStreamSession>(*host_, 7, nullptr, base::Error(), trace_,
                                                      base::Context::Background(), clock_);
  desktop_.RejectTyping(true);
  FeedTo(32000);
  WaitRequests(1);
  FeedTo(48000);  // the second window commits text, whose typing fails
  WaitRequests(2);
  ASSERT_TRUE(test::WaitUntil([&] { return static_cast<bool>(session_->FirstError()); }));
  FeedTo(96000);
  const DictationStreamResult r = CloseAndResult();
  EXPECT_EQ(stt_->Requests().size(), 2u);
  EXPECT_FALSE(r.inserted);
  EXPECT_EQ(r.err.Message(), "keyboard event post failed");
}

TEST_F(StreamSessionTest, CancelAbandonsTheChannelAndStillPutsAResult) {
  const WordCodedSpeech speech = Words(6);
  Start(speech);
  FeedTo(32000);
  WaitRequests(1);
  session_->Cancel();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), test::kWaitBound);
  std::optional<DictationStreamResult> r = session_->WaitResult(ctx);
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->full_audio_bytes, 32000);
  EXPECT_EQ(sink_->Calls().back(), "Abandon");
  EXPECT_TRUE(session_->Writes().TextSessionDone());
}

TEST_F(StreamSessionTest, TheTickRecognisesWhatArrivedWithoutAWake) {
  const WordCodedSpeech speech = Words(6);
  Start(speech,
        [](int index, const WordCodedSpeech::Hearing&,
           std::int64_t) -> std::optional<base::Result<std::string>> {
          if (index == 0) return base::Result<std::string>(std::unexpected(base::Error("boom")));
          return std::nullopt;
        });
  FeedTo(32000);
  WaitRequests(1);
  ASSERT_TRUE(env_.RunUntilIdle());
  // A window's worth more arrives while the run is busy: its wake may be handled before the
  // audio is in; the tick picks the window up.
  FeedTo(48000);
  ASSERT_TRUE(env_.FastForwardBy(DictationStreamSession::kTick));
  WaitRequests(2);
  EXPECT_EQ(stt_->Requests()[1], (std::pair<std::int64_t, std::int64_t>{0, 48000}));
}

// ---- Write layer -----------------------------------------------------------------------

class WriteLayerTest : public StreamSessionTest {
 public:
  ~WriteLayerTest() override { EndSession(); }
  void Open(ScriptedTextSink::Kind kind, base::Error init_err = {}) {
    speech_holder_ = Words(1);
    if (init_err) {
      Start(speech_holder_, {}, nullptr, init_err);
      return;
    }
    sink_ = std::make_shared<ScriptedTextSink>(desktop_, kind);
    Start(speech_holder_, {}, sink_);
  }
  base::Error Write(std::string_view text, bool boundary = false) {
    base::Result<DictationWriteStats> written =
        session_->Writes().WriteCommitText(text, boundary, 1);
    return written ? base::Error() : written.error();
  }
  // The channel types "今天", then reports a target change for the next write while another
  // process (200) is in front: that write demotes the session to typing at the cursor and
  // returns what it returned.
  base::Error DemoteWhileAnotherIsInFront() {
    Open(ScriptedTextSink::Kind::kReplace);
    EXPECT_FALSE(Write("今天"));
    sink_->ScriptNext({{DictationTextSessionMode::kCursor,
                        DictationTextMutationOutcome::kNotApplied, VoiceInputOutcome::kNotApplied},
                       text::ErrDictationTextTargetChanged(),
                       false});
    desktop_.SetFrontmost(200);
    return Write("今天天气");
  }
  WordCodedSpeech speech_holder_{WordCodedSpeech::Language::kChinese};
};

TEST_F(WriteLayerTest, KeyboardChannelAppendsOnlyWhatExtendsTheWrittenText) {
  Open(ScriptedTextSink::Kind::kKeyboard);
  EXPECT_FALSE(Write("你好"));
  EXPECT_FALSE(Write("你好世界"));
  EXPECT_FALSE(Write("我说你好世界"));  // a correction: deferred to the release pass
  EXPECT_EQ(desktop_.Field(kPid), "你好世界");
  EXPECT_EQ(session_->Writes().InsertedText(), "你好世界");
  EXPECT_EQ(session_->Writes().AppliedTextValue(), "你好世界");
  EXPECT_EQ(session_->Writes().InputOutcomeValue(), VoiceInputOutcome::kApplied);
  const base::Result<DictationWriteStats> written =
      session_->Writes().WriteCommitText("我说你好世界再见", true, 1);
  ASSERT_TRUE(written.has_value());
  const DictationWriteStats& s = *written;
  EXPECT_EQ(s.mode, "committed_boundary_append");
  EXPECT_EQ(s.appended_chars, 2);
  EXPECT_EQ(desktop_.Field(kPid), "你好世界再见");
}

TEST_F(WriteLayerTest, AfterTheHandOffWritesOnlyRecordTheirText) {
  Open(ScriptedTextSink::Kind::kKeyboard);
  EXPECT_FALSE(Write("你好"));
  session_->Writes().NoteHandoffBaseline();
  EXPECT_FALSE(Write("你好世"));  // the baseline alone hands nothing off
  host_->BumpHandoffEpoch();
  EXPECT_FALSE(Write("你好世界"));
  EXPECT_EQ(session_->Writes().InsertedText(), "你好世界");
  EXPECT_EQ(desktop_.Field(kPid), "你好世");
  EXPECT_FALSE(session_->Writes().TextSessionFallback());
}

// Typing at the cursor checks the hand-off under the write lease: a hand-off that lands while
// the write waits for the lease (after the engine decided to type) leaves the field alone.
TEST_F(WriteLayerTest, AHandOffWhileACursorWriteWaitsForTheLeaseTypesNothing) {
  speech_holder_ = Words(1);
  Start(speech_holder_, {}, nullptr);
  EndSession();
  session_ = std::make_shared<DictationStreamSession>(*host_, 7, nullptr, base::Error(), trace_,
                                                      base::Context::Background(), clock_);
  EXPECT_FALSE(Write("你好"));
  session_->Writes().NoteHandoffBaseline();
  host_->BeforeNextCursorLease([&] { host_->BumpHandoffEpoch(); });
  EXPECT_FALSE(Write("你好世界"));
  EXPECT_EQ(desktop_.Field(kPid), "你好");
  EXPECT_EQ(session_->Writes().InsertedText(), "你好世界");  // recorded, as after any hand-off
  EXPECT_FALSE(session_->FirstError());
}

TEST_F(WriteLayerTest, RefusalsAndChannelErrorsEndInFallbackWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(WriteLayerTest&)> arrange;
    bool owned_range;
    const char* err;
    DictationFallbackReason reason;
  } cases[] = {
      {"lease refused at shutdown", [](WriteLayerTest& t) { t.host_->lease().MarkShuttingDown(); },
       false, "dictation text session expired", DictationFallbackReason::kSessionExpired},
      {"append fails",
       [](WriteLayerTest& t) { t.sink_->FailAppend(text::ErrDictationTextOwnershipLost()); }, false,
       "dictation text ownership lost", DictationFallbackReason::kOwnershipLost},
      {"owned range reports an unknown failure",
       [](WriteLayerTest& t) {
         t.sink_->ScriptNext(
             {{DictationTextSessionMode::kOwnedRange, DictationTextMutationOutcome::kNotApplied,
               VoiceInputOutcome::kNotApplied},
              base::Error("AX write refused"),
              false});
       },
       true, "AX write refused", DictationFallbackReason::kMutationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    Open(c.owned_range ? ScriptedTextSink::Kind::kOwnedRange : ScriptedTextSink::Kind::kKeyboard);
    c.arrange(*this);
    const base::Error err = Write("今天");
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_TRUE(session_->Writes().TextSessionFallback());
    EXPECT_EQ(session_->Writes().TextSessionFallbackReason(), c.reason);
    EXPECT_EQ(session_->Writes().InsertedText(), "今天");  // recorded for the release path
    EXPECT_FALSE(session_->Writes().HasInserted());
    EXPECT_EQ(desktop_.Field(kPid), "");
    // Later writes only record.
    const std::size_t calls = sink_->Calls().size();
    EXPECT_FALSE(Write("今天天气"));
    EXPECT_EQ(sink_->Calls().size(), calls);
    EXPECT_EQ(session_->Writes().InsertedText(), "今天天气");
    EXPECT_EQ(session_->FirstError().Message(), c.err);
    EndSession();
  }
}

TEST_F(WriteLayerTest, AnOpeningErrorMakesEveryWriteRecordAndReturnIt) {
  Open(ScriptedTextSink::Kind::kKeyboard, text::ErrDictationTextOwnershipLost());
  EXPECT_TRUE(session_->Writes().HasTextSession());
  for (const char* text : {"今天", "今天天气"}) {
    EXPECT_EQ(Write(text).Message(), "dictation text ownership lost");
    EXPECT_EQ(session_->Writes().InsertedText(), text);
  }
  EXPECT_EQ(session_->Writes().TextSessionFallbackReason(),
            DictationFallbackReason::kOwnershipLost);
  EXPECT_TRUE(desktop_.Events().empty());
}

TEST_F(WriteLayerTest, ACommittedOutcomeWithAnErrorCountsAsWrittenAndClosesTheChannel) {
  Open(ScriptedTextSink::Kind::kOwnedRange);
  sink_->ScriptNext({{DictationTextSessionMode::kOwnedRange,
                      DictationTextMutationOutcome::kCommitted, VoiceInputOutcome::kApplied},
                     base::Error("selection restore failed"),
                     true});
  EXPECT_FALSE(Write("今天"));
  EXPECT_TRUE(session_->Writes().HasInserted());
  EXPECT_TRUE(session_->Writes().TextSessionDone());
  EXPECT_FALSE(Write("今天天气"));
  EXPECT_EQ(sink_->Calls(), std::vector<std::string>{"Begin:今天"});
  EXPECT_EQ(desktop_.Field(kPid), "今天");
  EXPECT_EQ(session_->Writes().InsertedText(), "今天天气");
}

TEST_F(WriteLayerTest, ATargetChangeDemotesTheChannelToTypingAtTheCursor) {
  Open(ScriptedTextSink::Kind::kReplace);
  EXPECT_FALSE(Write("今天"));
  sink_->ScriptNext({{DictationTextSessionMode::kCursor, DictationTextMutationOutcome::kNotApplied,
                      VoiceInputOutcome::kNotApplied},
                     text::ErrDictationTextTargetChanged(),
                     false});
  test::LogCapture logs;
  EXPECT_EQ(Write("今天天气").Message(), "dictation text target changed");
  EXPECT_EQ(sink_->Calls().back(), "Abandon");
  EXPECT_EQ(host_->fallback_requests(), 1);
  EXPECT_EQ(host_->fallback_applied_text(), "今天");
  EXPECT_FALSE(session_->Writes().TextSessionFallback());
  EXPECT_FALSE(session_->Writes().HasTextSession());
  EXPECT_TRUE(logs.Contains("语音输入流式文本会话失效，降级为光标续写"));
  // The next text is typed at the cursor as the difference against the text standing there.
  EXPECT_FALSE(Write("今天天气不错"));
  EXPECT_EQ(desktop_.Events().back(), (FakeTextDesktop::Event{kPid, "type", "天气不错"}));
  EXPECT_EQ(desktop_.Field(kPid), "今天天气不错");
  EXPECT_EQ(session_->Writes().InsertedText(), "今天天气不错");
}

// After a demotion, typing at the cursor keeps the channel's process as the dictation's one
// target: while another process is in front the text waits (nothing is typed there) and it
// follows once the target is back.
TEST_F(WriteLayerTest, TypingAtTheCursorWaitsWhileAnotherProcessIsInFront) {
  EXPECT_EQ(DemoteWhileAnotherIsInFront().Message(), "dictation text target changed");
  ASSERT_FALSE(session_->Writes().HasTextSession());
  EXPECT_EQ(Write("今天天气不错").Message(), "dictation target not in front");
  EXPECT_EQ(Write("今天天气不错我们").Message(), "dictation target not in front");
  EXPECT_EQ(desktop_.Field(200), "");
  desktop_.SetFrontmost(kPid);
  EXPECT_FALSE(Write("今天天气不错我们"));
  EXPECT_EQ(desktop_.Field(kPid), "今天天气不错我们");
  for (int pid : desktop_.TouchedPids()) EXPECT_EQ(pid, kPid);
}

TEST_F(WriteLayerTest, AWriteThatWaitsCarriesWhatItWouldTypeAndIsNoError) {
  EXPECT_TRUE(DemoteWhileAnotherIsInFront());  // demoted to typing at the cursor
  ASSERT_FALSE(session_->Writes().HasTextSession());
  const base::Error first = session_->FirstError();

  const base::Result<DictationWriteStats> waiting =
      session_->Writes().WriteCommitText("今天天气不错", false, 1);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(base::Is(waiting.error(), text::ErrDictationTargetNotInFront()));
  const DictationWriteStats* tried = base::As<DictationWriteStats>(waiting.error());
  ASSERT_NE(tried, nullptr);
  EXPECT_EQ(tried->existing_chars, 2);
  EXPECT_EQ(tried->desired_chars, 6);
  EXPECT_EQ(tried->common_prefix_chars, 2);
  EXPECT_EQ(tried->appended_chars, 4);
  EXPECT_FALSE(tried->non_prefix);
  // Waiting for the target is not a failure of the dictation.
  EXPECT_TRUE(first.SameAs(session_->FirstError()));
}

// The owned range proves its writes by reading the field back: once it loses its field it is not
// replaced by typing blind, and the dictation's text goes to the copy fallback.
TEST_F(WriteLayerTest, ALostOwnedRangeIsNotDemoted) {
  Open(ScriptedTextSink::Kind::kOwnedRange);
  EXPECT_FALSE(Write("今天"));
  sink_->ScriptNext({{DictationTextSessionMode::kOwnedRange,
                      DictationTextMutationOutcome::kNotApplied, VoiceInputOutcome::kNotApplied},
                     text::ErrDictationTextTargetChanged(),
                     false});
  EXPECT_EQ(Write("今天天气").Message(), "dictation text target changed");
  EXPECT_EQ(host_->fallback_requests(), 0);
  EXPECT_TRUE(session_->Writes().TextSessionFallback());
  EXPECT_EQ(session_->Writes().TextSessionFallbackReason(),
            DictationFallbackReason::kTargetChanged);
  EXPECT_FALSE(Write("今天天气不错"));
  EXPECT_EQ(desktop_.Field(kPid), "今天");
}

TEST_F(WriteLayerTest, FreezingFailsIntoFallbackAndAChannelWithoutTextIsNoError) {
  Open(ScriptedTextSink::Kind::kKeyboard);
  sink_->FailFreeze(text::ErrDictationFrozenTargetChanged());
  EXPECT_EQ(session_->Writes().FreezeTextSessionTarget().Message(),
            "dictation frozen target changed");
  EXPECT_EQ(session_->Writes().TextSessionFallbackReason(),
            DictationFallbackReason::kTargetChanged);
  EXPECT_FALSE(session_->Writes().FreezeTextSessionTarget());  // in fallback: nothing to freeze
}

// Each value is written as its word and reads back from it; the other words read as no value.
template <typename E, std::size_t N>
void ExpectWordsRoundTrip(const std::pair<E, std::string_view> (&words)[N],
                          std::string_view (*name)(E), std::optional<E> (*parse)(std::string_view),
                          std::initializer_list<std::string_view> others) {
  for (const auto& [value, word] : words) {
    EXPECT_EQ(name(value), word);
    EXPECT_EQ(parse(word), value) << word;
  }
  for (std::string_view other : others) EXPECT_EQ(parse(other), std::nullopt) << other;
}

TEST(DictationWords, OutcomesAndReasonsRoundTripThroughTheirWords) {
  const std::pair<VoiceInputOutcome, std::string_view> outcomes[] = {
      {VoiceInputOutcome::kUnknown, "unknown"},
      {VoiceInputOutcome::kNotApplied, "not_applied"},
      {VoiceInputOutcome::kApplied, "applied"},
      {VoiceInputOutcome::kAppliedDegraded, "applied_degraded"},
      {VoiceInputOutcome::kRetainedExact, "retained_exact"},
  };
  ExpectWordsRoundTrip(outcomes, VoiceInputOutcomeName, ParseVoiceInputOutcome,
                       {"", "Applied", "applied ", "none", "made up"});
  // Nothing reported is written as nothing.
  EXPECT_EQ(VoiceInputOutcomeName(VoiceInputOutcome::kNone), "");

  using R = DictationFallbackReason;
  const std::pair<R, std::string_view> reasons[] = {
      {R::kNone, "none"},
      {R::kUnknown, "unknown"},
      {R::kCommitFailed, "commit_failed"},
      {R::kTextTooLong, "text_too_long"},
      {R::kOwnershipLost, "ownership_lost"},
      {R::kStreamTimeout, "stream_timeout"},
      {R::kTargetChanged, "target_changed"},
      {R::kMutationFailed, "mutation_failed"},
      {R::kSessionExpired, "session_expired"},
      {R::kTerminalUnproven, "terminal_unproven"},
      {R::kSessionInitFailed, "session_init_failed"},
      {R::kTerminalTextChanged, "terminal_text_changed"},
      {R::kPasswordField, "password_field"},
      {R::kPasswordFieldUnknown, "password_field_unknown"},
  };
  ExpectWordsRoundTrip(reasons, DictationFallbackReasonName, ParseDictationFallbackReason,
                       {"", "target changed", "Target_Changed", "made up"});
}

TEST(DictationWords, TheStrongestOutcomeStands) {
  using O = VoiceInputOutcome;
  struct Merge {
    O current;
    O next;
    O want;
  } merges[] = {{O::kApplied, O::kNone, O::kApplied},
                {O::kApplied, O::kNotApplied, O::kApplied},
                {O::kApplied, O::kAppliedDegraded, O::kAppliedDegraded},
                {O::kNone, O::kNotApplied, O::kNotApplied},
                {O::kUnknown, O::kApplied, O::kApplied},
                {O::kRetainedExact, O::kApplied, O::kRetainedExact}};
  for (const Merge& m : merges) {
    EXPECT_EQ(MergeVoiceInputOutcome(m.current, m.next), m.want)
        << VoiceInputOutcomeName(m.current) << "+" << VoiceInputOutcomeName(m.next);
  }
}

// The channel's errors are known by identity, wherever they sit in the wrapped tree; another
// error with the same text is not one of them.
TEST(DictationWords, ChannelErrorsAreKnownByIdentityThroughWrapping) {
  using R = DictationFallbackReason;
  struct Case {
    const char* name;
    base::Error err;
    R reason;
    bool demotable;
  } cases[] = {
      {"frozen target, wrapped",
       base::Error::Wrap("typing failed", {text::ErrDictationFrozenTargetChanged()}),
       R::kTargetChanged, false},
      {"moved target, two levels down",
       base::Errorf("commit: %w",
                    base::Error::Wrap("typing failed",
                                      {base::Error("x"), text::ErrDictationTextTargetChanged()})),
       R::kTargetChanged, true},
      {"the channel's own wrap of a moved target", text::ErrDictationTargetUnavailable(),
       R::kTargetChanged, true},
      {"ownership lost", base::Errorf("commit: %w", text::ErrDictationTextOwnershipLost()),
       R::kOwnershipLost, false},
      {"lease refused", base::Error::Wrap("w", {text::ErrDictationTextSessionExpired()}),
       R::kSessionExpired, true},
      {"this dictation's writes ended", ErrDictationWritesEnded(), R::kSessionExpired, true},
      {"too long", base::Errorf("begin: %w", text::ErrDictationTextTooLong()), R::kTextTooLong,
       false},
      {"a password field", base::Errorf("append: %w", text::ErrDictationPasswordField()),
       R::kPasswordField, false},
      {"a field that cannot be told a password field or not",
       base::Errorf("append: %w", text::ErrDictationPasswordFieldUnknown()),
       R::kPasswordFieldUnknown, false},
      {"the text of a moved target, another value", base::Error("dictation text target changed"),
       R::kCommitFailed, false},
      {"the text of an expired session, another value",
       base::Error::Wrap("w", {base::Error("dictation text session expired")}), R::kCommitFailed,
       false},
      {"another error", base::Error("x"), R::kCommitFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyDictationFallbackReason(c.err, R::kCommitFailed), c.reason);
    EXPECT_EQ(IsDictationTextSessionDemotableError(c.err), c.demotable);
  }
  // The ended dictation's refusal reads as the lease's but is not the lease's value: the
  // runtime's failure card tells them apart.
  EXPECT_EQ(ErrDictationWritesEnded().Message(), text::ErrDictationTextSessionExpired().Message());
  EXPECT_FALSE(base::Is(ErrDictationWritesEnded(), text::ErrDictationTextSessionExpired()));
}

TEST(DictationWords, WriteErrorsWaitHandOffOrFallBackByIdentity) {
  using K = DictationWriteErrorKind;
  struct Case {
    const char* name;
    base::Error err;
    K kind;
  } cases[] = {
      {"not in front", text::ErrDictationTargetNotInFront(), K::kWait},
      {"not in front, wrapped", base::Errorf("append: %w", text::ErrDictationTargetNotInFront()),
       K::kWait},
      {"handed off", text::ErrDictationInputHandedOff(), K::kHandedOff},
      {"handed off, wrapped", base::Error::Wrap("post", {text::ErrDictationInputHandedOff()}),
       K::kHandedOff},
      // A frozen target that moved is a failure of the channel; typing at the cursor makes it a
      // wait itself while the key is held.
      {"frozen target", text::ErrDictationFrozenTargetChanged(), K::kFallBack},
      {"moved target", text::ErrDictationTextTargetChanged(), K::kFallBack},
      {"writes ended", ErrDictationWritesEnded(), K::kFallBack},
      {"the text of not in front, another value",
       base::Error(text::ErrDictationTargetNotInFront().Message()), K::kFallBack},
      {"another error", base::Error("x"), K::kFallBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyDictationWriteError(c.err), c.kind);
  }
}

}  // namespace
}  // namespace korvalune::core

// ---- Release ---------------------------------------------------------------------------

namespace korvalune::core {
namespace {

// 8 words (64000 B) and then 0.4 s of near silence (less than a window step), the release
// falling between them.
WordCodedSpeech EightWordsThenPause() {
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  const char* words[] = {"今天", "天气", "不错", "我们", "一起", "去", "公园", "散步"};
  for (const char* w : words) s.Word(w, 250ms, std::string(w) == "天气" ? "天汽" : "");
  s.Pause(400ms);
  return s;
}

class ReleaseTest : public StreamSessionTest {
 public:
  ~ReleaseTest() override { EndSession(); }
  // Holds the key over the first 64000 B, one window at a time.
  void Hold() {
    std::size_t n = 0;
    for (std::int64_t to : {32000, 48000, 64000}) {
      FeedTo(to);
      WaitRequests(++n);
      n = stt_->Requests().size();
    }
    // The pacer has typed its first step.
    ASSERT_TRUE(test::WaitUntil([&] { return session_->Writes().HasInserted(); }));
  }
  // What the recording's finaliser does at release; `between` runs after the baseline.
  DictationStreamResult Release(std::function<void()> between = {}) {
    session_->Writes().FreezeTextSessionTarget().IgnoreError();
    session_->Writes().NoteHandoffBaseline();
    session_->FlushPending();
    session_->Release().NoteRelease();
    if (between) between();
    FeedTo(static_cast<std::int64_t>(speech_->pcm().size()));
    return session_->Release().CloseAndWait();
  }
  std::string Say(int words) {
    const WordCodedSpeech s = EightWordsThenPause();
    std::string out;
    for (int i = 0; i < words; ++i) out += s.segments()[static_cast<std::size_t>(i)].word;
    return out;
  }
  WordCodedSpeech speech_holder_ = EightWordsThenPause();
};

TEST_F(ReleaseTest, TheEarlyFlightCalibratesAndTheFieldHoldsTheFinalText) {
  Start(speech_holder_);
  Hold();
  test::LogCapture logs;
  const DictationStreamResult r = Release();
  EXPECT_EQ(r.final_text, Say(8));
  EXPECT_EQ(desktop_.Field(kPid), Say(8));
  EXPECT_FALSE(r.copy_fallback);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(r.calibration_text, Say(8));
  EXPECT_EQ(r.calibration_reason, "整段结果一致，保留流式文本");
  EXPECT_EQ(desktop_.Backspaces(), 0);
  // Three windows and the early flight over the 64000 B before the silent tail.
  EXPECT_EQ(stt_->Requests(), (Requests{{0, 32000}, {0, 48000}, {0, 64000}, {0, 64000}}));
  EXPECT_TRUE(logs.Contains("calibrationSource=early_flight"));
  EXPECT_EQ(sink_->Calls().back(), "Commit:" + Say(8));
}

TEST_F(ReleaseTest, AnExactWholeUtteranceCorrectsPerturbedWindowsThroughTheChannel) {
  Start(speech_holder_);
  stt_->SetPerturb([](std::int64_t, std::int64_t bytes) { return bytes < 64000; });
  FeedTo(32000);
  WaitRequests(1);
  FeedTo(48000);
  WaitRequests(2);
  ASSERT_TRUE(test::WaitUntil([&] { return !desktop_.Field(kPid).empty(); }));
  const DictationStreamResult r = Release();
  // The two perturbed prefix windows agreed on "今天天汽", which was typed; the final pass's
  // window from byte 0 corrects that word by one edit: the tail from it is rewritten (or, when
  // the final commit comes first, replaced there), never joined.
  bool rewritten = false;
  for (const std::string& call : sink_->Calls()) rewritten |= call.starts_with("Rewrite:");
  EXPECT_TRUE(rewritten || r.replaced);
  EXPECT_EQ(desktop_.Field(kPid), Say(8) + "。");
  EXPECT_EQ(r.final_text, Say(8) + "。");
  EXPECT_EQ(desktop_.TouchedPids(), std::vector<int>{kPid});
}

TEST_F(ReleaseTest, AUserHandOffKeepsTheTypedTextAndWritesNothingMore) {
  Start(speech_holder_);
  Hold();
  const DictationStreamResult r = Release([&] { host_->BumpHandoffEpoch(); });
  EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kNone);
  EXPECT_FALSE(r.copy_fallback);
  EXPECT_EQ(r.calibration_reason, "整段结果一致，保留流式文本；松键后用户已发送，放弃收尾改写");
  for (const std::string& call : sink_->Calls()) EXPECT_FALSE(call.starts_with("Commit"));
}

// Who took over, and when, decides what happens to a final text that differs from what stands
// typed: after a hand-off by the user after the release the typed text stays; after one while
// the key was held (the user's own key press into the field) or by a new recording, the final
// text goes to the copy card. Nothing is written into the field either way.
TEST_F(ReleaseTest, AHandOffWhileHeldOrByANewRecordingCopiesTheFinalText) {
  enum class When { kUserAfterRelease, kUserWhileHeld, kNewRecordingAfterRelease };
  struct Case {
    const char* name;
    When when;
    bool copied;
    DictationFallbackReason reason;  // the summary's word names the cause
  } cases[] = {
      {"the user, after release", When::kUserAfterRelease, false, DictationFallbackReason::kNone},
      {"the user, while held", When::kUserWhileHeld, true,
       DictationFallbackReason::kUserInputWhileHeld},
      {"a new recording, after release", When::kNewRecordingAfterRelease, true,
       DictationFallbackReason::kNewRecording},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    fed_ = 0;
    Start(speech_holder_);
    stt_->SetPerturb([](std::int64_t, std::int64_t bytes) { return bytes < 64000; });
    Hold();
    // The watch of the user's keys runs from the first write on (it starts just after the
    // write is noted).
    ASSERT_TRUE(test::WaitUntil([&] { return host_->watches() == 1; }, "the watch of the keys"));
    std::size_t events = 0;
    std::string typed;
    // The hand-off waits for a write in flight; what stands then is what stays.
    const auto hand_off = [&](bool new_recording) {
      if (new_recording) {
        host_->Supersede();
      } else {
        host_->BumpHandoffEpoch();
      }
      events = desktop_.Events().size();
      typed = desktop_.Field(kPid);
    };
    if (c.when == When::kUserWhileHeld) hand_off(false);
    const DictationStreamResult r = Release([&] {
      if (c.when != When::kUserWhileHeld) hand_off(c.when == When::kNewRecordingAfterRelease);
    });
    EXPECT_EQ(host_->watches(), 1);
    EXPECT_EQ(desktop_.Events().size(), events);
    EXPECT_EQ(desktop_.Field(kPid), typed);
    for (const std::string& call : sink_->Calls()) EXPECT_FALSE(call.starts_with("Commit"));
    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(r.copy_fallback, c.copied);
    EXPECT_EQ(r.fallback_reason, c.reason);
    if (c.copied) {
      EXPECT_NE(r.final_text, typed);
      EXPECT_NE(r.final_text.find("天气"), std::string::npos) << r.final_text;
    } else {
      EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kNone);
      EXPECT_NE(r.calibration_reason.find("松键后用户已发送，放弃收尾改写"), std::string::npos);
    }
    EndSession();
  }
}

TEST_F(ReleaseTest, AFocusChangeAfterReleaseTypesNothingIntoTheNewProcess) {
  Start(speech_holder_);
  Hold();
  const DictationStreamResult r = Release([&] { desktop_.SetFrontmost(200); });
  EXPECT_TRUE(r.copy_fallback);
  EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kTargetChanged);
  EXPECT_EQ(desktop_.Field(200), "");
  for (int pid : desktop_.TouchedPids()) EXPECT_EQ(pid, kPid);
}

TEST_F(ReleaseTest, WithoutAChannelTheFinalTailIsTypedAtTheCursor) {
  Start(speech_holder_);
  EndSession();
  session_ = std::make_shared<DictationStreamSession>(*host_, 7, nullptr, base::Error(), trace_,
                                                      base::Context::Background(), clock_);
  Hold();
  // The last prefix window's stable text trails the hypothesis; the calibration extends it.
  const DictationStreamResult r = Release();
  EXPECT_EQ(desktop_.Field(kPid), Say(8));
  EXPECT_EQ(r.final_text, Say(8));
  EXPECT_EQ(desktop_.Backspaces(), 0);
}

// The release's writes at the cursor (the calibrated tail, a replacement) check the hand-off
// under the write lease: a hand-off while such a write waits for the lease keeps the typed text
// and nothing more reaches the field.
TEST_F(ReleaseTest, AHandOffWhileAFinalCursorWriteWaitsForTheLeaseWritesNothing) {
  struct Case {
    const char* name;
    bool perturbed;  // the windows mishear: the final text replaces rather than extends
  } cases[] = {{"tail append", false}, {"replacement", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    fed_ = 0;
    Start(speech_holder_);
    EndSession();
    session_ = std::make_shared<DictationStreamSession>(*host_, 7, nullptr, base::Error(), trace_,
                                                        base::Context::Background(), clock_);
    if (c.perturbed)
      stt_->SetPerturb([](std::int64_t, std::int64_t bytes) { return bytes < 64000; });
    Hold();
    std::atomic<std::size_t> events_at_handoff{0};
    const DictationStreamResult r = Release([&] {
      host_->BeforeNextCursorLease([&] {
        host_->BumpHandoffEpoch();
        events_at_handoff = desktop_.Events().size();
      });
    });
    ASSERT_GT(events_at_handoff.load(), 0u) << "a write at the cursor after the hand-off";
    EXPECT_EQ(desktop_.Events().size(), events_at_handoff.load());
    EXPECT_FALSE(r.copy_fallback);
    EXPECT_FALSE(r.replaced);
    EndSession();
  }
}

// A channel that can go stale after release (another platform's fallback channel) is asked
// whether its final commit is still fresh within the final wait budget; a stale one is not
// committed and the text goes to the copy card.
TEST_F(ReleaseTest, AStaleFallbackChannelIsNotCommittedAndTheTextIsCopied) {
  struct Case {
    const char* name;
    bool fresh;
  } cases[] = {{"fresh", true}, {"stale", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    fed_ = 0;
    auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kOwnedRange);
    sink->GateFreshness(c.fresh);
    Start(speech_holder_, {}, sink);
    stt_->SetPerturb([](std::int64_t, std::int64_t bytes) { return bytes < 64000; });
    Hold();
    test::LogCapture logs;
    const DictationStreamResult r = Release();
    const std::vector<std::string> calls = sink->Calls();
    const auto fresh_at = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("Fresh:");
    });
    ASSERT_NE(fresh_at, calls.end());
    EXPECT_GE(std::stoi(fresh_at->substr(6)), 5000) << "the final wait budget is at least 5 s";
    if (c.fresh) {
      EXPECT_EQ(calls.back(), "Commit:" + r.final_text);
      EXPECT_FALSE(r.copy_fallback);
      continue;
    }
    for (const std::string& call : calls) EXPECT_FALSE(call.starts_with("Commit")) << call;
    EXPECT_EQ(calls.back(), "Abandon");
    EXPECT_TRUE(r.copy_fallback);
    EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kCommitFailed);
    EXPECT_EQ(r.err.Message(),
              "sendinput fallback commit exceeded the freshness budget after release");
    EXPECT_TRUE(logs.Contains("语音输入兜底通道替换超出新鲜度预算，转复制兜底"));
    EndSession();
  }
}

TEST_F(ReleaseTest, AfterADemotionTheRestGoesOnlyIntoTheProcessPinnedAtRelease) {
  auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kReplace);
  sink->ScriptNext({{DictationTextSessionMode::kCursor, DictationTextMutationOutcome::kApplied,
                     VoiceInputOutcome::kApplied},
                    {},
                    true});
  sink->ScriptNext({{DictationTextSessionMode::kCursor, DictationTextMutationOutcome::kNotApplied,
                     VoiceInputOutcome::kNotApplied},
                    text::ErrDictationTextTargetChanged(),
                    false});
  Start(speech_holder_, {}, sink);
  Hold();  // window 2 begins the range, window 3 loses it: typing at the cursor from now on
  ASSERT_TRUE(
      test::WaitUntil([&] { return !session_->Writes().HasTextSession(); }, "the demotion"));
  const DictationStreamResult r = Release([&] { desktop_.SetFrontmost(200); });
  EXPECT_EQ(desktop_.Field(200), "");
  for (int pid : desktop_.TouchedPids()) EXPECT_EQ(pid, kPid);
  EXPECT_TRUE(r.copy_fallback);
  EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kTargetChanged);
}

// A final pass that is still recognising when the final wait ends: the caller gets the partial
// result and the background finaliser finishes.
class LateReleaseTest : public ReleaseTest {
 public:
  void StartLate(bool batch_fails) {
    fail_batch_ = batch_fails;
    Start(speech_holder_,
          [this](int index, const WordCodedSpeech::Hearing&,
                 std::int64_t) -> std::optional<base::Result<std::string>> {
            // The windows while held and the final pass fail; the background's batch request is the
            // fourth or later.
            if (index < 3 || (fail_batch_ && index >= 3)) {
              return base::Result<std::string>(
                  std::unexpected(base::Error("STT API 错误 503: upstream")));
            }
            return std::nullopt;
          });
  }
  std::future<DictationStreamResult> ReleaseLate() {
    FeedTo(32000);
    WaitRequests(1);
    stt_->HoldFrom(1);
    session_->Writes().FreezeTextSessionTarget().IgnoreError();
    session_->Writes().NoteHandoffBaseline();
    session_->Release().NoteRelease();  // the early flight: request 1, held
    FeedTo(32000);
    auto f = std::async(std::launch::async, [this] { return session_->Release().CloseAndWait(); });
    // The final pass's window (request 2) is held too.
    EXPECT_TRUE(test::WaitUntil([&] { return stt_->Requests().size() >= 3; }));
    EXPECT_TRUE(test::WaitUntil([&] { return clock_.PendingTimers() >= 1; }));
    env_.AdvanceClock(session_->Release().FinalWaitBudgetNow());  // the close's budget B
    return f;
  }
  std::atomic<bool> fail_batch_{false};
};

TEST_F(LateReleaseTest, ANoTextFinalPassRecognisesTheWholeRecordingInTheBackground) {
  struct Case {
    const char* name;
    bool batch_fails;
    const char* status;
  } cases[] = {{"the batch text is typed", false, "status=success"},
               {"a failed batch shows the failure card", true, "status=stt_failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    fed_ = 0;
    StartLate(c.batch_fails);
    test::LogCapture logs;
    std::future<DictationStreamResult> f = ReleaseLate();
    ASSERT_TRUE(test::WaitFor(f));
    const DictationStreamResult partial = f.get();
    EXPECT_TRUE(partial.background_finalizing);
    EXPECT_EQ(partial.err.Message(), "context deadline exceeded");
    EXPECT_EQ(partial.calibration_reason, "收尾等待超时，后台继续定稿");
    stt_->OpenGate();
    ASSERT_TRUE(session_->Release().WaitBackgroundDone(test::kWaitBound));
    EXPECT_TRUE(logs.Contains(c.status)) << logs.Text();
    EXPECT_TRUE(host_->CopyCards().empty());
    if (c.batch_fails) {
      EXPECT_EQ(host_->FailureCards(), std::vector<std::string>{"STT API 错误 503: upstream"});
      EXPECT_EQ(desktop_.Field(kPid), "");
    } else {
      EXPECT_TRUE(host_->FailureCards().empty());
      EXPECT_EQ(desktop_.Field(kPid), Say(4));
    }
    EndSession();
  }
}

TEST_F(LateReleaseTest, ANewRecordingHandsOffALateBackgroundResultToTheCopyCard) {
  StartLate(false);
  test::LogCapture logs;
  std::future<DictationStreamResult> f = ReleaseLate();
  ASSERT_TRUE(test::WaitFor(f));
  ASSERT_TRUE(f.get().background_finalizing);
  desktop_.Type(kPid, "新的一段").IgnoreError();  // the next dictation types meanwhile
  host_->BumpHandoffEpoch();                      // its recording started
  stt_->OpenGate();
  ASSERT_TRUE(session_->Release().WaitBackgroundDone(test::kWaitBound));
  EXPECT_EQ(desktop_.Field(kPid), "新的一段");
  EXPECT_EQ(host_->CopyCards(), std::vector<std::string>{Say(4)});
  EXPECT_TRUE(logs.Contains("status=copy_fallback"));
}

TEST_F(LateReleaseTest, TheHardLimitWithNothingTypedShowsNoCopyCard) {
  StartLate(true);
  test::LogCapture logs;
  std::future<DictationStreamResult> f = ReleaseLate();
  ASSERT_TRUE(test::WaitFor(f));
  EXPECT_TRUE(f.get().background_finalizing);
  ASSERT_TRUE(test::WaitUntil([&] { return clock_.PendingTimers() >= 1; }));
  // The final pass and its calibration are bounded by close + B + 4 s.
  env_.AdvanceClock(DictationStreamSession::kCalibrationDeadline);
  ASSERT_TRUE(session_->Release().WaitBackgroundDone(test::kWaitBound));
  EXPECT_TRUE(logs.Contains("语音输入后台收尾硬超时"));
  EXPECT_TRUE(logs.Contains("status=no_speech"));
  EXPECT_TRUE(host_->CopyCards().empty());
  stt_->OpenGate();
}

// Twelve words of 250 ms held one window at a time (requests 0 to 4, the last one 3 s from
// byte 0); what the recogniser answers is scripted per request.
class WholeWindowTest : public ReleaseTest {
 public:
  WholeWindowTest() : words_(Words(12)) {}
  void HoldTwelveWords(ScriptedSTT::Answer answer) {
    Start(words_, std::move(answer));
    std::size_t n = 0;
    for (std::int64_t to : {32000, 48000, 64000, 80000, 96000}) {
      FeedTo(to);
      WaitRequests(++n);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return session_->Writes().HasInserted(); }));
  }
  WordCodedSpeech words_;
};

// The recogniser mishears the first two words of windows shorter than 2.75 s beyond two edits
// a word, so the typed text can never be anchored to the whole text.
std::optional<base::Result<std::string>> MishearShortWindows(const WordCodedSpeech::Hearing& h,
                                                             std::int64_t bytes) {
  if (bytes >= 88000 || h.words.size() < 2) return std::nullopt;
  std::string out = "金田添器";
  for (std::size_t i = 2; i < h.words.size(); ++i) out += h.words[i];
  return base::Result<std::string>(out);
}

TEST_F(WholeWindowTest, ACalibrationThatFailsKeepsTheWholeWindowNotOnlyTheTypedText) {
  struct Case {
    const char* name;
    base::Error calibration_err;
    const char* warn_reason;
  } cases[] = {
      {"late", base::ErrDeadlineExceeded(), "reason=整段校准超时，保留流式文本"},
      {"failed", base::Error("STT API 错误 503: upstream"), "reason=整段校准失败，保留流式文本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Reset();
    fed_ = 0;
    const base::Error calibration_err = c.calibration_err;
    HoldTwelveWords(
        [calibration_err](int index, const WordCodedSpeech::Hearing& h,
                          std::int64_t bytes) -> std::optional<base::Result<std::string>> {
          if (index >= 5) return base::Result<std::string>(std::unexpected(calibration_err));
          return MishearShortWindows(h, bytes);
        });
    ASSERT_TRUE(desktop_.Field(kPid).starts_with("金"));
    test::LogCapture logs;
    const DictationStreamResult r = Release();
    EXPECT_EQ(r.calibration_reason, "校准未完成，使用分段合并全文");
    EXPECT_TRUE(logs.Contains(c.warn_reason)) << logs.Text();
    EXPECT_EQ(r.final_text, Joined(words_));
    EXPECT_EQ(desktop_.Field(kPid), Joined(words_));
    EXPECT_FALSE(r.copy_fallback);
    EndSession();
  }
}

TEST_F(WholeWindowTest, AFailedCalibrationWithNothingBetterKeepsTheTypedTextAndItsReason) {
  HoldTwelveWords([](int index, const WordCodedSpeech::Hearing&,
                     std::int64_t) -> std::optional<base::Result<std::string>> {
    if (index >= 5) return base::Result<std::string>(std::unexpected(base::ErrDeadlineExceeded()));
    return std::nullopt;
  });
  const DictationStreamResult r = Release();
  EXPECT_EQ(r.calibration_reason, "整段校准超时，保留流式文本");
  EXPECT_EQ(desktop_.Field(kPid), Joined(words_));
}

TEST_F(WholeWindowTest, AfterTheCopyFallbackNothingMoreIsTypedAndTheCopyHoldsTheBestText) {
  // The final pass hangs until the session gives up at close + B + 4 s. Windows: in a window
  // recognition; the copy holds the three windows' eight words, more than was typed. Realtime:
  // in the service's finish; a channel that cannot rewrite its tail typed only the agreed
  // "今天天", the copy holds the whole hypothesis.
  for (const bool realtime : {false, true}) {
    SCOPED_TRACE(realtime ? "realtime" : "windows");
    desktop_.Reset();
    std::string best;
    if (realtime) {
      auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard);
      sink->WithoutRewriteTail();
      StartStreaming(words_, sink, /*test_clock=*/true);
      Hear("今天天汽", 6400);
      Hear("今天天气不错", 6400);
      // The pacer types on the test's clock.
      ASSERT_TRUE(env_.FastForwardBy(1s));  // past its 300 ms budget
      ASSERT_EQ(desktop_.Field(kPid), "今天天");
      streaming_->HoldFinish();
      best = "今天天气不错";
    } else {
      fed_ = 0;
      Start(words_);
      std::size_t n = 0;
      for (std::int64_t to : {32000, 48000, 64000}) {
        FeedTo(to);
        WaitRequests(++n);
      }
      ASSERT_TRUE(test::WaitUntil([&] { return session_->Writes().HasInserted(); }));
      stt_->HoldFrom(3);
      FeedTo(80000);  // window 3, held
      WaitRequests(4);
      best = Joined(Words(8));
    }
    session_->Writes().NoteHandoffBaseline();
    auto f = std::async(std::launch::async, [this] { return session_->Release().CloseAndWait(); });
    // The waits are bound to instants after the close: a timer armed after the clock moved
    // past its instant fires at once.
    ASSERT_TRUE(test::WaitUntil([&] { return session_->Closed(); }, "the close"));
    test::LogCapture logs;
    // The clock moves on until the final wait and then the background finaliser give up.
    ASSERT_TRUE(test::WaitUntil([&] {
      if (f.wait_for(0s) == std::future_status::ready) return true;
      env_.AdvanceClock(500ms);
      return false;
    }));
    EXPECT_TRUE(f.get().background_finalizing);
    ASSERT_TRUE(test::WaitUntil([&] {
      if (session_->Release().WaitBackgroundDone(0s)) return true;
      env_.AdvanceClock(500ms);
      return false;
    }));
    EXPECT_TRUE(logs.Contains("语音输入后台收尾硬超时"));
    const std::string at_card = desktop_.Field(kPid);
    const std::size_t events_at_card = desktop_.Events().size();
    // The run worker ends after the card: a held window recognition fails with the cancelled
    // scope, a held finish is answered with a revision of the typed text and more words; either
    // way it commits what it holds, which must not reach the field.
    if (realtime) {
      streaming_->SetText("今天添气不错我们一起");
      streaming_->AnswerFinish();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), test::kWaitBound);
    ASSERT_TRUE(session_->WaitResult(ctx).has_value());
    cancel();
    EXPECT_EQ(desktop_.Field(kPid), at_card);
    EXPECT_EQ(desktop_.Events().size(), events_at_card);
    const std::vector<std::string> cards = host_->CopyCards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], best);
    EXPECT_TRUE(cards[0].starts_with(at_card));
    EndSession();
  }
}

TEST_F(WholeWindowTest, RecognitionsAfterTheCloseShareOneBound) {
  const WordCodedSpeech longer = Words(14);
  Start(longer);
  std::size_t n = 0;
  for (std::int64_t to : {32000, 48000, 64000}) {
    FeedTo(to);
    WaitRequests(++n);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return session_->Writes().HasInserted(); }));
  stt_->HoldFrom(3);
  FeedTo(80000);  // window 3, held over the close
  WaitRequests(4);
  FeedTo(97000);  // 17000 B after it: the final pass recognises one more window
  session_->Writes().NoteHandoffBaseline();
  auto f = std::async(std::launch::async, [this] { return session_->Release().CloseAndWait(); });
  ASSERT_TRUE(test::WaitUntil([&] { return session_->Closed(); }, "the close"));
  const base::Duration budget = session_->Release().FinalWaitBudgetNow();
  ASSERT_EQ(budget, FinalWaitBudget(17000));
  env_.AdvanceClock(3s);
  stt_->OpenGate();
  ASSERT_TRUE(test::WaitFor(f));
  const DictationStreamResult r = f.get();
  EXPECT_EQ(desktop_.Field(kPid), r.final_text);
  // The final window came after the close (and after the held window) with what was left of
  // B, not a window's own 8 s.
  const Requests requests = stt_->Requests();
  const std::vector<base::Duration> left = stt_->TimeLeft();
  bool seen = false;
  for (std::size_t i = 4; i < requests.size(); ++i) {
    if (requests[i] != std::pair<std::int64_t, std::int64_t>{0, 97000}) continue;
    seen = true;
    EXPECT_LE(left[i], budget - 3s);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace korvalune::core

// ---- Realtime streaming ----------------------------------------------------------------

namespace korvalune::core {
namespace {

// Realtime sessions over eight words, on the real clock.
class RealtimeStreamTest : public StreamSessionTest {
 public:
  ~RealtimeStreamTest() override { EndSession(); }
  void StartStreaming(std::shared_ptr<DictationTextSink> sink) {
    StreamSessionTest::StartStreaming(speech_holder_, std::move(sink));
  }

  WordCodedSpeech speech_holder_ = Words(8);
};

TEST_F(RealtimeStreamTest, AChannelThatCannotRewriteTypesAgreedTextThenTheIdleHypothesis) {
  auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard);
  sink->WithoutRewriteTail();
  StartStreaming(sink);
  Hear("今天天汽", 6400);
  Hear("今天天气不错", 6400);  // agrees with the previous hypothesis on "今天天"
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天"; }));
  Hear("今天天气不错", 25600);  // 25600 B unchanged: not settled yet
  EXPECT_EQ(desktop_.Field(kPid), "今天天");
  Hear("今天天气不错", 6400);  // 32000 B unchanged: committed whole
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天气不错"; }));
  EXPECT_EQ(desktop_.Backspaces(), 0);
  for (const std::string& call : sink->Calls()) EXPECT_FALSE(call.starts_with("Rewrite"));
  EXPECT_TRUE(stt_->Requests().empty());  // no windows while streaming
}

TEST_F(RealtimeStreamTest, WhatHypothesesAgreeOnIsTypedOnlyToTheEndOfAWord) {
  // A channel that cannot rewrite its tail types what two hypotheses agree on, and their common
  // prefix can end inside a word: that word waits for the next hypothesis or the release. The
  // third hypothesis drops the word, so the half word would stand in no later text.
  struct Case {
    const char* first;
    const char* second;
    const char* third;
    const char* typed;
    const char* never;
  } cases[] = {
      {"grief and a wife th", "grief and a wife that was", "grief and a wife, who was",
       "grief and a wife", "wife t"},
      {"我们去 par", "我们去 park now", "我们去，公园", "我们去", "去 p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    desktop_.Reset();
    auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard);
    sink->WithoutRewriteTail();
    StartStreaming(sink);
    Hear(c.first, 6400);
    Hear(c.second, 6400);
    ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == c.typed; }))
        << desktop_.Field(kPid);
    Hear(c.third, 6400);
    const DictationStreamResult r = CloseAndResult();
    EXPECT_TRUE(desktop_.Field(kPid).starts_with(c.third)) << desktop_.Field(kPid);
    // Replayed from the desktop's events, no value of the field held the half word.
    std::string field;
    for (const FakeTextDesktop::Event& e : desktop_.Events()) {
      if (e.kind == "type") {
        field += e.text;
      } else if (const std::size_t runes = base::RuneCount(field); runes > 0) {
        field.resize(base::TruncateRunes(field, runes - 1).size());
      }
      EXPECT_EQ(field.find(c.never), std::string::npos) << field;
    }
    EndSession();
  }
}

TEST_F(RealtimeStreamTest, ARevisionAtTheCursorDeletesOnlyWholeCharactersAfterTheCommonPrefix) {
  // A revised hypothesis at the cursor: the Backspaces take only what follows the longest common
  // prefix, cut back so that no character made of several code points is split.
  struct Case {
    std::string first, second;
    int backspaces;
    std::string typed;
  } cases[] = {
      {"abc", "abd", 1, "d"},
      {"你好😀", "你好吗", 1, "吗"},
      // e + combining acute becomes e + combining grave: the shared "e" is half a character.
      {"cafe\u0301 ok", "cafe\u0300 ok", 5, "e\u0300 ok"},
      // A family loses its last member: the sequence is one character, retyped whole.
      {"hi 👩\u200D👧\u200D👦", "hi 👩\u200D👧", 5, "👩\u200D👧"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " -> " + c.second);
    desktop_.Reset();
    StartStreaming(nullptr);  // typing at the cursor
    Hear(c.first, 6400);
    ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == c.first; }));
    const std::size_t before = desktop_.Events().size();
    Hear(c.second, 6400);
    ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == c.second; }))
        << desktop_.Field(kPid);
    const std::vector<FakeTextDesktop::Event> events = desktop_.Events();
    int backspaces = 0;
    std::string typed;
    for (std::size_t i = before; i < events.size(); ++i) {
      if (events[i].kind == "backspace") {
        ++backspaces;
      } else {
        typed += events[i].text;
      }
    }
    EXPECT_EQ(backspaces, c.backspaces);
    EXPECT_EQ(typed, c.typed);
    EndSession();
  }
}

TEST_F(RealtimeStreamTest, AnOwnedRangeFollowsEveryHypothesisWhole) {
  auto sink = std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kOwnedRange);
  StartStreaming(sink);
  Hear("今天天汽", 6400);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天汽"; }));
  Hear("今天天气不错", 6400);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天气不错"; }));
  EXPECT_EQ(sink->Calls(), (std::vector<std::string>{"Begin:今天天汽", "Update:今天天气不错"}));
}

TEST_F(RealtimeStreamTest, AStreamFailureSwitchesToWindowsFromByteZeroKeepingTheTypedText) {
  StartStreaming(std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard));
  Hear("今天天气", 12800);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.Field(kPid) == "今天天气"; }));
  test::LogCapture logs;
  streaming_->Fail(base::Error("实时听写连接中断: EOF"));
  // The log line comes last in the fallback.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return logs.Contains(
            "语音输入流式识别不可用，回落窗口模式: session#7 err=实时听写连接中断: EOF");
      },
      "the fallback"));
  EXPECT_FALSE(session_->Realtime().StreamingMode());
  EXPECT_TRUE(streaming_->Closed());
  FeedTo(32000);
  WaitRequests(1);
  const DictationStreamResult r = CloseAndResult();
  EXPECT_EQ(stt_->Requests().front(), (std::pair<std::int64_t, std::int64_t>{0, 32000}));
  EXPECT_EQ(r.inserted_text, Joined(Words(4)));
  EXPECT_EQ(desktop_.Field(kPid), Joined(Words(4)));
  EXPECT_EQ(desktop_.Backspaces(), 0);
}

TEST_F(RealtimeStreamTest, CancellingClosesTheStream) {
  StartStreaming(std::make_shared<ScriptedTextSink>(desktop_, ScriptedTextSink::Kind::kKeyboard));
  Hear("今天", 6400);
  session_->Cancel();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), test::kWaitBound);
  EXPECT_TRUE(session_->WaitResult(ctx).has_value());
  cancel();
  EXPECT_TRUE(streaming_->Closed());
  EXPECT_FALSE(streaming_->Finished());
}

}  // namespace
}  // namespace korvalune::core
