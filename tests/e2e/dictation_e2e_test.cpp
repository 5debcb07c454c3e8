// Dictation through the whole program as the embedded start builds it: a key held on the
// simulated mouse becomes the spoken words in the focused field of the application in front,
// with the session's summary line in the log and its event in the quality ledger.
#include <gtest/gtest.h>

#include <mutex>

#include "core/voice/speech_setup.h"
#include "e2e/e2e_world.h"
#include "e2e/text_placement.h"
#include "stt/batch_clients.h"
#include "stt/realtime_dictation.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

struct Road {
  MouseLink link;
  bool realtime;
};

std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return std::string(MouseLinkName(info.param.link)) +
         (info.param.realtime ? "Realtime" : "Windows");
}

class DictationRoad : public ::testing::TestWithParam<Road> {};

TEST_P(DictationRoad, ADictationTypesTheWordsIntoTheFocusedField) {
  WorldOptions o;
  o.cards = false;  // the embedded start
  o.link = GetParam().link;
  o.realtime = GetParam().realtime;
  E2EWorld world(std::move(o));
  const std::int32_t editor = world.Desktop().AddApp(7101, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate());

  const std::string want = "> " + world.Speech().Text() + "。";
  EXPECT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(editor) == want; },
                        "the words in the field"))
      << world.Desktop()->FieldText(editor);
  if (GetParam().realtime) {
    EXPECT_GE(world.Realtime()->Connections(), 1u) << "the text streamed from the realtime service";
  } else {
    EXPECT_GE(world.Recogniser().Requests().size(), 2u) << "windows and the final pass";
  }
  std::string summary;
  EXPECT_TRUE(WaitUntil([&] { return !(summary = world.LastLogLine("语音输入会话汇总")).empty(); },
                        "the session summary"));
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  EXPECT_NE(summary.find("inputOutcome=applied"), std::string::npos) << summary;
  // The ledger's event for the dictation: applied, successful, the final text's length.
  std::string event;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : world.LedgerLines()) {
          if (line.find(R"("eventType":"voice_input_completed")") != std::string::npos)
            event = line;
        }
        return !event.empty();
      },
      "the ledger event"));
  EXPECT_NE(event.find(R"("inputOutcome":"applied")"), std::string::npos) << event;
  EXPECT_NE(event.find(R"("outcome":"success")"), std::string::npos) << event;
  EXPECT_NE(event.find(R"("finalChars":23,)"), std::string::npos) << event;
  ExpectTextWhereItBelongs(world, editor, "> ", {}, {InField(1, world.Speech().Text() + "。")});
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

// A speech client of the test's own over the configured recogniser: logs the PCM of each
// request.
class LoggingSTT final : public stt::STT {
 public:
  explicit LoggingSTT(std::shared_ptr<stt::STT> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pcm_bytes_.push_back(static_cast<std::int64_t>(wav.size()) - 44);
    }
    return inner_->Transcribe(ctx, wav);
  }
  std::vector<std::int64_t> PCMBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pcm_bytes_;
  }

 private:
  const std::shared_ptr<stt::STT> inner_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> pcm_bytes_;
};

// Windows, or realtime dictation (true).
class DictationRealSpeech : public ::testing::TestWithParam<bool> {};

TEST_P(DictationRealSpeech, ATimedOutCalibrationStillLeavesEveryWordHeardInTheField) {
  // Until it has 2.75 s of audio the recogniser hears the first two words wrong; the 3 s window
  // from byte 0 (realtime: the service's later partials) hears them all; after the release
  // every answer of the batch recogniser is 5 s late, past the calibration's 4 s, and the
  // realtime service drops the connection at the finish, so no settled final decides.
  const bool realtime = GetParam();
  WordCodedSpeech speech(WordCodedSpeech::Language::kEnglish);
  speech.Word("good", std::chrono::milliseconds(250), "could")
      .Word("morning", std::chrono::milliseconds(250), "warning");
  for (const char* w : {"everyone", "we", "will", "review", "the", "budget", "numbers", "before",
                        "lunch"}) {
    speech.Word(w, std::chrono::milliseconds(250));
  }
  speech.Pause(std::chrono::milliseconds(400));
  auto logged = std::make_shared<std::shared_ptr<LoggingSTT>>();
  WorldOptions o;
  o.cards = false;  // the embedded start
  o.speech = speech;
  o.realtime = realtime;
  o.microphone = speech.pcm();  // the mouse streams this PCM
  o.build_stt = [logged, realtime](const config::STTConfig& s,
                                   stt::DeviceIDResolver resolver) -> std::shared_ptr<stt::STT> {
    auto client = std::make_shared<LoggingSTT>(
        std::make_shared<stt::OpenAICompatibleSTT>(s.endpoint, s.api_key, s.model, s.language));
    *logged = client;
    if (!realtime) return client;
    // The realtime client over the test's batch client, with the companion's credentials.
    return std::make_shared<stt::RealtimeDictationSTT>(
        client,
        [resolver](const base::Context& ctx) {
          return core::MavlinRealtimeCredentials(ctx, resolver);
        },
        RoomyRealtimeLimits());
  };
  E2EWorld world(std::move(o));
  world.Recogniser().SetFaults(
      FakeRecognizer::ShortWindowsAndLateFinal(88000, 2, std::chrono::seconds(5)));
  if (realtime) {
    RealtimeFaults f;
    f.mishear = [](std::int64_t bytes) {
      WordCodedSpeech::Mishearing m;
      m.first_words = bytes < 88000 ? 2 : 0;
      return m;
    };
    f.close_before_finished = true;
    world.Realtime()->SetFaults(std::move(f));
  }
  const std::int32_t editor = world.Desktop().AddApp(7101, "com.example.editor", "");
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(static_cast<std::int64_t>(world.MicrophonePCM().size()));
    world.Recogniser().MarkRelease();
  }));

  std::string summary;
  ASSERT_TRUE(WaitUntil([&] { return !(summary = world.LastLogLine("语音输入会话汇总")).empty(); },
                        "the session summary"));
  EXPECT_NE(summary.find("status=success"), std::string::npos) << summary;
  // The realtime service heard the closing pause: its text ends the sentence. The windows end
  // it too when one sent while the key was still held reached into that pause (on a loaded
  // machine the release comes later after the speech).
  const std::string want = "good morning everyone we will review the budget numbers before lunch";
  const std::string field = world.Desktop()->FieldText(editor);
  if (realtime) {
    EXPECT_EQ(field, want + ".");
  } else {
    EXPECT_TRUE(field == want || field == want + ".") << field;
  }
  ASSERT_NE(*logged, nullptr);
  if (realtime) {
    EXPECT_GE(world.Realtime()->Connections(), 1u) << "the text streamed from the realtime service";
  } else {
    // Every request went through the test's client (one whose deadline ran out before it
    // reached the recogniser is known to the client alone).
    EXPECT_GE((*logged)->PCMBytes().size(), world.Recogniser().Requests().size());
  }
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DictationRealSpeech, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Realtime" : "Windows");
                         });

INSTANTIATE_TEST_SUITE_P(Roads, DictationRoad,
                         ::testing::Values(Road{MouseLink::kBluetooth, false},
                                           Road{MouseLink::kBluetooth, true},
                                           Road{MouseLink::kBluez, false},
                                           Road{MouseLink::kReceiver, false},
                                           Road{MouseLink::kReceiver, true}),
                         RoadName);

}  // namespace
}  // namespace korvalune::test
