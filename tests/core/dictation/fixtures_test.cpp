// The shared dictation fixtures against the real batch client: what a window of word-coded
// speech is heard as, and the failure classes the fault switches produce.
#include <gtest/gtest.h>

#include "base/context.h"
#include "core/trace/voice_trace.h"
#include "stt/batch_clients.h"
#include "stt/wav.h"
#include "support/fake_recognizer.h"
#include "support/log_capture.h"
#include "support/pcm_feeder.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using test::WordCodedSpeech;

// Cuts bytes [start, end) out of the script. Keep start <= end: a negative length would turn into
// a huge size_t and the window would run to the end of the audio.
std::string Window(const WordCodedSpeech& s, std::int64_t start, std::int64_t end) {
  return s.pcm().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

TEST(WordCodedSpeech, HearsWordsAtLeastHalfInsideAWindow) {
  // 100 ms pause (3200 B), then 250 ms words (8000 B each), then 500 ms of pause.
  const WordCodedSpeech zh = test::ChineseSpeech();
  // The sum is 115200 B, the end offset used below. Word i starts at 3200 + 8000 * i, so "我们" (i =
  // 3) starts at 27200 and a window ending at 31200 holds 4000 B of it. Changing the script moves
  // these offsets.
  ASSERT_EQ(zh.pcm().size(), 3200u + 12 * 8000 + 16000);
  struct Case {
    std::int64_t start, end;
    bool perturb;
    const char* text;
  } cases[] = {
      {0, 30400, false, "今天天气不错"},      // 3200 of the 8000 B of "我们" inside
      {0, 31200, false, "今天天气不错我们"},  // exactly half of "我们"
      {0, 30400, true, "今天天汽不错"},
      {19200, 51200, false, "不错我们一起去"},  // starts where "不错" starts
      {0, 115200, false, "今天天气不错我们一起去公园散步然后吃晚饭好吗。"},
      {107200, 115200, false, ""},  // only the closing pause
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const WordCodedSpeech::Hearing h = zh.Hear(Window(zh, c.start, c.end), c.perturb);
    EXPECT_EQ(h.text, c.text);
    // Hear is given only the bytes, so the start it reports has to be recovered from the audio
    // itself, even for a window of pause.
    EXPECT_EQ(h.start, c.start);
  }
  // The last word ends at 3200 + 12 * 8000 = 99200, so this window is all pause. The next one has
  // 800 B of the first word: too little to be heard as text, yet not silence.
  EXPECT_TRUE(zh.Hear(Window(zh, 99200, 115200)).silent);
  EXPECT_FALSE(zh.Hear(Window(zh, 0, 4000)).silent);
  const WordCodedSpeech en = test::EnglishSpeech();
  EXPECT_EQ(en.Hear(en.pcm()).text, en.Text() + ".");
  EXPECT_EQ(en.Text(),
            "hello there my friend how are you doing today I saw the cat and then the dog");
}

class FakeRecognizerTest : public ::testing::Test {
 protected:
  // Sends the audio through the real client to the fake's URL, so encoding, transport and error
  // mapping are all exercised. The context is cancelled only once the call has returned.
  base::Result<std::string> Transcribe(std::string_view pcm, base::Duration deadline = 5s) {
    stt::OpenAICompatibleSTT client(fake_.URL(), "k", "", "");
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(),
                                            std::chrono::steady_clock::now() + deadline);
    // 16 kHz, mono, 16 bits gives 32 B per millisecond, the rate behind the offsets in these
    // tests: 8000 B is a 250 ms word.
    auto r = client.Transcribe(ctx, stt::WrapPCMToWAV(std::span<const char>(pcm), 16000, 1, 16));
    cancel();
    return r;
  }

  test::ScopedProxyEnv proxy_env_;
  test::LogCapture quiet_;
  // Must stay above fake_, which is built from it: members are constructed in declaration order.
  const WordCodedSpeech speech_ = test::ChineseSpeech();
  test::FakeRecognizer fake_{speech_};
};

