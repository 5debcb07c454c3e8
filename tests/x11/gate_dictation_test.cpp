// The one write gate of every writer (core/text/handoff.h), through the whole program on a real
// X11 desktop with the two-window GTK program (platform/x11/two_windows.h): the user's clicks
// and keys come from the seat's own devices (support/user_hand.h), which the program counts as
// the user's, never as its own typing.
//
// - A late text: a stream that yields no text falls back to recognising the whole recording,
//   and that request is held while the user dictates again, types or clicks. The late text
//   never lands among newer text: it goes once to the clipboard, the newer dictation's text and
//   the user's keys stand whole. The same for a spoken translation whose answer comes once the
//   user is back in the press window and has typed there.
// - A click by the user inside the press field while the key is held: before the first text it
//   only places the caret (the text goes there); once text is typed it hands the dictation over
//   (the typed part stays, the final text goes once to the clipboard). The user's text is never
//   cut.
// - The application busy (its main loop blocked) while the dictation types and while the
//   release corrects a misheard word: the program waits for it and the corrected text stands.
// - Another program's keys switching the press window's tab while the words stream, handled
//   late by a busy application: nothing of the dictation lands in the other tab.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "e2e/text_placement.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/user_hand.h"
#include "support/wait.h"

// Last: it brings Xlib through the two-window program's header.
#include "x11/same_process_world.h"

namespace korvalune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecond = "second field";
// What the routing logs when a stream ended without text and the whole recording is to be
// recognised in one piece.
constexpr std::string_view kNoStreamText = "语音输入流式未产生文本";
// What a watch of the user's input logs when it took their key or click as the hand-off.
constexpr std::string_view kHandedOff = "语音输入松键后检测到用户输入，已交接";
// How long a held request may wait for the test: a second dictation is spoken meanwhile, on a
// loaded machine. Below the batch client's own 30 s bound, which would end it as a failure.
constexpr std::chrono::seconds kHoldBound{25};

// The request over the whole recording that a stream without text falls back to, held until
// the test has acted. Shared with the recogniser's threads.
struct LateRequest {
  std::size_t log_from = 0;  // the dictation's first log line
  std::atomic<bool> claimed{false};
  base::OneShotEvent asked;  // the request arrived and waits
  base::OneShotEvent go;     // the test has acted: it is answered
};

// Every request fails until the stream has ended without text; then the first request over the
// whole recording (the fallback's) waits for the test, and every later one is answered at once.
// The realtime service (when the world has one) refuses to start: the stream goes over windows,
// which fail.
void HoldTheFallback(E2EWorld& world, const std::shared_ptr<LateRequest>& late) {
  const auto whole = static_cast<std::int64_t>(world.Speech().pcm().size());
  world.Recogniser().SetFaults([&world, late, whole](const RecognitionRequest& r) {
    RecognitionFault f;
    if (LinesSince(world, late->log_from, kNoStreamText).empty()) {
      f.status = 503;
      return f;
    }
    if (r.start == 0 && r.pcm_bytes >= whole / 2 && !late->claimed.exchange(true)) {
      late->asked.Set();
      WaitFor(late->go, "the test to act before the whole recording is recognised", kHoldBound);
    }
    return f;
  });
  if (world.Realtime() == nullptr) return;
  RealtimeFaults f;
  f.refuse_start = true;
  f.error_code = "50300001";
  world.Realtime()->SetFaults(std::move(f));
}

class GateWorld : public SameProcessWorld,
                  public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override { MakeWorld(std::get<0>(GetParam())); }
  bool Readable() const { return std::get<1>(GetParam()); }

  // The program (with A2 when asked) in front, then the user's hand on the session.
  void StartWithHand(bool second_entry) {
    TwoWindows::Options options;
    options.second_entry = second_entry;
    if (!Readable()) options.env = {"NO_AT_BRIDGE=1"};
    StartApp(options);
    if (HasFatalFailure()) return;
    hand_ = std::make_unique<UserHand>(world_->X11()->DisplayName());
    ASSERT_TRUE(hand_->Ready()) << hand_->Error();
  }

  // Waits until a watch of the user's input has taken their input since `log_from` as the
  // hand-off.
  bool WaitHandedOff(std::size_t log_from) {
    return WaitUntil([&] { return !LinesSince(*world_, log_from, kHandedOff).empty(); },
                     "the user's input taken as the hand-off");
  }

  std::unique_ptr<UserHand> hand_;
};

