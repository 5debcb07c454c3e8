// Where a dictation's text goes when the desktop does not hold still: the focus leaves the
// field and comes back while the key is held (in an application typed into with keyboard events
// and in the companion's workspace, whose field is an owned range), the user types into the
// field while the key is held, a second press comes while the first dictation's final pass
// still runs, the focus moves at release with the card layer off, the focused field is taken
// away. Every scenario runs over Bluetooth and the receiver, in window and realtime mode, and
// ends with the promise of text_placement.h. Those whose text lands on the clipboard with its
// card run in the status-bar start's composition, the others in the embedded start's. Last, a
// stream that brings no text, so that the recording is recognised once more in one piece: its
// windows are made to fail, so it runs over Bluetooth in window mode.
#include "e2e/text_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <tuple>

#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "e2e/e2e_world.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kEditor = 7301;
constexpr std::int32_t kChat = 7302;
constexpr std::int32_t kWorkspace = 7303;
// The companion's workspace application: its focused field is written as an owned range.
constexpr const char* kWorkspaceBundle = "com.ostrivane.ostrivane";

struct Road {
  MouseLink link;
  bool realtime;
};

std::string RoadName(const Road& road) {
  return std::string(MouseLinkName(road.link)) + (road.realtime ? "Realtime" : "Windows");
}
std::string RoadTestName(const ::testing::TestParamInfo<Road>& info) {
  return RoadName(info.param);
}

const auto kAllRoads =
    ::testing::Values(Road{MouseLink::kBluetooth, false}, Road{MouseLink::kBluetooth, true},
                      Road{MouseLink::kReceiver, false}, Road{MouseLink::kReceiver, true});

WorldOptions OnRoad(const Road& road) {
  WorldOptions o;
  o.link = road.link;
  o.realtime = road.realtime;
  return o;
}

std::int64_t ScriptBytes(const E2EWorld& world) {
  return static_cast<std::int64_t>(world.Speech().pcm().size());
}

// Until `right` is set, windows shorter than the whole script hear 天汽 for 天气 and 散布 for 散步;
// from then on (the test sets it before the release) every word is heard right.
FakeRecognizer::FaultRule MisheardUntil(std::int64_t whole,
                                        std::shared_ptr<std::atomic<bool>> right) {
  return [whole, right](const RecognitionRequest& r) {
    RecognitionFault f;
    f.perturb = !right->load() && r.pcm_bytes < whole;
    return f;
  };
}

// ---- The focus leaves and comes back while the key is held ----

// The field the dictation is spoken into: an editor's, typed into with keyboard events, or the
// workspace's, written as an owned range.
enum class FieldKind { kEditor, kWorkspace };

class FocusAwayAndBack : public ::testing::TestWithParam<std::tuple<Road, FieldKind>> {};

// The embedded start with the chat and, in front, the field's application holding "> ".
std::unique_ptr<E2EWorld> FocusRoundTripWorld(const Road& road, FieldKind kind) {
  WorldOptions o = OnRoad(road);
  o.cards = false;
  auto world = std::make_unique<E2EWorld>(std::move(o));
  world->Desktop().AddApp(kChat, "com.example.chat", "chat draft");
  world->Desktop().AddApp(kind == FieldKind::kEditor ? kEditor : kWorkspace,
                          kind == FieldKind::kEditor ? "com.example.editor" : kWorkspaceBundle,
                          "> ");
  return world;
}

// Once the first words stand in the field (and a third of the speech is spoken) the chat comes
// to the front; the field's application returns at two thirds. That application is the
// dictation's one target from its first write: nothing reaches the chat, the text waits and
// follows once the target is back, the field keeps its "> " and ends with every word.
TEST_P(FocusAwayAndBack, TheTextWaitsForItsFieldAndEndsThereWhole) {
  const auto [road, kind] = GetParam();
  const std::unique_ptr<E2EWorld> made = FocusRoundTripWorld(road, kind);
  E2EWorld& world = *made;
  const std::int32_t target = kind == FieldKind::kEditor ? kEditor : kWorkspace;
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(ScriptBytes(world) / 3);
    ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(target) != "> "; },
                          "the first words in the field"));
    world.Desktop()->SetFrontmost(kChat);
    world.WaitStreamed(ScriptBytes(world) * 2 / 3);
    world.Desktop()->SetFrontmost(target);
  }));

  const std::string final_text = HeardFinalText(world, road.link, 1, target);
  ExpectTextWhereItBelongs(world, target, "> ", {{kChat, "chat draft"}}, {InField(1, final_text)});
  // Every word of the final text, in order, after the user's "> ".
  EXPECT_EQ(world.Desktop()->FieldText(target), "> " + final_text);
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