TEST_F(FakeRecognizerTest, AnswersWindowsAndLogsThem) {
  // With the whole recording's length as the threshold, only the full-length request escapes
  // perturbation.
  fake_.SetFaults(
      test::FakeRecognizer::ExactOnlyFromStart(static_cast<std::int64_t>(speech_.pcm().size())));
  auto window = Transcribe(Window(speech_, 19200, 51200));
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(*window, "不错我们一起去");  // no alternative in these words
  auto early = Transcribe(Window(speech_, 0, 30400));
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, "今天天汽不错");  // a short window from 0 is perturbed too
  auto whole = Transcribe(speech_.pcm());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, speech_.Text() + "。");

  const auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].start, 19200);
  // 51200 - 19200: the log counts audio bytes without the WAV header.
  EXPECT_EQ(log[0].pcm_bytes, 32000);
  EXPECT_EQ(log[2].start, 0);
  EXPECT_EQ(log[2].status, 200);
  EXPECT_GE(log[2].replied, log[2].arrived);
}

TEST_F(FakeRecognizerTest, FaultSwitchesGiveTheirFailureClasses) {
  struct Case {
    const char* name;
    test::RecognitionFault fault;
    std::string pcm;
    SttFailureClass want;
  } cases[] = {
      {"silent window", {}, Window(speech_, 99200, 115200), SttFailureClass::kVadSilent},
      {"503", {.status = 503}, Window(speech_, 0, 32000), SttFailureClass::kHttp5xx},
      {"429", {.status = 429}, Window(speech_, 0, 32000), SttFailureClass::kHttp4xx},
      {"late", {.latency = 3s}, Window(speech_, 0, 32000), SttFailureClass::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference is sound because it names an element of cases, which outlives the
    // loop.
    fake_.SetFaults([&](const test::RecognitionRequest&) { return c.fault; });
    // A short deadline only for the late answer: the others must arrive, however loaded.
    auto r = Transcribe(c.pcm, c.fault.latency > base::Duration::zero() ? 300ms : test::kWaitBound);
    ASSERT_FALSE(r);
    // Compared as words so that a mismatch prints readable class names.
    EXPECT_EQ(SttFailureClassWord(ClassifySTTFailure(r.error())), SttFailureClassWord(c.want))
        << r.error().Message();
  }
  fake_.SetFaults([](const test::RecognitionRequest&) {
    return test::RecognitionFault{.close_connection = true};
  });
  auto closed = Transcribe(Window(speech_, 0, 32000));
  ASSERT_FALSE(closed);
  const auto log = fake_.Requests();
  // The connection closed before any HTTP status was sent, which the log records as 0.
  EXPECT_EQ(log.back().status, 0);
}

TEST(PcmFeeder, PlaysUpToTheLimitInOrder) {
  WordCodedSpeech speech(WordCodedSpeech::Language::kEnglish);
  // 410 ms at 32 B per millisecond; 13120 / 640 = 20.5, so the last chunk is half size.
  speech.Word("one", 200ms).Pause(100ms).Word("two", 110ms);  // 13120 B, not whole chunks
  // got and mu are declared before feeder, whose callback uses both, so they are destroyed after
  // it.
  std::string got;
  base::Mutex mu;
  test::PcmFeeder feeder(speech.pcm(), [&](std::string_view chunk) {
    base::MutexLock lock(mu);
    EXPECT_LE(chunk.size(), 640u);
    got.append(chunk);
  });
  feeder.PlayUntil(6400);
  ASSERT_TRUE(feeder.WaitFed(6400));
  // Exactly ten chunks: the feeder must stop at the limit and not run past it.
  EXPECT_EQ(feeder.fed(), 6400);
  feeder.PlayUntil(1'000'000'000);  // capped at the end of the audio
  const auto all = static_cast<std::int64_t>(speech.pcm().size());
  ASSERT_TRUE(feeder.WaitFed(all));
  feeder.Stop();
  base::MutexLock lock(mu);
  EXPECT_EQ(got, speech.pcm());
}

}  // namespace
}  // namespace korvalune::core