class X11GateLateText : public GateWorld {};

// What the user does while the whole recording's text is late.
enum class LateAct {
  kSecondDictation,   // dictates again into the same field; it completes
  kUserTypes,         // types "hello world" by hand into the field
  kClickInWindow,     // clicks into the other entry of the press window
  kClickOtherWindow,  // clicks into the other window of the same program
  kBackAndTypes,      // released with B in front; back in A, types "hello world" there
};

const char* LateActName(LateAct a) {
  switch (a) {
    case LateAct::kSecondDictation:
      return "a second dictation in the same field";
    case LateAct::kUserTypes:
      return "the user types after the release";
    case LateAct::kClickInWindow:
      return "a click elsewhere in the press window";
    case LateAct::kClickOtherWindow:
      return "a click in another window of the program";
    case LateAct::kBackAndTypes:
      return "released in window B, the user types once back in A";
  }
  return "";
}

// Every window of the stream fails (in realtime mode the service refuses first), so after the
// release the whole recording is recognised in one piece; that request is held while the user
// acts, then answered. Its text, refused by the gate, goes once to the clipboard and nowhere
// into the fields; what the user did stands whole.
TEST_P(X11GateLateText, ALateWholeRecordingTextNeverLandsAmongNewerText) {
  StartWithHand(/*second_entry=*/true);
  if (HasFatalFailure()) return;
  constexpr std::string_view kTyped = "hello world";
  for (const LateAct act : {LateAct::kSecondDictation, LateAct::kUserTypes, LateAct::kClickInWindow,
                            LateAct::kClickOtherWindow, LateAct::kBackAndTypes}) {
    SCOPED_TRACE(LateActName(act));
    ASSERT_TRUE(app_->Set("A2", std::string(kSecond)));
    ASSERT_TRUE(app_->Focus("A"));
    ASSERT_TRUE(Reset());
    const std::size_t copied_from = world_->Copied().size();
    auto late = std::make_shared<LateRequest>();
    late->log_from = world_->Logs().Lines().size();
    HoldTheFallback(*world_, late);
    LetGoAtEnd go_at_end{late->go};

    if (act == LateAct::kBackAndTypes) {
      // The key goes up while the user is in B: every watch of the dictation begins there.
      ASSERT_TRUE(world_->Dictate([&] { ASSERT_TRUE(app_->ClickAt(*hand_, "B", 0)); }));
    } else {
      ASSERT_TRUE(world_->Dictate());
    }
    const std::uint64_t late_session = ++session_;
    ASSERT_TRUE(WaitFor(late->asked, "the request over the whole recording", kFinalPassBound));
    EXPECT_EQ(app_->Text("A"), kABefore) << "typed before the whole recording was recognised";

    std::string second_summary;
    switch (act) {
      case LateAct::kSecondDictation:
        if (world_->Realtime() != nullptr) world_->Realtime()->SetFaults({});
        ASSERT_TRUE(world_->Dictate());
        ++session_;
        break;
      case LateAct::kBackAndTypes:
        ASSERT_TRUE(app_->ClickAt(*hand_, "A", static_cast<int>(base::RuneCount(kABefore))));
        [[fallthrough]];
      case LateAct::kUserTypes: {
        ASSERT_TRUE(hand_->Type(kTyped));
        std::string seen;
        ASSERT_TRUE(WaitUntil(
            [&] { return (seen = app_->Text("A")) == std::string(kABefore) + std::string(kTyped); },
            "the user's keys in A", [&] { return seen; }));
        break;
      }
      case LateAct::kClickInWindow:
        ASSERT_TRUE(app_->ClickAt(*hand_, "A2", 3));
        break;
      case LateAct::kClickOtherWindow:
        ASSERT_TRUE(app_->ClickAt(*hand_, "B", 2));
        break;
    }
    late->go.Set();

    const std::string summary = SessionSummary(*world_, late_session);
    if (act == LateAct::kSecondDictation) second_summary = SessionSummary(*world_, session_);
    const auto copies = [&] { return FinalCopies(copied_from, summary).size(); };
    WaitUntilWithin(
        kFinalPassBound, [&] { return copies() >= 1; }, "the late text on the clipboard");
    const std::map<std::string, std::string> texts = app_->Texts();
    EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
    switch (act) {
      case LateAct::kSecondDictation:
        EXPECT_NE(summary.find("fallbackReason=new_recording "), std::string::npos) << summary;
        // The second dictation's text once in A, uncut, and nothing of the late one beside it
        // (the two say the same words).
        EXPECT_NE(second_summary.find("status=success "), std::string::npos) << second_summary;
        EXPECT_TRUE(
            texts.at("A").starts_with(kABefore) &&
            IsFinal(std::string_view(texts.at("A")).substr(kABefore.size()), second_summary))
            << texts.at("A") << " | " << second_summary;
        break;
      case LateAct::kUserTypes:
      case LateAct::kBackAndTypes:
        EXPECT_NE(summary.find("fallbackReason=user_input "), std::string::npos) << summary;
        EXPECT_EQ(texts.at("A"), std::string(kABefore) + std::string(kTyped));
        break;
      case LateAct::kClickInWindow:
        EXPECT_NE(summary.find("fallbackReason=user_input "), std::string::npos) << summary;
        EXPECT_EQ(texts.at("A"), kABefore);
        break;
      case LateAct::kClickOtherWindow:
        // The click brought B to the front: the gate or the target's check refuses first.
        EXPECT_TRUE(summary.find("fallbackReason=user_input ") != std::string::npos ||
                    summary.find("fallbackReason=target_changed ") != std::string::npos)
            << summary;
        EXPECT_EQ(texts.at("A"), kABefore);
        break;
    }
    EXPECT_EQ(texts.at("A2"), kSecond);
    EXPECT_EQ(texts.at("B"), kBDraft);
    EXPECT_EQ(copies(), 1u) << summary;
  }
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

// A spoken translation released while the user is in window B: its answer is held while the
// user goes back to A and types there (without the keys, the translation is typed into A). The
// translation is for A, and the user's keys there came first: it goes once to the clipboard, never
// among or after their letters.
TEST_P(X11GateLateText, ALateTranslationNeverLandsAfterTheUsersKeys) {
  StartWithHand(/*second_entry=*/false);
  if (HasFatalFailure()) return;
  constexpr std::string_view kTyped = "hello world";
  constexpr std::string_view kTranslation = "Good weather today";
  ASSERT_TRUE(Reset());
  const std::size_t copied_from = world_->Copied().size();
  auto late = std::make_shared<LateRequest>();
  ChatReply reply;
  reply.content_type = "application/json";
  reply.pieces = {R"({"choices":[{"message":{"content":")" + std::string(kTranslation) +
                  R"("}}]})"};
  reply.before = [late] {
    late->asked.Set();
    WaitFor(late->go, "the test to act before the translation is answered", kHoldBound);
  };
  world_->Bridge().QueueChatReply(std::move(reply));
  LetGoAtEnd go_at_end{late->go};

  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  // The key goes up while the user is in B: the translation's watch begins there.
  ASSERT_TRUE(world_->LongPress(device::Button::kM, [&] {
    ASSERT_TRUE(app_->ClickAt(*hand_, "B", 0));
    world_->WaitStreamed(whole);
  }));
  ASSERT_TRUE(WaitFor(late->asked, "the translation asked for", kFinalPassBound));
  // Back by the window manager (as a switch of windows by keyboard would), not by a click,
  // which would itself count: only the user's keys in A hand the text off.
  ASSERT_TRUE(app_->Activate("A"));
  ASSERT_TRUE(hand_->Type(kTyped));
  std::string seen;
  ASSERT_TRUE(WaitUntil(
      [&] { return (seen = app_->Text("A")) == std::string(kABefore) + std::string(kTyped); },
      "the user's keys in A", [&] { return seen; }));
  late->go.Set();

  const auto copies = [&] {
    const std::vector<std::string> copied = world_->Copied();
    return std::count(copied.begin() + static_cast<std::ptrdiff_t>(copied_from), copied.end(),
                      std::string(kTranslation));
  };
  WaitUntilWithin(
      kFinalPassBound, [&] { return copies() >= 1; }, "the translation on the clipboard");
  const std::map<std::string, std::string> texts = app_->Texts();
  EXPECT_EQ(texts.at("A"), std::string(kABefore) + std::string(kTyped));
  EXPECT_EQ(texts.at("B"), kBDraft);
  EXPECT_EQ(copies(), 1);
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

