// A whole dictation into the applications people dictate into (platform/x11/real_app.h):
// Firefox (a textarea after 10,000 paragraphs), xfce4-terminal (a line reader in a tab),
// Mousepad (a text view) and Chromium (a textarea; x11/chromium_app.h) with its accessibility
// tree on and as installed (its pages off the accessibility bus: the program knows the window
// and its title only), each one process with a second tab in the press window A and a second
// window B. For each application, with batch windows and with the realtime service:
// - nothing moves, and the text holds an emoji and a misheard word that a correction fixes
//   (and, in Chromium, an English word among the Chinese ones: every character compared);
// - window B comes to the front before the first text, and A is back while the key is held:
//   the text follows it, and once the first words stand there the user types "xyz" (with the
//   seat's own keyboard): nothing of the program's lands after the user's letters;
// - window B comes to the front while the text is typed, and A is not back;
// - tab 2 of window A comes to the front between two runs of typing, and tab 1 is not back.
// In every case window B and tab 2 keep their drafts, and the final text stands once in A
// (status=success) or once on the clipboard (status=copy_fallback), success only with it in A.
//
// Each moment is reached by holding the recognisers' answers until the test has acted. One
// application and one program per application and mode serve all its cases (Firefox starts
// slowly): each case puts the documents back first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "e2e/e2e_world.h"
#include "e2e/text_placement.h"
#include "platform/x11/real_app.h"
#include "support/user_hand.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"
#include "support/x11_session.h"
#include "x11/chromium_app.h"

// Last: it brings Xlib through the two-window program's header.
#include "x11/same_process_world.h"

// A namespace of its own: in a unity batch its names meet the other dictation tests'.
namespace korvalune::test::real_app_dictation {
namespace {

enum class App { kFirefox, kTerminal, kMousepad, kChromiumTree, kChromium };
enum class Move {
  kNothing,                 // nothing moves; an emoji, and a misheard word corrected
  kWindowBBeforeFirstText,  // the first answer held until B is in front; A back while held,
                            // the user types there once the first words stand
  kWindowBWhileTyping,      // once the first words stand in A; A not back
  kTab2WhileTyping,         // once the first words stand in A, tab 2 in front; not back
};

struct Case {
  App app;
  bool realtime;
  Move move;
};

// What the user types into A once it is back, and what the watch logs when it takes it as the
// hand-off.
constexpr std::string_view kUserTyped = "xyz";
constexpr std::string_view kHandedOff = "语音输入松键后检测到用户输入，已交接";

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string name = c.app == App::kFirefox        ? "Firefox"
                     : c.app == App::kTerminal     ? "Terminal"
                     : c.app == App::kMousepad     ? "Mousepad"
                     : c.app == App::kChromiumTree ? "ChromiumTree"
                                                   : "Chromium";
  name += c.realtime ? "Realtime" : "Windows";
  switch (c.move) {
    case Move::kNothing:
      return name + "NothingMoves";
    case Move::kWindowBBeforeFirstText:
      return name + "WindowBBeforeFirstText";
    case Move::kWindowBWhileTyping:
      return name + "WindowBWhileTyping";
    case Move::kTab2WhileTyping:
      return name + "Tab2WhileTyping";
  }
  return name;
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (App app :
       {App::kFirefox, App::kTerminal, App::kMousepad, App::kChromiumTree, App::kChromium}) {
    for (bool realtime : {false, true}) {
      for (Move move : {Move::kNothing, Move::kWindowBBeforeFirstText, Move::kWindowBWhileTyping,
                        Move::kTab2WhileTyping}) {
        cases.push_back({app, realtime, move});
      }
    }
  }
  return cases;
}

// The script: Chinese words with an emoji (a character outside the BMP) among them; "天气" and
// "散步" are misheard while the key is held when a case asks for it.
// With `english`, an English word stands among them.
WordCodedSpeech EmojiSpeech(bool english) {
  using std::chrono::milliseconds;
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  s.Pause(milliseconds(100));
  std::vector<std::string> words = {"今天", "天气", "不错", "😀",  "我们", "一起", "去",
                                    "公园", "散步", "然后", "吃", "晚饭", "好吗"};
  if (english) words[5] = "用Linux";
  for (const std::string& w : words) {
    const std::string word(w);
    s.Word(word, milliseconds(250), word == "天气" ? "天汽" : word == "散步" ? "散布" : "");
  }
  s.Pause(milliseconds(500));
  return s;
}

// Waits until the press field's text has stayed the same for longer than a paced commit takes
// (1.2 s): the program has typed what it had.
bool WaitTypingPaused(RealApp& app) {
  constexpr auto kQuiet = std::chrono::milliseconds(1500);
  std::optional<std::string> last = app.PressText();
  auto since = std::chrono::steady_clock::now();
  return WaitUntil(
      [&] {
        std::optional<std::string> now = app.PressText();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since >= kQuiet;
      },
      "the typing into A to pause", [&] { return last.value_or("(unreadable)"); });
}

// The program (its embedded start, without cards: the clipboard and the summary tell what
// happened) on a private X11 session with one application, for the cases of one application and
// mode. Built by the first case that needs it; a case that fails fatally leaves it to be built
// again.
struct Stage {
  App app;
  bool realtime;
  std::unique_ptr<E2EWorld> world;
  std::unique_ptr<RealApp> peer;
  std::unique_ptr<UserHand> hand;  // the user's, on the seat's own keyboard
  std::uint64_t sessions = 0;