// The chat comes to the front right after a write has checked that its target is in front and
// before its keys go out: nothing is typed, and the write only waits, as when the chat was in
// front to begin with; the text ends whole in its field once the field's application is back.
TEST_P(FocusAwayAndBack, AFocusLostBetweenTheCheckAndTheKeysOnlyHoldsTheTextBack) {
  const auto [road, kind] = GetParam();
  const std::unique_ptr<E2EWorld> made = FocusRoundTripWorld(road, kind);
  E2EWorld& world = *made;
  const std::int32_t target = kind == FieldKind::kEditor ? kEditor : kWorkspace;
  // Armed (while the target is in front), the next look at the front, which finds the target,
  // moves the focus away as it returns. The world's workers look at the front until the world
  // is gone (a call already under way outlives SetCallObserver(nullptr)), so the flag lives as
  // long as the hook does.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  world.Desktop()->SetCallObserver([armed, &world](std::string_view call) {
    if (call == "Frontmost" && armed->exchange(false)) world.Desktop()->SetFrontmost(kChat);
  });
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(ScriptBytes(world) / 3);
    ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(target) != "> "; },
                          "the first words in the field"));
    *armed = true;
    ASSERT_TRUE(WaitUntil([&] { return !armed->load(); }, "a write's check"));
    world.WaitStreamed(ScriptBytes(world) * 2 / 3);
    world.Desktop()->SetFrontmost(target);
  }));

  const std::string final_text = HeardFinalText(world, road.link, 1, target);
  ExpectTextWhereItBelongs(world, target, "> ", {{kChat, "chat draft"}}, {InField(1, final_text)});
  EXPECT_EQ(world.Desktop()->FieldText(target), "> " + final_text);
  EXPECT_EQ(world.QuitThroughAPI(), 0);
  world.Desktop()->SetCallObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Roads, FocusAwayAndBack,
                         ::testing::Combine(kAllRoads, ::testing::Values(FieldKind::kEditor,
                                                                         FieldKind::kWorkspace)),
                         [](const ::testing::TestParamInfo<std::tuple<Road, FieldKind>>& info) {
                           return RoadName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == FieldKind::kEditor ? "Editor"
                                                                                 : "Workspace");
                         });

// ---- The user leaves between the press and the recording's start ----

// The key goes down in the editor; before the recording has started (the long press's 500 ms,
// or the receiver's click at its release) the user brings the chat to the front. Where the key
// went down is the target: nothing reaches the chat, the text waits while the chat is in front,
// and follows whole once the editor is back.
class LeftAtThePress : public ::testing::TestWithParam<Road> {};

TEST_P(LeftAtThePress, TheWindowTheKeyWentDownInIsTheTarget) {
  const Road road = GetParam();
  WorldOptions o = OnRoad(road);
  o.cards = false;
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kChat, "com.example.chat", "chat draft");
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  ASSERT_TRUE(world.Start());
  const auto noted = [&] {
    const std::vector<std::string> lines = world.Logs().Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("按键时的前台窗口") != std::string::npos;
    });
  };
  const bool receiver = road.link == MouseLink::kReceiver;
  const auto recording = [&] {
    return WaitUntil([&] { return world.App().Recording().Recording(); }, "the recording");
  };

  const auto before = noted();
  if (receiver) world.Desktop()->SetKeyState(platform::kKeyCodeEscape, false);
  world.Press(device::Button::kVoice);
  ASSERT_TRUE(WaitUntil([&] { return noted() > before; }, "the front noted at the press"));
  world.Desktop()->SetFrontmost(kChat);
  if (receiver) world.Release(device::Button::kVoice);  // the click starts the dictation
  ASSERT_TRUE(recording());
  world.WaitStreamed(ScriptBytes(world) / 3);
  EXPECT_EQ(world.Desktop()->FieldText(kEditor), "> ") << "typed while the chat was in front";
  world.Desktop()->SetFrontmost(kEditor);
  world.WaitStreamed(ScriptBytes(world));
  if (receiver) {
    world.Desktop()->SetKeyState(platform::kKeyCodeEscape, true);
    ASSERT_TRUE(
        WaitUntil([&] { return !world.App().Recording().Recording(); }, "the recording's end"));
    world.Desktop()->SetKeyState(platform::kKeyCodeEscape, false);
  } else {
    world.Release(device::Button::kVoice);
  }

  const std::string final_text = HeardFinalText(world, road.link, 1, kEditor);
  ExpectTextWhereItBelongs(world, kEditor, "> ", {{kChat, "chat draft"}}, {InField(1, final_text)});
  EXPECT_EQ(world.Desktop()->FieldText(kEditor), "> " + final_text);
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, LeftAtThePress, kAllRoads, RoadTestName);

