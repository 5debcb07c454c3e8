// Where a dictation's text goes when the desktop does not hold still: the focus leaves the
// field and comes back while the key is held, the user types into the field while the key is
// held, a second press comes while the first dictation's final pass still runs, the focus
// moves at release with the card layer off. Each scenario ends with the promise of
// text_placement.h; those whose text lands on the clipboard with its card run in the status-bar
// start's composition, the others in the embedded start's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "e2e/e2e_world.h"
#include "e2e/text_placement.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kEditor = 7301;
constexpr std::int32_t kChat = 7302;

struct Road {
  MouseLink link;
  bool realtime;
};

std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return std::string(MouseLinkName(info.param.link)) +
         (info.param.realtime ? "Realtime" : "Windows");
}

std::string FinalText(const E2EWorld& world) { return world.Speech().Text() + "。"; }

std::int64_t ScriptBytes(const E2EWorld& world) {
  return static_cast<std::int64_t>(world.Speech().pcm().size());
}

// Until `right` is set, windows shorter than the whole script hear 天汽 for 天气 and 散布 for 散步;
// from then on (the test sets it before the release) every word is heard right.
FakeRecognizer::FaultRule MisheardUntil(std::int64_t whole, std::shared_ptr<std::atomic<bool>> right) {
  return [whole, right](const RecognitionRequest& r) {
    RecognitionFault f;
    f.perturb = !right->load() && r.pcm_bytes < whole;
    return f;
  };
}

// ---- The focus leaves and comes back while the key is held ----

class FocusAwayAndBack : public ::testing::TestWithParam<Road> {};

// Once the first words stand in the editor (and a third of the speech is spoken) the chat
// comes to the front; the editor returns at two thirds. The editor is the dictation's one
// target from its first write: nothing reaches the chat, the text waits and follows once the
// editor is back, the editor keeps its "> " and ends with every word.
TEST_P(FocusAwayAndBack, TheTextWaitsForItsFieldAndEndsThereWhole) {
  WorldOptions o;
  o.cards = false;  // the embedded start
  o.link = GetParam().link;
  o.realtime = GetParam().realtime;
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kChat, "com.example.chat", "chat draft");
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(ScriptBytes(world) / 3);
    ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(kEditor) != "> "; },
                          "the first words in the editor"));
    world.Desktop()->SetFrontmost(kChat);
    world.WaitStreamed(ScriptBytes(world) * 2 / 3);
    world.Desktop()->SetFrontmost(kEditor);
  }));

  EXPECT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(kEditor) == "> " + FinalText(world); },
                        "the words in the editor"))
      << world.Desktop()->FieldText(kEditor);
  ExpectTextWhereItBelongs(world, kEditor, "> ", {{kChat, "chat draft"}},
                           {InField(1, FinalText(world))});
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, FocusAwayAndBack,
                         ::testing::Values(Road{MouseLink::kBluetooth, false},
                                           Road{MouseLink::kBluetooth, true},
                                           Road{MouseLink::kReceiver, false},
                                           Road{MouseLink::kReceiver, true}),
                         RoadName);

// ---- The user types while the key is held ----

class UserTypesWhileHeld : public ::testing::TestWithParam<MouseLink> {};

// The windows mishear 天气 as 天汽 and the user types "X" at the end of the field once the first
// words stand there: the dictation is the user's from then on. Nothing more is typed or
// deleted, the X stays, and the corrected final text goes to the clipboard with the card.
TEST_P(UserTypesWhileHeld, TheFieldIsTheUsersAndTheFinalTextIsCopied) {
  WorldOptions o;
  o.link = GetParam();
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  auto right = std::make_shared<std::atomic<bool>>(false);
  world.Recogniser().SetFaults(MisheardUntil(ScriptBytes(world), right));
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(kEditor).size() > 2; },
                          "the first words"));
    // The watch of the user's keys starts with the first write, on a worker of its own.
    ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->InputTaps() >= 1; }, "the key watch"));
    world.Desktop()->UserType("X");
    *right = true;
  }));

  // The copy comes with the final pass.
  SessionSummary(world, 1);
  const std::string field = world.Desktop()->FieldText(kEditor);
  EXPECT_TRUE(field.ends_with("X")) << "nothing typed after the user's X: " << field;
  ExpectTextWhereItBelongs(world, kEditor, "> ", {},
                           {OnClipboard(1, FinalText(world), "ownership_lost")});
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, UserTypesWhileHeld,
                         ::testing::Values(MouseLink::kBluetooth, MouseLink::kReceiver),
                         [](const ::testing::TestParamInfo<MouseLink>& info) {
                           return std::string(MouseLinkName(info.param));
                         });

