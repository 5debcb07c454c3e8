// Dictation through the whole program: a key held on the simulated mouse becomes the spoken
// words in the focused field of the application in front, with the session's summary line in
// the log and its event in the quality ledger.
#include <gtest/gtest.h>

#include "e2e/e2e_world.h"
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
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, DictationRoad,
                         ::testing::Values(Road{MouseLink::kBluetooth, false},
                                           Road{MouseLink::kBluetooth, true},
                                           Road{MouseLink::kBluez, false},
                                           Road{MouseLink::kReceiver, false},
                                           Road{MouseLink::kReceiver, true}),
                         RoadName);

}  // namespace
}  // namespace korvalune::test