// ---- The focus moves away at any moment of a dictation ----

// When the focus leaves the editor in front at the press, and whether it comes back.
enum class Moment {
  kBeforeFirstText,  // right after the press, before anything is typed
  kWhileTyping,      // once the first words stand in the field
  kFinalPass,        // right after the release, while the final pass runs
};

struct FocusMove {
  bool realtime;
  Moment moment;
  bool comes_back;   // at two thirds of the speech (never for the final pass)
  bool corrections;  // the recogniser mishears while the key is held; the release corrects
};

std::string FocusMoveName(const ::testing::TestParamInfo<FocusMove>& info) {
  const FocusMove& m = info.param;
  const char* moment = m.moment == Moment::kBeforeFirstText ? "BeforeFirstText"
                       : m.moment == Moment::kWhileTyping   ? "WhileTyping"
                                                            : "FinalPass";
  return std::string(m.realtime ? "Realtime" : "Windows") + moment +
         (m.comes_back ? "AndBack" : "ForGood") + (m.corrections ? "Corrected" : "Heard");
}

class FocusMoves : public ::testing::TestWithParam<FocusMove> {};

// The editor is in front at the press and the chat comes to the front at one moment of the
// dictation. No character ever reaches the chat: its field is unchanged and it received no
// post. The text waits for the editor and ends there whole once it is back; when the editor
// does not come back, the final text ends once on the clipboard (and whatever stood typed in
// the editor stays, without the final text).
TEST_P(FocusMoves, NothingReachesAnotherApplication) {
  const FocusMove m = GetParam();
  WorldOptions o;
  o.link = MouseLink::kBluetooth;
  o.realtime = m.realtime;
  o.cards = false;
  E2EWorld world(std::move(o));
  world.Desktop().AddApp(kChat, "com.example.chat", "chat draft");
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  auto right = std::make_shared<std::atomic<bool>>(!m.corrections);
  // Before the first text: the chat comes to the front as the first recognition answers,
  // before anything can have been typed.
  auto moved = std::make_shared<std::atomic<bool>>(m.moment != Moment::kBeforeFirstText);
  ScopedDesktop& desktop = world.Desktop();
  const auto move_before_first_text = [moved, &desktop] {
    if (!moved->exchange(true)) desktop->SetFrontmost(kChat);
  };
  const FakeRecognizer::FaultRule misheard = MisheardUntil(ScriptBytes(world), right);
  world.Recogniser().SetFaults([misheard, move_before_first_text](const RecognitionRequest& r) {
    move_before_first_text();
    return misheard(r);
  });
  if (m.realtime) {
    RealtimeFaults faults;
    faults.revise = [corrections = m.corrections, move_before_first_text](
                        int partial, const std::string& heard) {
      move_before_first_text();
      std::string text = heard;
      if (const std::size_t at = text.find("天气");
          corrections && partial >= 0 && at != std::string::npos) {
        text.replace(at, std::string("天气").size(), "天汽");
      }
      return text;
    };
    world.Realtime()->SetFaults(std::move(faults));
  }
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    if (m.moment == Moment::kWhileTyping) {
      ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(kEditor) != "> "; },
                            "the first words in the field"));
      world.Desktop()->SetFrontmost(kChat);
    }
    world.WaitStreamed(ScriptBytes(world) * 2 / 3);
    if (m.moment != Moment::kFinalPass && m.comes_back) world.Desktop()->SetFrontmost(kEditor);
    world.WaitStreamed(ScriptBytes(world));
    *right = true;
  }));
  if (m.moment == Moment::kFinalPass) world.Desktop()->SetFrontmost(kChat);
  EXPECT_TRUE(moved->load());

  const std::string final_text = world.Speech().Text() + "。";
  const std::string summary = SessionSummary(world, 1);
  // Moved for good during the final pass, a dictation heard right may already stand whole.
  const bool in_field = m.comes_back || (m.moment == Moment::kFinalPass && !m.corrections &&
                                         summary.find("status=success ") != std::string::npos);
  ExpectTextWhereItBelongs(
      world, kEditor, "> ", {{kChat, "chat draft"}},
      {in_field ? InField(1, final_text)
                : OnClipboard(1, final_text, "target_changed", /*cards=*/false)});
  if (in_field) {
    EXPECT_EQ(world.Desktop()->FieldText(kEditor), "> " + final_text);
  }
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

