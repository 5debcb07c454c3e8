// A whole dictation into the applications people dictate into (platform/x11/real_app.h):
// Firefox (a textarea after 10,000 paragraphs), xfce4-terminal and QTerminal (a line reader in a
// tab), Mousepad (GTK 3), FeatherPad (Qt 5), KWrite and Kate (KDE: the same editor component;
// Kate's window names its side panels' cells focused beside the view) and GNOME Text Editor
// (GTK 4) (a text view), LibreOffice Writer with its GTK 3 plugin (a paragraph; a document is a
// window, so no tabs) and Chromium (a textarea; x11/chromium_app.h) with its accessibility tree on
// and as installed (its pages off the accessibility bus: the program knows the window and its title
// only), gVim (tab pages; its window and title only, the title marked once the buffer changed),
// kitty (a line reader in a tab, as the other terminals) and Thunderbird's message composer (a
// body of HTML paragraphs, each an embedded object of the body's text; a message is a window, so
// no tabs), each one process with a second tab in the press window A and a second window B
// (gVim's window B: a second process). For each
// application, with batch windows and with the realtime service:
// - nothing moves, and the text holds an emoji and a misheard word that a correction fixes
//   (and, in Chromium and the applications added with it, an English word among the Chinese
//   ones: every character compared). In the editors and QTerminal over several dictations into
//   the same field: the first with its first word misheard too, the next ones after text the
//   user typed, one of them with only its first word misheard (the correction then starts right
//   after the user's text), one heard right; A's text is compared whole after each;
// - window B comes to the front before the first text, and A is back while the key is held:
//   the text follows it, and once the first words stand there the user types "xyz" (with the
//   seat's own keyboard): nothing of the program's lands after the user's letters;
// - window B comes to the front while the text is typed, and A is not back;
// - tab 2 of window A comes to the front between two runs of typing, and tab 1 is not back.
// In every case window B and tab 2 keep their drafts, what A held before is never cut, and the
// final text stands once in A (status=success) or once on the clipboard (status=copy_fallback),
// success only with it in A. Writer's paragraph and the composer's body are pinned as the field
// (targetPinned=field).
// The first dictation of each application and mode logs how long its first text took after the
// press (the summary's pressToFirstTextMs) and records it as the test's property
// "pressToFirstTextMs", to be compared across applications (timing is not asserted here).
//
// Each moment is reached by holding the recognisers' answers until the test has acted. One
// start of an application serves all its cases in both modes (Firefox, Thunderbird and Writer
// take seconds of CPU time to start), and one program per mode: each case puts the documents
// back first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

enum class App {
  kFirefox,
  kTerminal,
  kMousepad,
  kChromiumTree,
  kChromium,
  kQTerminal,
  kFeatherPad,
  kKWrite,
  kKate,
  kGnomeTextEditor,
  kWriter,
  kGVim,
  kKitty,
  kThunderbird,
};
constexpr App kApps[] = {
    App::kFirefox,   App::kTerminal,   App::kMousepad, App::kChromiumTree, App::kChromium,
    App::kQTerminal, App::kFeatherPad, App::kKWrite,   App::kKate,         App::kGnomeTextEditor,
    App::kWriter,    App::kGVim,       App::kKitty,    App::kThunderbird};

// What the table knows of each application.
struct Traits {
  std::string_view name;
  bool tabs = true;         // window A holds tab 2
  bool english = false;     // an English word among the Chinese ones
  bool rounds = false;      // nothing moves over several dictations (kRounds)
  std::string_view pinned;  // the summary's targetPinned at every press, where it is known
  // The application drops a character outside the Basic Multilingual Plane typed as a key (KWrite
  // and Kate: a 😀 typed by hand is not in the file either): the dictation's emoji never stands in
  // A, and the typing ends there, the final text on the clipboard.
  bool drops_emoji_keys = false;
};