  ~Stage() {
    if (world && world->Running()) {
      EXPECT_EQ(world->QuitThroughAPI(), 0);
    }
    hand.reset();
    peer.reset();
    world.reset();
  }
};

std::unique_ptr<Stage>& CurrentStage() {
  static std::unique_ptr<Stage> stage;
  return stage;
}

class X11RealAppDictation : public ::testing::TestWithParam<Case> {
 protected:
  static void TearDownTestSuite() { CurrentStage().reset(); }

  void SetUp() override {
    const Case& c = GetParam();
    std::unique_ptr<Stage>& stage = CurrentStage();
    if (stage && (stage->app != c.app || stage->realtime != c.realtime)) stage.reset();
    if (!stage) {
      auto s = std::make_unique<Stage>();
      s->app = c.app;
      s->realtime = c.realtime;
      WorldOptions o;
      o.cards = false;
      o.x11_desktop = true;
      o.realtime = c.realtime;
      const bool chromium = c.app == App::kChromiumTree || c.app == App::kChromium;
      o.speech = EmojiSpeech(chromium);
      s->world = std::make_unique<E2EWorld>(std::move(o));
      ASSERT_NE(s->world->X11(), nullptr);
      ASSERT_TRUE(s->world->X11()->Ready()) << s->world->X11()->Error();
      ASSERT_NE(s->world->X11Desktop(), nullptr);
      X11Session& session = *s->world->X11();
      platform::X11Desktop& desktop = *s->world->X11Desktop();
      // As on a desktop where the program started with the session: it follows the focus
      // before the application comes up (the program's own start does so too, on a worker).
      desktop.FollowFocus();
      s->peer = c.app == App::kFirefox    ? StartFirefox(session, desktop)
                : c.app == App::kTerminal ? StartTerminal(session, desktop)
                : c.app == App::kMousepad
                    ? StartMousepad(session, desktop)
                    : StartChromium(session, desktop, c.app == App::kChromiumTree);
      ASSERT_NE(s->peer, nullptr);
      ASSERT_TRUE(s->peer->Reset());
      s->hand = std::make_unique<UserHand>(session.DisplayName());
      ASSERT_TRUE(s->hand->Ready()) << s->hand->Error();
      ASSERT_TRUE(s->world->Start());
      stage = std::move(s);
    }
    stage_ = stage.get();
  }

  void TearDown() override {
    if (HasFatalFailure()) CurrentStage().reset();
  }

  E2EWorld& World() { return *stage_->world; }
  RealApp& Peer() { return *stage_->peer; }