std::vector<FocusMove> AllFocusMoves() {
  std::vector<FocusMove> out;
  for (const bool realtime : {false, true}) {
    for (const bool corrections : {false, true}) {
      for (const Moment moment : {Moment::kBeforeFirstText, Moment::kWhileTyping}) {
        for (const bool back : {true, false}) out.push_back({realtime, moment, back, corrections});
      }
      out.push_back({realtime, Moment::kFinalPass, false, corrections});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, FocusMoves, ::testing::ValuesIn(AllFocusMoves()), FocusMoveName);

// ---- A stream that brings no text ----

// Where the focus is when the recording, recognised once more in one piece, is typed.
enum class AtBatch {
  kEditorStayed,         // the editor in front at the press never left
  kEditorBackAtRelease,  // the chat came to the front while the key was held, the editor back
  kChatInFront,          // the chat came to the front as the recording was sent
};

class StreamWithoutText : public ::testing::TestWithParam<AtBatch> {};

// Every window of the stream fails, so after the release the whole recording is recognised in
// one piece. Its text goes to the editor in front at the press when the editor is in front as
// it is typed, and nowhere else: the chat never gets a character, and when the editor is not in
// front the text goes to the clipboard with its card.
TEST_P(StreamWithoutText, TheWholeRecordingGoesToThePressTargetOrTheClipboard) {
  const AtBatch at = GetParam();
  E2EWorld world;
  world.Desktop().AddApp(kChat, "com.example.chat", "chat draft");
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  // The windows fail until the stream has ended without text; the request over the whole
  // recording that follows is heard (and, for the chat, brings it to the front as it arrives).
  world.Recogniser().SetFaults([&world, at](const RecognitionRequest&) {
    RecognitionFault f;
    if (!world.Logs().Contains("语音输入流式未产生文本")) {
      f.status = 503;
    } else if (at == AtBatch::kChatInFront) {
      world.Desktop()->SetFrontmost(kChat);
    }
    return f;
  });
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    if (at != AtBatch::kEditorBackAtRelease) return;
    world.Desktop()->SetFrontmost(kChat);
    world.WaitStreamed(ScriptBytes(world) / 2);
    world.Desktop()->SetFrontmost(kEditor);
  }));

  const std::string words = world.Speech().Text() + "。";
  const std::string summary = SessionSummary(world, 1);
  EXPECT_TRUE(world.Desktop().PostsTo(kChat).empty());
  EXPECT_EQ(world.Desktop()->FieldText(kChat), "chat draft");
  if (at == AtBatch::kChatInFront) {
    // Ended as a stream whose target left the front ends.
    EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
    EXPECT_NE(summary.find("fallbackReason=target_changed "), std::string::npos) << summary;
    EXPECT_EQ(world.Desktop()->FieldText(kEditor), "> ");
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> copied = world.Copied();
          return std::find(copied.begin(), copied.end(), words) != copied.end();
        },
        "the words on the clipboard"));
    EXPECT_TRUE(world.WaitCard({"完整文字已复制到剪贴板"}));
  } else {
    EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
    EXPECT_EQ(world.Desktop()->FieldText(kEditor), "> " + words);
    EXPECT_TRUE(world.Copied().empty());
  }
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Focus, StreamWithoutText,
                         ::testing::Values(AtBatch::kEditorStayed, AtBatch::kEditorBackAtRelease,
                                           AtBatch::kChatInFront),
                         [](const ::testing::TestParamInfo<AtBatch>& info) {
                           switch (info.param) {
                             case AtBatch::kEditorStayed:
                               return std::string("EditorStayed");
                             case AtBatch::kEditorBackAtRelease:
                               return std::string("EditorBackAtRelease");
                             case AtBatch::kChatInFront:
                               break;
                           }
                           return std::string("ChatInFront");
                         });