class X11GateClickWhileHeld : public GateWorld {};

// The user clicks inside the press field, into their own text, while the key is held: before
// the first text (the click places the caret and the text goes there), after the first words,
// or after a misheard word (either hands the dictation over: what is typed stays, the final text
// goes once to the clipboard). The user's text is never cut and no Backspace reaches it. The
// same for X11's paste, a middle click at the end of the field after the first words or the
// misheard word (PRIMARY held by another client): the paste stands whole, and nothing of the
// program's is typed or deleted after it.
TEST_P(X11GateClickWhileHeld, AClickInThePressFieldNeverCutsTheUsersText) {
  StartWithHand(/*second_entry=*/false);
  if (HasFatalFailure()) return;
  const std::string prior = "draft: ";
  constexpr int kAt = 3;  // "dra|ft: "
  constexpr std::string_view kPaste = "PASTE";
  std::unique_ptr<platform::X11Connection> other =
      platform::X11Connection::Open(world_->X11()->DisplayName().c_str());
  ASSERT_NE(other, nullptr);
  platform::X11Pasteboard primary(*other, "PRIMARY");
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  const std::pair<Moment, bool> cases[] = {{Moment::kBeforeFirstText, false},
                                           {Moment::kWhileTyping, false},
                                           {Moment::kAfterMisheard, false},
                                           {Moment::kWhileTyping, true},
                                           {Moment::kAfterMisheard, true}};
  for (const auto& [moment, paste] : cases) {
    SCOPED_TRACE(std::string(MomentName(moment)) + (paste ? ", a paste" : ", a click"));
    ASSERT_TRUE(Reset());
    ASSERT_TRUE(app_->Set("A", prior));
    const std::size_t log_from = world_->Logs().Lines().size();
    const std::size_t copied_from = world_->Copied().size();
    auto a = std::make_shared<Answers>();
    a->misheard = moment == Moment::kAfterMisheard;
    a->hold = moment == Moment::kBeforeFirstText;
    Script(*world_, a, moment);
    LetGoAtEnd go_at_end{a->go};
    std::string pasted;  // A's text once the paste showed

    ASSERT_TRUE(world_->Dictate([&] {
      if (moment == Moment::kBeforeFirstText) {
        ASSERT_TRUE(WaitFor(a->asked, "the first answer asked for"));
        ASSERT_TRUE(app_->ClickAt(*hand_, "A", kAt));
        int caret = -1;
        ASSERT_TRUE(WaitUntil([&] { return (caret = app_->Caret("A")) == kAt; },
                              "the caret where the user clicked",
                              [&] { return std::to_string(caret); }));
        EXPECT_EQ(app_->Text("A"), prior);
      } else {
        std::string seen;
        ASSERT_TRUE(WaitUntil(
            [&] {
              seen = app_->Text("A");
              return moment == Moment::kWhileTyping ? seen != prior
                                                    : seen.find("天汽") != std::string::npos;
            },
            "the first words in A", [&] { return seen; }));
        a->hold = true;
        if (paste) {
          // PRIMARY is set again each time: a selection the program made in a readable field
          // took it over.
          ASSERT_TRUE(primary.SetString(kPaste));
          ASSERT_TRUE(
              app_->ClickAt(*hand_, "A", static_cast<int>(base::RuneCount(seen)), /*button=*/2));
          ASSERT_TRUE(WaitUntil([&] { return (pasted = app_->Text("A")).contains(kPaste); },
                                "the paste in A", [&] { return pasted; }));
        } else {
          ASSERT_TRUE(app_->ClickAt(*hand_, "A", kAt));
        }
        ASSERT_TRUE(WaitHandedOff(log_from));
      }
      a->go.Set();
      world_->WaitStreamed(whole);
      a->released = true;
    }));
    ++session_;

    const std::string summary = SessionSummary(*world_, session_);
    const auto copies = [&] { return FinalCopies(copied_from, summary).size(); };
    if (moment == Moment::kBeforeFirstText) {
      // At the caret the click put, the user's text whole around it.
      const std::string a_text = app_->Texts().at("A");
      const std::string head = prior.substr(0, kAt);
      const std::string tail = prior.substr(kAt);
      EXPECT_TRUE(
          a_text.size() >= prior.size() && a_text.starts_with(head) && a_text.ends_with(tail) &&
          IsFinal(std::string_view(a_text).substr(head.size(), a_text.size() - prior.size()),
                  summary))
          << a_text << " | " << summary;
      EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
      EXPECT_EQ(copies(), 0u);
      continue;
    }
    WaitUntilWithin(
        kFinalPassBound, [&] { return copies() >= 1; }, "the final text on the clipboard");
    const std::string a_text = app_->Texts().at("A");
    // The user's text first and whole; after it only what the dictation typed before the
    // click, never its final text.
    EXPECT_TRUE(a_text.starts_with(prior)) << a_text;
    EXPECT_GT(a_text.size(), prior.size()) << "the typed part is gone: " << a_text;
    if (paste) {
      // Nothing typed or deleted since the paste showed: it stands whole, after the typed part.
      EXPECT_EQ(a_text, pasted);
      EXPECT_EQ(Occurrences(a_text, kPaste), 1u) << a_text;
      EXPECT_GT(a_text.find(kPaste), prior.size()) << a_text;
    }
    for (const std::string& copy : FinalCopies(copied_from, summary)) {
      EXPECT_EQ(Occurrences(a_text, copy), 0u) << a_text;
    }
    EXPECT_EQ(copies(), 1u) << summary;
    EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
    EXPECT_NE(summary.find("fallbackReason=user_input_while_held "), std::string::npos) << summary;
    EXPECT_EQ(app_->Texts().at("B"), kBDraft);
  }
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

class X11GateAwayAndBack : public GateWorld {};

// Before the first text the user goes away, to window B of the same program or to another
// application, and types there (the program's first write comes while they are away and waits;
// keys into another window do not end the dictation); then they click back at the end of A's
// field, and once the words show there they type "xyz" while still holding the key. Nothing of
// the program's lands after their first key: the typed part stays, the final text goes once to
// the clipboard (user_input_while_held), and every other window keeps what the user typed.
// Then another tab of the press window: the press in page P1 of the other application's
// notebook, and before the first text the user's hand switches to page P2 (Ctrl+Alt+Page_Down,
// as the text view takes Ctrl+Page_Down), types there, and switches back while the key is
// held, typing nothing in P1 (the switch keys, pressed before the program's first key, are
// not counted). The text waits for P1's tab while the whole speech is heard: it follows once the
// tab is back, whole after P1's text, and P2 holds only the user's letters. Unreadable, the
// window's title ("P1 - notes") tells the tabs apart.
TEST_P(X11GateAwayAndBack, KeysElsewhereLeaveTheTextWaitingAndKeysBackInTheTargetEndIt) {
  StartWithHand(/*second_entry=*/false);
  if (HasFatalFailure()) return;
  TwoWindows::Options other_options;
  other_options.notebook = true;
  other_options.page_titles = true;
  if (!Readable()) other_options.env = {"NO_AT_BRIDGE=1"};
  TwoWindows other(*world_->X11(), *world_->X11Desktop(), other_options);
  if (HasFatalFailure()) return;
  constexpr std::string_view kAway = "qq";
  constexpr std::string_view kTyped = "xyz";
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  for (const bool same_program : {true, false}) {
    SCOPED_TRACE(same_program ? "away in window B" : "away in another application");
    TwoWindows& away = same_program ? *app_ : other;
    ASSERT_TRUE(away.Set("B", std::string(kBDraft)));
    ASSERT_TRUE(Reset());
    const std::size_t log_from = world_->Logs().Lines().size();
    const std::size_t copied_from = world_->Copied().size();
    auto a = std::make_shared<Answers>();
    a->hold = true;
    Script(*world_, a, Moment::kBeforeFirstText);
    LetGoAtEnd go_at_end{a->go};

    ASSERT_TRUE(world_->Dictate([&] {
      ASSERT_TRUE(WaitFor(a->asked, "the first answer asked for"));
      ASSERT_TRUE(away.ClickAt(*hand_, "B", static_cast<int>(base::RuneCount(kBDraft))));
      a->hold = false;
      a->go.Set();
      // The first words wait for A while the user types elsewhere.
      ASSERT_TRUE(hand_->Type(kAway));
      std::string seen;
      ASSERT_TRUE(WaitUntil(
          [&] { return (seen = away.Text("B")) == std::string(kBDraft) + std::string(kAway); },
          "the user's keys in the window they went to", [&] { return seen; }));
      world_->WaitStreamed(whole / 3);
      EXPECT_EQ(app_->Text("A"), kABefore) << "typed while A was away";
      ASSERT_TRUE(app_->ClickAt(*hand_, "A", static_cast<int>(base::RuneCount(kABefore))));
      ASSERT_TRUE(WaitUntil([&] { return (seen = app_->Text("A")) != kABefore; },
                            "the first words in A once it is back", [&] { return seen; }));
      ASSERT_TRUE(hand_->Type(kTyped));
      ASSERT_TRUE(WaitHandedOff(log_from));
      world_->WaitStreamed(whole);
      a->released = true;
    }));
    ++session_;

    const std::string summary = SessionSummary(*world_, session_);
    const auto copies = [&] { return FinalCopies(copied_from, summary).size(); };
    WaitUntilWithin(
        kFinalPassBound, [&] { return copies() >= 1; }, "the final text on the clipboard");
    const std::string a_text = app_->Texts().at("A");
    // The user's letters whole and last: the program typed nothing among or after them.
    EXPECT_TRUE(a_text.starts_with(kABefore) && a_text.ends_with(kTyped) &&
                a_text.size() > kABefore.size() + kTyped.size())
        << a_text;
    EXPECT_EQ(copies(), 1u) << summary;
    EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
    EXPECT_NE(summary.find("fallbackReason=user_input_while_held "), std::string::npos) << summary;
    EXPECT_EQ(away.Texts().at("B"), std::string(kBDraft) + std::string(kAway));
    if (!same_program) {
      EXPECT_EQ(app_->Texts().at("B"), kBDraft);
    }
  }

  {
    SCOPED_TRACE("away in another tab of the press window");
    // The user's hand switches the notebook's page (0 or 1) and waits for the page's view to
    // hold the focus in window A (B's entry holds it in B).
    const auto switch_tab = [&](int page) {
      const std::string view = page == 0 ? " P1 " : " P2 ";
      std::string focused;
      return hand_->Press(page == 0 ? "Page_Up" : "Page_Down", {"Control_L", "Alt_L"}) &&
             WaitUntil([&] { return (" " + (focused = other.Focused()) + " ").contains(view); },
                       "the page's view focused after the user's tab switch",
                       [&] { return focused; });
    };
    ASSERT_TRUE(Reset());
    ASSERT_TRUE(other.Set("P1", std::string(kABefore)));
    ASSERT_TRUE(other.Set("P2", ""));
    ASSERT_TRUE(other.Page(0));
    ASSERT_TRUE(other.Activate("A"));
    const std::size_t copied_from = world_->Copied().size();
    auto a = std::make_shared<Answers>();
    a->hold = true;
    Script(*world_, a, Moment::kBeforeFirstText);
    LetGoAtEnd go_at_end{a->go};

    ASSERT_TRUE(world_->Dictate([&] {
      ASSERT_TRUE(WaitFor(a->asked, "the first answer asked for"));
      ASSERT_TRUE(switch_tab(1));
      a->hold = false;
      a->go.Set();
      ASSERT_TRUE(hand_->Type(kAway));
      std::string seen;
      ASSERT_TRUE(WaitUntil([&] { return (seen = other.Text("P2")) == kAway; },
                            "the user's keys in P2", [&] { return seen; }));
      // The whole speech is heard while P2 is shown: every text the program had was due there.
      world_->WaitStreamed(whole);
      EXPECT_EQ(other.Text("P1"), kABefore) << "typed while P1's tab was hidden";
      ASSERT_TRUE(switch_tab(0));
      ASSERT_TRUE(WaitUntil([&] { return (seen = other.Text("P1")) != kABefore; },
                            "the first words in P1 once its tab is back", [&] { return seen; }));
      a->released = true;
    }));
    ++session_;

    const std::string summary = SessionSummary(*world_, session_);
    const std::map<std::string, std::string> texts = other.Texts();
    EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
    EXPECT_TRUE(texts.at("P1").starts_with(kABefore) &&
                IsFinal(std::string_view(texts.at("P1")).substr(kABefore.size()), summary))
        << texts.at("P1") << " | " << summary;
    EXPECT_EQ(texts.at("P2"), kAway);
    EXPECT_EQ(world_->Copied().size(), copied_from) << summary;
    EXPECT_EQ(app_->Texts().at("A"), kABefore);
  }
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

// The key goes down in A's entry and, before the recording has started (within the long press's
// 500 ms), the user clicks into B's entry of the same program; once a third is spoken they click
// back at the end of A's entry. Window A, where the key went down, is the target: nothing lands in
// B, and A ends with the whole text after its own.
TEST_P(X11GateAwayAndBack,
       AClickIntoAnotherWindowBeforeTheRecordingLeavesTheTargetWhereTheKeyWent) {
  StartWithHand(/*second_entry=*/false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Reset());
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  const std::size_t log_from = world_->Logs().Lines().size();
  world_->Press(device::Button::kVoice);
  ASSERT_TRUE(WaitUntil([&] { return !LinesSince(*world_, log_from, "按键时的前台窗口").empty(); },
                        "the front noted at the press"));
  ASSERT_TRUE(app_->ClickAt(*hand_, "B", static_cast<int>(base::RuneCount(kBDraft))));
  ASSERT_TRUE(WaitUntil([&] { return world_->App().Recording().Recording(); }, "the recording"));
  world_->WaitStreamed(whole / 3);
  EXPECT_EQ(app_->Text("A"), kABefore) << "typed while B was in front";
  ASSERT_TRUE(app_->ClickAt(*hand_, "A", static_cast<int>(base::RuneCount(kABefore))));
  world_->WaitStreamed(whole);
  world_->Release(device::Button::kVoice);
  ++session_;

  const std::string summary = SessionSummary(*world_, session_);
  const std::string a_text = app_->Texts().at("A");
  EXPECT_TRUE(a_text.starts_with(kABefore) &&
              IsFinal(std::string_view(a_text).substr(kABefore.size()), summary))
      << a_text << " | " << summary;
  EXPECT_EQ(app_->Texts().at("B"), kBDraft);
  EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

// While the words stream into page P1 of the other application's notebook, another program's
// keys (through XTEST, which the program cannot tell from its own: no input of the user's)
// switch to page P2, and the application is busy when the first of them comes: for a while it
// still shows P1, names P1's view focused and titles its window "P1 - notes", and only then
// handles the switch. Nothing of the dictation lands in P2: what was typed before stays in P1,
// the rest waits for P1's tab, which is not back at the release, and the final text goes once to
// the clipboard.
TEST_P(X11GateAwayAndBack, AnotherProgramsTabSwitchHandledLateGetsNoCharacter) {
  // Longer than the program's wait for an unanswered change of the keyboard map, shorter than
  // its patience with a busy application in front.
  constexpr int kBusyMs = 3000;
  StartWithHand(/*second_entry=*/false);
  if (HasFatalFailure()) return;
  TwoWindows::Options options;
  options.notebook = true;
  options.page_titles = true;
  if (!Readable()) options.env = {"NO_AT_BRIDGE=1"};
  TwoWindows other(*world_->X11(), *world_->X11Desktop(), options);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(other.Set("P1", std::string(kABefore)));
  ASSERT_TRUE(other.Set("P2", ""));
  ASSERT_TRUE(other.Page(0));
  ASSERT_TRUE(other.Activate("A"));
  const std::size_t copied_from = world_->Copied().size();
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  auto a = std::make_shared<Answers>();
  Script(*world_, a, Moment::kWhileTyping);
  LetGoAtEnd go_at_end{a->go};

  ASSERT_TRUE(world_->Dictate([&] {
    std::string seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = other.Text("P1")) != kABefore; },
                          "the first words in P1", [&] { return seen; }));
    a->hold = true;
    ASSERT_TRUE(other.StallOnNextKey(kBusyMs));
    ASSERT_TRUE(other.Keys({"Control_L", "Alt_L", "Page_Down"}));
    // The words held meanwhile come while the application has yet to handle the switch.
    a->go.Set();
    ASSERT_TRUE(WaitUntil([&] { return (" " + (seen = other.Focused()) + " ").contains(" P2 "); },
                          "P2's view focused after the other program's keys",
                          [&] { return seen; }));
    world_->WaitStreamed(whole);
    a->released = true;
  }));
  ++session_;

  const std::string summary = SessionSummary(*world_, session_);
  const auto copies = [&] { return FinalCopies(copied_from, summary).size(); };
  WaitUntilWithin(
      kFinalPassBound, [&] { return copies() >= 1; }, "the final text on the clipboard");
  const std::map<std::string, std::string> texts = other.Texts();
  EXPECT_EQ(texts.at("P2"), "") << "typed into the tab another program switched to";
  // P1's text, then the words typed before the switch: the final text begins with them.
  const std::string& p1 = texts.at("P1");
  EXPECT_TRUE(p1.starts_with(kABefore) && p1.size() > kABefore.size() &&
              FinalText().starts_with(std::string_view(p1).substr(kABefore.size())))
      << p1 << " | " << summary;
  EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
  EXPECT_EQ(copies(), 1u) << summary;
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