// ---- A second press while the first dictation's final pass runs ----

// The first dictation is misheard while held and its correct text takes 2.5 s after the
// release; the key is pressed again as soon as the mouse has answered the stop and held over
// the whole speech. The second press records (it is not refused for the first's final pass);
// the first dictation, handed over, puts its corrected text on the clipboard with the card
// instead of writing into the second's text; the second ends whole in the field.
TEST(SecondPress, APressDuringTheFinalPassRecordsAndTheFirstTextIsCopied) {
  E2EWorld world;
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  std::atomic<bool> released{false};
  const std::int64_t whole = ScriptBytes(world);
  world.Recogniser().SetFaults([&](const RecognitionRequest& r) {
    RecognitionFault f;
    if (!released.load()) {
      f.perturb = r.pcm_bytes < whole;
    } else {
      f.latency = 2500ms;
    }
    return f;
  });
  ASSERT_TRUE(world.Start());

  world.Press(device::Button::kVoice);
  ASSERT_TRUE(WaitUntil([&] { return world.App().Recording().Recording(); }, "the recording"));
  world.WaitStreamed(whole);
  released = true;
  world.Release(device::Button::kVoice);
  ASSERT_TRUE(WaitUntil([&] { return !world.App().Recording().Recording(); }, "the stop"));
  // The mouse answers the stop at once; the final pass still runs.
  ASSERT_TRUE(WaitUntil([&] { return !world.App().Recording().VoiceStopInFlight(); },
                        "the mouse's answer to the stop"));

  ASSERT_TRUE(world.LongPress(device::Button::kVoice, [&] {
    EXPECT_EQ(world.App().Recording().CurrentVoiceRecordingSession().first, 2u);
    EXPECT_FALSE(world.Logs().Contains("录音启动被拒绝"));
    world.WaitStreamed(whole);
  }));

  ExpectTextWhereItBelongs(world, kEditor, "> ", {},
                           {OnClipboard(1, FinalText(world), "ownership_lost"),
                            InField(2, FinalText(world))});
  EXPECT_TRUE(world.Desktop()->FieldText(kEditor).ends_with(FinalText(world)))
      << world.Desktop()->FieldText(kEditor);
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

// ---- The copy fallback with the card layer off ----

class CopyWithoutCards : public ::testing::TestWithParam<MouseLink> {};

// As the embedded start runs (no cards): the windows mishear, and the focus moves to another
// application at release, so the corrected final text cannot be written. It goes to the
// clipboard all the same, nothing is typed into the other application, and the summary says
// copy_fallback.
TEST_P(CopyWithoutCards, AFocusMoveAtReleaseCopiesTheFinalText) {
  WorldOptions o;
  o.link = GetParam();
  o.cards = false;
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kChat, "com.example.chat", "chat draft");
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  auto right = std::make_shared<std::atomic<bool>>(false);
  world.Recogniser().SetFaults(MisheardUntil(ScriptBytes(world), right));
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(ScriptBytes(world));
    *right = true;
  }));
  world.Desktop()->SetFrontmost(kChat);

  ExpectTextWhereItBelongs(world, kEditor, "> ", {{kChat, "chat draft"}},
                           {OnClipboard(1, FinalText(world), "target_changed", /*cards=*/false)});
  EXPECT_TRUE(world.Cards().empty()) << "no card layer";
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

// Bluetooth only: the receiver's paced stream can fall behind on a loaded machine, and the final
// pass then hears less than the whole script, which this scenario compares against.
INSTANTIATE_TEST_SUITE_P(Links, CopyWithoutCards, ::testing::Values(MouseLink::kBluetooth),
                         [](const ::testing::TestParamInfo<MouseLink>& info) {
                           return std::string(MouseLinkName(info.param));
                         });

}  // namespace
}  // namespace korvalune::test