Traits TraitsOf(App app) {
  switch (app) {
    case App::kFirefox:
      return {"Firefox", true, false, false, ""};
    case App::kTerminal:
      return {"Terminal", true, false, false, ""};
    case App::kMousepad:
      return {"Mousepad", true, false, false, ""};
    case App::kChromiumTree:
      return {"ChromiumTree", true, true, false, ""};
    case App::kChromium:
      return {"Chromium", true, true, false, ""};
    case App::kQTerminal:
      return {"QTerminal", true, true, true, ""};
    case App::kFeatherPad:
      return {"FeatherPad", true, true, true, ""};
    case App::kKWrite:
      return {"KWrite", true, true, true, "", true};
    case App::kKate:
      return {"Kate", true, true, true, "", true};
    case App::kGnomeTextEditor:
      return {"GnomeTextEditor", true, true, true, ""};
    case App::kWriter:
      return {"Writer", false, true, true, "field"};
    case App::kGVim:
      return {"GVim", true, true, true, ""};
    case App::kKitty:
      return {"Kitty", true, true, true, ""};
    case App::kThunderbird:
      return {"Thunderbird", false, true, true, "field"};
  }
  return {};
}

std::unique_ptr<RealApp> StartApp(App app, X11Session& session, platform::X11Desktop& desktop) {
  switch (app) {
    case App::kFirefox:
      return StartFirefox(session, desktop);
    case App::kTerminal:
      return StartTerminal(session, desktop);
    case App::kMousepad:
      return StartMousepad(session, desktop);
    case App::kChromiumTree:
      return StartChromium(session, desktop, true);
    case App::kChromium:
      return StartChromium(session, desktop, false);
    case App::kQTerminal:
      return StartQTerminal(session, desktop);
    case App::kFeatherPad:
      return StartFeatherPad(session, desktop);
    case App::kKWrite:
      return StartKWrite(session, desktop);
    case App::kKate:
      return StartKate(session, desktop);
    case App::kGnomeTextEditor:
      return StartGnomeTextEditor(session, desktop);
    case App::kWriter:
      return StartWriter(session, desktop);
    case App::kGVim:
      return StartGVim(session, desktop);
    case App::kKitty:
      return StartKitty(session, desktop);
    case App::kThunderbird:
      return StartThunderbird(session, desktop);
  }
  return nullptr;
}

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
  std::string name(TraitsOf(c.app).name);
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
  for (App app : kApps) {
    for (bool realtime : {false, true}) {
      for (Move move : {Move::kNothing, Move::kWindowBBeforeFirstText, Move::kWindowBWhileTyping,
                        Move::kTab2WhileTyping}) {
        if (move == Move::kTab2WhileTyping && !TraitsOf(app).tabs) continue;
        cases.push_back({app, realtime, move});
      }
    }
  }
  return cases;
}

// The script: Chinese words with an emoji (a character outside the BMP) among them; "天气" and
// "散步" are misheard while the key is held when a case asks for it.
// With `english`, an English word stands among them; with `first_misheard`, the first word
// "今天" is misheard too ("金天": the text differs from its first character on).
WordCodedSpeech EmojiSpeech(bool english, bool first_misheard) {
  using std::chrono::milliseconds;
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  s.Pause(milliseconds(100));
  std::vector<std::string> words = {"今天", "天气", "不错", "😀",  "我们", "一起", "去",
                                    "公园", "散步", "然后", "吃", "晚饭", "好吗"};
  if (english) words[5] = "用Linux";
  for (const std::string& w : words) {
    const std::string word(w);
    s.Word(word, milliseconds(250),
           word == "天气"                     ? "天汽"
           : word == "散步"                   ? "散布"
           : word == "今天" && first_misheard ? "金天"
                                              : "");
  }
  s.Pause(milliseconds(500));
  return s;
}

// What the recognisers mishear in a round of kRounds while the key is held; the final pass
// hears right, so the release corrects it.
enum class Mishearing {
  kNone,
  kWords,      // every word that has a misheard form
  kFirstWord,  // the first word only
};

// One dictation of the nothing-moves case over several rounds: what the user types into A with
// the seat's keyboard before the press, and what is misheard.
struct Round {
  std::string_view user_typed;
  Mishearing mishearing;
};
constexpr Round kRounds[] = {
    {"", Mishearing::kWords},
    {"12 ", Mishearing::kFirstWord},
    {"34 ", Mishearing::kNone},
};