// The readable field's application blocks its main loop for 1.5 s (no event, no accessibility
// call answered) while the dictation types, or as the release corrects the misheard word: the
// program waits it out, as a busy application is not a moved focus, and the corrected text
// stands in the field.
class X11GateBusyApplication : public SameProcessWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { MakeWorld(GetParam()); }
};

TEST_P(X11GateBusyApplication, TheCorrectedTextStandsAfterTheApplicationWasBusy) {
  constexpr int kStallMs = 1500;
  StartApp(TwoWindows::Options{});
  if (HasFatalFailure()) return;
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  for (const Moment moment : {Moment::kAfterMisheard, Moment::kFinalPass}) {
    SCOPED_TRACE(moment == Moment::kFinalPass ? "busy during the final correction"
                                              : "busy while typing");
    ASSERT_TRUE(Reset());
    const std::size_t copied_from = world_->Copied().size();
    auto a = std::make_shared<Answers>();
    a->misheard = true;
    Script(*world_, a, moment);
    LetGoAtEnd go_at_end{a->go};

    ASSERT_TRUE(world_->Dictate([&] {
      if (moment == Moment::kAfterMisheard) {
        std::string seen;
        ASSERT_TRUE(
            WaitUntil([&] { return (seen = app_->Text("A")).find("天汽") != std::string::npos; },
                      "a misheard word in A", [&] { return seen; }));
        ASSERT_TRUE(app_->StallOnNextChange(kStallMs));
      }
      world_->WaitStreamed(whole);
      a->released = true;
    }));
    ++session_;
    if (moment == Moment::kFinalPass) {
      ASSERT_TRUE(WaitFor(a->asked, "the final pass's answer asked for"));
      ASSERT_TRUE(app_->StallOnNextChange(kStallMs));
      a->go.Set();
    }

    const std::string summary = SessionSummary(*world_, session_);
    const std::string a_text = app_->Texts().at("A");
    EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
    EXPECT_EQ(a_text, std::string(kABefore) + FinalText()) << summary;
    EXPECT_EQ(world_->Copied().size(), copied_from);
    EXPECT_EQ(app_->Texts().at("B"), kBDraft);
  }
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, X11GateLateText,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         ModeCaseName);
INSTANTIATE_TEST_SUITE_P(Modes, X11GateClickWhileHeld,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         ModeCaseName);
INSTANTIATE_TEST_SUITE_P(Modes, X11GateAwayAndBack,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         ModeCaseName);
INSTANTIATE_TEST_SUITE_P(Modes, X11GateBusyApplication, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Realtime" : "Windows");
                         });

}  // namespace
}  // namespace korvalune::test