// ---- A password field ----

// The focused field is a password field: the spoken words are neither typed there nor put on
// the clipboard, and a card says why, without the words.
class PasswordField : public ::testing::TestWithParam<Road> {};

TEST_P(PasswordField, NothingIsTypedOrCopiedAndACardSaysWhy) {
  E2EWorld world(OnRoad(GetParam()));
  world.Desktop().AddApp(kEditor, "com.example.login");
  world.Desktop()->SetSecretField(kEditor, true);
  ASSERT_TRUE(world.Start());
  ASSERT_TRUE(world.Dictate());
  const std::string summary = SessionSummary(world, 1);
  EXPECT_NE(summary.find("status=failed "), std::string::npos) << summary;
  EXPECT_NE(summary.find("fallbackReason=password_field "), std::string::npos) << summary;
  EXPECT_TRUE(world.WaitCard({"语音输入不会写入密码框"}));
  EXPECT_TRUE(world.Desktop().PostsTo(kEditor).empty());
  EXPECT_EQ(world.Desktop()->FieldText(kEditor), "");
  EXPECT_TRUE(world.Copied().empty());
  for (const std::string& card : world.Cards()) {
    EXPECT_EQ(card.find(world.Speech().Text().substr(0, 6)), std::string::npos) << card;
  }
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

// Whether the focused field is a password field cannot be told (the desktop's search for the
// focused object saw only part of the application's tree): nothing is typed there, and the final
// text goes once to the clipboard with a card that says why, rather than being lost.
TEST_P(PasswordField, OneThatCannotBeToldGetsNothingTypedAndTheTextCopiedOnce) {
  const Road road = GetParam();
  E2EWorld world(OnRoad(road));
  world.Desktop().AddApp(kEditor, "com.example.login");
  world.Desktop()->SetSecrecyUnknown(kEditor, true);
  ASSERT_TRUE(world.Start());
  ASSERT_TRUE(world.Dictate());
  const std::string summary = SessionSummary(world, 1);
  EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
  EXPECT_NE(summary.find("fallbackReason=password_field_unknown "), std::string::npos) << summary;
  const std::string final_text = HeardFinalText(world, road.link, 1);
  EXPECT_TRUE(world.WaitCard({"无法确认是否为密码框", "完整文字已复制到剪贴板"}));
  EXPECT_TRUE(world.Desktop().PostsTo(kEditor).empty());
  EXPECT_EQ(world.Desktop()->FieldText(kEditor), "");
  EXPECT_EQ(world.Copied(), std::vector<std::string>{final_text});
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, PasswordField, kAllRoads, RoadTestName);

// ---- The user types while the key is held ----

class UserTypesWhileHeld : public ::testing::TestWithParam<Road> {};

// The windows mishear 天气 as 天汽 and the user types "X" at the end of the field once the first
// words stand there: the dictation is the user's from then on. Nothing more is typed or
// deleted, the X stays, and the corrected final text goes to the clipboard with the card.
TEST_P(UserTypesWhileHeld, TheFieldIsTheUsersAndTheFinalTextIsCopied) {
  E2EWorld world(OnRoad(GetParam()));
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
  // The summary names the cause, as the log does.
  ExpectTextWhereItBelongs(
      world, kEditor, "> ", {},
      {OnClipboard(1, HeardFinalText(world, GetParam().link, 1), "user_input_while_held")});
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, UserTypesWhileHeld, kAllRoads, RoadTestName);

// ---- A second press while the first dictation's final pass runs ----

// The first dictation is misheard while held and its correct text comes only once the second
// press records; the key is pressed again as soon as the mouse has answered the stop and held
// over the whole speech. The second press records (it is not refused for the first's final pass);
// the first dictation, handed over, puts its corrected text on the clipboard with the card
// instead of writing into the second's text; the second ends whole in the field.
class SecondPress : public ::testing::TestWithParam<Road> {};

TEST_P(SecondPress, APressDuringTheFinalPassRecordsAndTheFirstTextIsCopied) {
  E2EWorld world(OnRoad(GetParam()));
  world.Desktop().AddApp(kEditor, "com.example.editor", "> ");
  // Shared with the recogniser's rule, which the world may still call as it shuts down.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The answers after the first release wait for the second recording, not for a time: the
  // first final pass still runs when the second press comes however slow the machine, and its
  // calibration is not pushed past its deadline by a fixed wait. They come at once after it.
  auto second_recording = std::make_shared<base::OneShotEvent>();
  const std::int64_t whole = ScriptBytes(world);
  world.Recogniser().SetFaults([released, whole, second_recording](const RecognitionRequest& r) {
    RecognitionFault f;
    if (!released->load()) {
      f.perturb = r.pcm_bytes < whole;
    } else {
      WaitFor(*second_recording, "the second recording");
    }
    return f;
  });
  if (GetParam().realtime) {
    // The realtime service mishears while the key is held and holds its final text until the
    // second recording.
    RealtimeFaults faults;
    faults.revise = [](int partial, const std::string& heard) {
      std::string text = heard;
      if (const std::size_t at = text.find("天气"); partial >= 0 && at != std::string::npos) {
        text.replace(at, std::string("天气").size(), "天汽");
      }
      return text;
    };
    faults.before_final = [second_recording] {
      WaitFor(*second_recording, "the second recording");
    };
    world.Realtime()->SetFaults(std::move(faults));
  }
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    world.WaitStreamed(whole);
    *released = true;
  }));
  // The second dictation's stream is heard right at once (the first one's took its faults).
  if (GetParam().realtime) world.Realtime()->SetFaults({});
  ASSERT_TRUE(WaitUntil([&] { return !world.App().Recording().Recording(); }, "the stop"));
  // The mouse answers the stop at once; the final pass still runs.
  ASSERT_TRUE(WaitUntil([&] { return !world.App().Recording().VoiceStopInFlight(); },
                        "the mouse's answer to the stop"));

  ASSERT_TRUE(world.Dictate([&] {
    second_recording->Set();
    EXPECT_EQ(world.App().Recording().CurrentVoiceRecordingSession().first, 2u);
    EXPECT_FALSE(world.Logs().Contains("录音启动被拒绝"));
  }));

  ExpectTextWhereItBelongs(
      world, kEditor, "> ", {},
      {OnClipboard(1, HeardFinalText(world, GetParam().link, 1), "new_recording"),
       InField(2, HeardFinalText(world, GetParam().link, 2, kEditor))});
  EXPECT_TRUE(world.Desktop()->FieldText(kEditor).ends_with(
      HeardFinalText(world, GetParam().link, 2, kEditor)))
      << world.Desktop()->FieldText(kEditor);
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, SecondPress, kAllRoads, RoadTestName);