// What a recogniser hears while the key is held: `heard` with the script's words misheard as
// `m` says.
std::string MisheardAs(const WordCodedSpeech& speech, std::string heard, Mishearing m) {
  bool first = true;
  for (const WordCodedSpeech::Segment& seg : speech.segments()) {
    if (seg.word.empty()) continue;
    const bool this_first = std::exchange(first, false);
    if (seg.alternative.empty() || m == Mishearing::kNone) continue;
    if (m == Mishearing::kFirstWord) {
      if (this_first && heard.starts_with(seg.word))
        heard.replace(0, seg.word.size(), seg.alternative);
      break;
    }
    for (std::size_t at; (at = heard.find(seg.word)) != std::string::npos;) {
      heard.replace(at, seg.word.size(), seg.alternative);
    }
  }
  return heard;
}

// Installs both recognisers' answers for a round: misheard as `m` until `released` is set.
void ScriptRound(E2EWorld& world, Mishearing m,
                 const std::shared_ptr<std::atomic<bool>>& released) {
  world.Recogniser().SetFaults([m, released](const RecognitionRequest& r) {
    RecognitionFault f;
    const bool held = !released->load();
    f.perturb = held && m == Mishearing::kWords;
    f.mishear_first = held && m == Mishearing::kFirstWord && r.start == 0 ? 1 : 0;
    return f;
  });
  if (world.Realtime() == nullptr) return;
  RealtimeFaults f;
  const WordCodedSpeech* speech = &world.Speech();
  f.revise = [m, speech](int partial, const std::string& heard) {
    return partial < 0 ? std::string() : MisheardAs(*speech, heard, m);
  };
  world.Realtime()->SetFaults(std::move(f));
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

// One application on a private X11 session, started once for the cases of both modes, and the
// program (its embedded start, without cards: the clipboard and the summary tell what happened)
// in one mode on it, built again for the other. Built by the first case that needs it; a case
// that fails fatally leaves it to be built again.
struct Stage {
  App app;
  std::unique_ptr<X11Session> session;
  std::unique_ptr<platform::X11Connection> connection;
  std::unique_ptr<platform::X11Desktop> desktop;  // the one the program types into
  std::unique_ptr<RealApp> peer;
  std::unique_ptr<UserHand> hand;  // the user's, on the seat's own keyboard
  bool realtime = false;
  std::unique_ptr<E2EWorld> world;
  std::uint64_t sessions = 0;  // the world's dictations

  void QuitWorld() {
    if (world && world->Running()) {
      EXPECT_EQ(world->QuitThroughAPI(), 0);
    }
    world.reset();
  }
  ~Stage() {
    QuitWorld();
    hand.reset();
    peer.reset();
    desktop.reset();
    connection.reset();
    session.reset();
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
    if (stage && stage->app != c.app) stage.reset();
    if (!stage) {
      auto s = std::make_unique<Stage>();
      s->app = c.app;
      s->session = std::make_unique<X11Session>();
      ASSERT_TRUE(s->session->Ready()) << s->session->Error();
      s->connection = platform::X11Connection::Open(s->session->DisplayName().c_str());
      ASSERT_NE(s->connection, nullptr);
      s->desktop = std::make_unique<platform::X11Desktop>(*s->connection);
      // As on a desktop where the program started with the session: it follows the focus
      // before the application comes up (the program's own start does so too, on a worker).
      s->desktop->FollowFocus();
      s->peer = StartApp(c.app, *s->session, *s->desktop);
      ASSERT_NE(s->peer, nullptr);
      ASSERT_TRUE(s->peer->Reset());
      s->hand = std::make_unique<UserHand>(s->session->DisplayName());
      ASSERT_TRUE(s->hand->Ready()) << s->hand->Error();
      stage = std::move(s);
    }
    if (!stage->world || stage->realtime != c.realtime) {
      stage->QuitWorld();
      WorldOptions o;
      o.cards = false;
      o.x11_desktop = true;
      o.shared_session = stage->session.get();
      o.shared_desktop = stage->desktop.get();
      o.realtime = c.realtime;
      const Traits traits = TraitsOf(c.app);
      o.speech = EmojiSpeech(traits.english, traits.rounds);
      auto world = std::make_unique<E2EWorld>(std::move(o));
      ASSERT_TRUE(world->Start());
      stage->world = std::move(world);
      stage->realtime = c.realtime;
      stage->sessions = 0;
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

  // What one dictation left, judged as every case judges it: window B and tab 2 keep their
  // drafts, what A held at the press (`before`) is never cut, and the final text stands once in
  // A (status=success) or once on the clipboard (status=copy_fallback), success only with it in
  // A. Logs the first text's latency of the stage's first dictation. Nothing (a failed
  // expectation) when the documents could not be read.
  struct Outcome {
    std::string in_a;
    std::string summary;
    bool succeeded = false;
    std::string log;  // the dictation's lines
  };
  std::optional<Outcome> Judge(std::uint64_t session, std::size_t log_from, std::size_t copied_from,
                               std::string_view before) {
    Outcome o;
    o.summary = SessionSummary(World(), session);
    // The capture at the press: "...建立: level=<what it protects> source=...".
    const std::vector<std::string> lines = World().Logs().Lines();
    std::string captured = "(no capture logged)";
    for (std::size_t i = log_from; i < lines.size(); ++i) {
      o.log += lines[i] + "\n";
      if (captured.front() == '(' && lines[i].find("建立: level=") != std::string::npos) {
        captured = lines[i];
      }
    }
    SCOPED_TRACE(o.summary + "\n" + captured);
    if (session == 1 && GetParam().move == Move::kNothing) LogFirstTextLatency(o.summary);
    const Traits traits = TraitsOf(GetParam().app);
    if (!traits.pinned.empty()) {
      EXPECT_NE(o.summary.find(" targetPinned=" + std::string(traits.pinned) + " "),
                std::string::npos);
    }
    const std::optional<std::map<std::string, std::string>> texts = Peer().Texts();
    if (!texts || !texts->contains(std::string(kPressDoc))) {
      ADD_FAILURE() << "the documents could not be read";
      return std::nullopt;
    }
    o.in_a = texts->at(std::string(kPressDoc));
    EXPECT_EQ(texts->at(std::string(kOtherWindowDoc)), kOtherWindowDraft);
    if (traits.tabs) {
      EXPECT_EQ(texts->at(std::string(kTabDoc)), kTabDraft);
    }
    EXPECT_TRUE(o.in_a.starts_with(before))
        << "A held '" << before << "' and holds '" << o.in_a << "'";

    o.succeeded = o.summary.find("status=success ") != std::string::npos;
    const auto copies = [&] { return FinalCopies(copied_from, o.summary).size(); };
    if (o.succeeded) {
      EXPECT_TRUE(o.in_a.starts_with(before) &&
                  IsFinal(std::string_view(o.in_a).substr(before.size()), o.summary))
          << "A holds '" << o.in_a << "'";
      EXPECT_EQ(copies(), 0u);
    } else {
      // The copy fallback writes the clipboard on a worker of its own, around the summary.
      WaitUntilWithin(
          kFinalPassBound, [&] { return copies() >= 1; }, "the final text on the clipboard");
      for (const std::string& copy : FinalCopies(copied_from, o.summary)) {
        EXPECT_EQ(Occurrences(o.in_a, copy), 0u) << "A holds '" << o.in_a << "'";
      }
      EXPECT_EQ(copies(), 1u);
      EXPECT_NE(o.summary.find("status=copy_fallback "), std::string::npos);
    }
    return o;
  }

  // The first text's latency after the press of the stage's first dictation, as the summary
  // gives it: logged, and recorded as the test's property.
  void LogFirstTextLatency(const std::string& summary) {
    constexpr std::string_view kField = " pressToFirstTextMs=";
    const std::size_t at = summary.find(kField);
    const std::string ms =
        at == std::string::npos
            ? std::string("(none)")
            : summary.substr(at + kField.size(),
                             summary.find(' ', at + kField.size()) - at - kField.size());
    RecordProperty("pressToFirstTextMs", ms);
    std::cout << "[ latency  ] " << TraitsOf(GetParam().app).name
              << (GetParam().realtime ? " realtime" : " windows")
              << ": the first dictation's first text " << ms << " ms after the press\n";
  }

  // Nothing moved: the text, emoji and corrections included, stands in A after `before`; in an
  // application that drops the emoji's key, the typing ended where the field stopped reading as
  // typed, and the final text is on the clipboard (Judge) with nothing typed after the drop.
  void ExpectNothingMovedHolds(const Outcome& o, std::string_view before) {
    const std::string_view added =
        o.in_a.starts_with(before) ? std::string_view(o.in_a).substr(before.size()) : "";
    if (TraitsOf(GetParam().app).drops_emoji_keys) {
      EXPECT_FALSE(o.succeeded) << "A holds '" << o.in_a << "'";
      EXPECT_NE(o.summary.find(" fallbackReason=ownership_lost "), std::string::npos);
      const std::string final_text = FinalText();
      const std::string up_to_emoji = final_text.substr(0, final_text.find("😀"));
      EXPECT_LE(base::RuneCount(added), base::RuneCount(up_to_emoji))
          << "A holds '" << o.in_a << "': typed on after the dropped emoji";
      return;
    }
    EXPECT_TRUE(o.succeeded) << "A holds '" << o.in_a << "'; the dictation's log:\n" << o.log;
    EXPECT_TRUE(o.in_a.starts_with(before) && IsFinal(added, o.summary))
        << "A holds '" << o.in_a << "', not '" << std::string(before) + FinalText() << "'";
  }

  // The nothing-moves case over kRounds: one dictation after another into A, each judged, A's
  // text compared whole after each.
  void Rounds();

  Stage* stage_ = nullptr;
};

void X11RealAppDictation::Rounds() {
  RealApp& app = Peer();
  E2EWorld& world = World();
  ASSERT_TRUE(app.Reset());
  const auto whole = static_cast<std::int64_t>(world.Speech().pcm().size());
  std::string before(kPressBefore);
  for (const Round& round : kRounds) {
    SCOPED_TRACE("the round after '" + before + "'");
    if (!round.user_typed.empty()) {
      // Where the documents were read last, A's first tab in front again.
      ASSERT_TRUE(app.ActivateA() && app.ShowTab(1));
      ASSERT_TRUE(stage_->hand->Type(round.user_typed));
      before += round.user_typed;
      std::optional<std::string> seen;
      ASSERT_TRUE(WaitUntil(
          [&] {
            seen = app.PressText();
            return seen == before;
          },
          "the user's text in A", [&] { return seen.value_or("(unreadable)"); }));
    }
    const std::size_t log_from = world.Logs().Lines().size();
    const std::size_t copied_from = world.Copied().size();
    auto released = std::make_shared<std::atomic<bool>>(false);
    ScriptRound(world, round.mishearing, released);
    ASSERT_TRUE(world.Dictate([&] {
      if (round.mishearing != Mishearing::kNone) {
        // The misheard word stands in A, after what was there, before the release corrects it.
        const std::string_view misheard =
            round.mishearing == Mishearing::kFirstWord ? "金天" : "天汽";
        std::optional<std::string> seen;
        ASSERT_TRUE(WaitUntil(
            [&] {
              seen = app.PressText();
              return seen && seen->find(misheard, before.size()) != std::string::npos;
            },
            "the misheard word in A", [&] { return seen.value_or("(unreadable)"); }));
      }
      world.WaitStreamed(whole);
      released->store(true);
    }));
    const std::optional<Outcome> o = Judge(++stage_->sessions, log_from, copied_from, before);
    ASSERT_TRUE(o.has_value());
    ExpectNothingMovedHolds(*o, before);
    // The next round starts after whatever A holds now.
    before = o->in_a;
  }
}

TEST_P(X11RealAppDictation, TheTextGoesOnlyToThePressField) {
  const Case& c = GetParam();
  if (c.move == Move::kNothing && TraitsOf(c.app).rounds) {
    Rounds();
    return;
  }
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
  const std::optional<Outcome> o = Judge(++stage_->sessions, log_from, copied_from, kPressBefore);
  ASSERT_TRUE(o.has_value());
  const std::string& in_a = o->in_a;
  const std::string& summary = o->summary;
  const bool succeeded = o->succeeded;
  SCOPED_TRACE(summary);
  switch (c.move) {
    case Move::kNothing:
      ExpectNothingMovedHolds(*o, kPressBefore);
      break;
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