  std::string FinalText() const { return stage_->world->Speech().Text() + "。"; }
  // Whether `text` is what the dictation ended with: its final text, or, where the final pass
  // timed out (on a loaded machine), the stream's text, of which the summary gives the length.
  bool IsFinal(std::string_view text, const std::string& summary) const {
    if (summary.find("reason=整段校准超时") == std::string::npos) return text == FinalText();
    const std::optional<std::size_t> chars = SummaryFinalChars(summary);
    return chars && !text.empty() && base::RuneCount(text) == *chars;
  }
  // The copies of what the dictation ended with put on the clipboard since `from`.
  std::vector<std::string> FinalCopies(std::size_t from, const std::string& summary) {
    std::vector<std::string> out;
    const std::vector<std::string> copied = World().Copied();
    for (std::size_t i = from; i < copied.size(); ++i) {
      if (IsFinal(copied[i], summary)) out.push_back(copied[i]);
    }
    return out;
  }

  Stage* stage_ = nullptr;
};

TEST_P(X11RealAppDictation, TheTextGoesOnlyToThePressField) {
  const Case& c = GetParam();
  RealApp& app = Peer();
  E2EWorld& world = World();
  ASSERT_TRUE(app.Reset());
  const auto whole = static_cast<std::int64_t>(world.Speech().pcm().size());
  const std::size_t log_from = world.Logs().Lines().size();
  const std::size_t copied_from = world.Copied().size();
  auto a = std::make_shared<Answers>();
  a->misheard = c.move == Move::kNothing;
  a->hold = c.move == Move::kWindowBBeforeFirstText;
  Script(world, a, Moment::kWhileTyping);
  LetGoAtEnd go_at_end{a->go};

  ASSERT_TRUE(world.Dictate([&] {
    switch (c.move) {
      case Move::kNothing: {
        // The misheard word stands in A before the release corrects it.
        std::optional<std::string> seen;
        ASSERT_TRUE(WaitUntil(
            [&] {
              seen = app.PressText();
              return seen && seen->find("天汽") != std::string::npos;
            },
            "the misheard word in A", [&] { return seen.value_or("(unreadable)"); }));
        break;
      }
      case Move::kWindowBBeforeFirstText:
        ASSERT_TRUE(WaitFor(a->asked, "the first answer asked for"));
        ASSERT_TRUE(app.ActivateB());
        a->go.Set();
        world.WaitStreamed(whole * 2 / 3);
        ASSERT_TRUE(app.ActivateA());
        {
          std::optional<std::string> seen;
          ASSERT_TRUE(WaitUntil(
              [&] {
                seen = app.PressText();
                return seen && *seen != kPressBefore;
              },
              "the first words in A once it is back",
              [&] { return seen.value_or("(unreadable)"); }));
        }
        ASSERT_TRUE(stage_->hand->Type(kUserTyped));
        ASSERT_TRUE(WaitUntil([&] { return !LinesSince(world, log_from, kHandedOff).empty(); },
                              "the user's keys taken as the hand-off"));
        break;
      case Move::kWindowBWhileTyping:
      case Move::kTab2WhileTyping: {
        std::optional<std::string> seen;
        ASSERT_TRUE(WaitUntil(
            [&] {
              seen = app.PressText();
              return seen && *seen != kPressBefore;
            },
            "the first words in A", [&] { return seen.value_or("(unreadable)"); }));
        a->hold = true;
        if (c.move == Move::kWindowBWhileTyping) {
          // The window is checked under the server grab that posts each run: B may come in the
          // middle of the typing.
          ASSERT_TRUE(app.ActivateB());
        } else {
          // Another field of the same window is told by the application alone, which the
          // program asks before each run: the switch comes once the typing of what was heard so
          // far is done, so no run is under way between that question and its keys.
          ASSERT_TRUE(WaitFor(a->asked, "the next answer asked for"));
          ASSERT_TRUE(WaitTypingPaused(app));
          // The switch counts once the application tells it on the accessibility bus: a
          // multi-process browser moves its accessible focus a moment after the tab itself, and
          // a run that goes out in that moment is asked about before the switch is known (see
          // the README on tabs).
          // An application whose pages are off the bus is told by its window's title, which
          // ShowTab waits for.
          platform::X11Desktop& desktop = *world.X11Desktop();
          const std::uint64_t before = desktop.FocusedElement(app.Pid());
          ASSERT_TRUE(app.ShowTab(2));
          std::uint64_t now = before;
          if (before != 0) {
            ASSERT_TRUE(
                WaitUntil([&] { return (now = desktop.FocusedElement(app.Pid())) != before; },
                          "tab 2's object focused on the accessibility bus",
                          [&] { return std::to_string(now); }));
          }
        }
        a->go.Set();
        break;
      }
    }
    world.WaitStreamed(whole);
    a->released = true;
  }));
  const std::uint64_t session = ++stage_->sessions;

  const std::string summary = SessionSummary(world, session);
  // The capture at the press: "...建立: level=<what it protects> source=...".
  const std::vector<std::string> lines = world.Logs().Lines();
  std::string captured = "(no capture logged)";
  for (std::size_t i = log_from; i < lines.size(); ++i) {
    if (lines[i].find("建立: level=") != std::string::npos) {
      captured = lines[i];
      break;
    }
  }
  SCOPED_TRACE(summary + "\n" + captured);
  const std::optional<std::map<std::string, std::string>> texts = app.Texts();
  ASSERT_TRUE(texts.has_value());
  const std::string in_a = texts->at(std::string(kPressDoc));
  EXPECT_EQ(texts->at(std::string(kOtherWindowDoc)), kOtherWindowDraft);
  EXPECT_EQ(texts->at(std::string(kTabDoc)), kTabDraft);
  EXPECT_TRUE(in_a.starts_with(kPressBefore)) << in_a;

  const bool succeeded = summary.find("status=success ") != std::string::npos;
  const auto copies = [&] { return FinalCopies(copied_from, summary).size(); };
  if (succeeded) {
    EXPECT_TRUE(in_a.starts_with(kPressBefore) &&
                IsFinal(std::string_view(in_a).substr(kPressBefore.size()), summary))
        << "A holds '" << in_a << "'";
    EXPECT_EQ(copies(), 0u);
  } else {
    // The copy fallback writes the clipboard on a worker of its own, around the summary.
    WaitUntilWithin(
        kFinalPassBound, [&] { return copies() >= 1; }, "the final text on the clipboard");
    for (const std::string& copy : FinalCopies(copied_from, summary)) {
      EXPECT_EQ(Occurrences(in_a, copy), 0u) << "A holds '" << in_a << "'";
    }
    EXPECT_EQ(copies(), 1u);
    EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos);
  }
  switch (c.move) {
    case Move::kNothing: {
      // Nothing moved: the text, emoji and correction included, stands in A.
      std::string dictation_log;
      for (std::size_t i = log_from; i < lines.size(); ++i) dictation_log += lines[i] + "\n";
      EXPECT_TRUE(succeeded) << "A holds '" << in_a << "'; the dictation's log:\n" << dictation_log;
      break;
    }
    case Move::kWindowBBeforeFirstText:
      // A back in front, the text followed it; the user's letters came last, whole, and the
      // final text went to the clipboard.
      EXPECT_TRUE(in_a.ends_with(kUserTyped) &&
                  in_a.size() > kPressBefore.size() + kUserTyped.size())
          << "A holds '" << in_a << "'";
      EXPECT_FALSE(succeeded);
      EXPECT_NE(summary.find("fallbackReason=user_input_while_held "), std::string::npos);
      break;
    case Move::kWindowBWhileTyping:
    case Move::kTab2WhileTyping:
      // The press field left the front while text was still to come, and never came back.
      EXPECT_FALSE(succeeded) << "A holds '" << in_a << "'";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(RealApps, X11RealAppDictation, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace korvalune::test::real_app_dictation