// ---- The copy fallback with the card layer off ----

class CopyWithoutCards : public ::testing::TestWithParam<Road> {};

// As the embedded start runs (no cards): the windows mishear, and the focus moves to another
// application at release, so the corrected final text cannot be written. It goes to the
// clipboard all the same, nothing is typed into the other application, and the summary says
// copy_fallback.
TEST_P(CopyWithoutCards, AFocusMoveAtReleaseCopiesTheFinalText) {
  WorldOptions o = OnRoad(GetParam());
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
                           {OnClipboard(1, HeardFinalText(world, GetParam().link, 1),
                                        "target_changed", /*cards=*/false)});
  EXPECT_TRUE(world.Cards().empty()) << "no card layer";
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, CopyWithoutCards, kAllRoads, RoadTestName);

// ---- The focused field taken away ----

class FieldTakenAway : public ::testing::TestWithParam<Road> {};

// The workspace's field, written as an owned range, is taken away once the first words stand
// in it. Nothing the channel could read back shows the text any more, so the dictation does not
// claim it: the final text goes to the clipboard with the card, and the summary says
// copy_fallback for the changed target.
TEST_P(FieldTakenAway, TheOwnedRangesTextIsCopied) {
  E2EWorld world(OnRoad(GetParam()));
  world.Desktop().AddApp(kWorkspace, kWorkspaceBundle, "> ");
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate([&] {
    ASSERT_TRUE(WaitUntil([&] { return world.Desktop()->FieldText(kWorkspace).size() > 2; },
                          "the first words"));
    world.Desktop()->RemoveField(kWorkspace);
  }));

  ExpectTextWhereItBelongs(
      world, kWorkspace, "> ", {},
      {OnClipboard(1, HeardFinalText(world, GetParam().link, 1), "target_changed")});
  EXPECT_EQ(world.QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, FieldTakenAway, kAllRoads, RoadTestName);

}  // namespace
}  // namespace korvalune::test
