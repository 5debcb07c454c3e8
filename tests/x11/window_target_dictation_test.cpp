// A whole dictation on a real X11 desktop whose press window is window A of a GTK program with
// two top-level windows (platform/x11/two_windows.h), when the program's other window B comes to
// the front at one moment of the dictation. B is another target, as another process is: nothing
// reaches B's entry (its draft stays, no Backspace eats into it), the text waits while the key
// is held and follows once A is back, and after the release with A not back the final text goes
// once to the clipboard. The summary says success only when the text stands in A.
//
// Each moment is reached by holding the recognisers' answers until the test has acted: the
// answer that would bring the first text, the answers after the first words (or the first
// misheard word) stand in A, or the final pass's answer after the release.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "e2e/text_placement.h"
#include "support/wait.h"

// Last: it brings Xlib through the two-window program's header.
#include "x11/same_process_world.h"

namespace korvalune::test {
namespace {

constexpr std::uint16_t kKeyCodeTab = 48;

// Batch windows or realtime; the fields read through the accessibility bus, or not at all (GTK
// without its accessibility bridge).
class X11SameProcessWindows : public SameProcessWorld,
                              public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override { MakeWorld(std::get<0>(GetParam())); }
};

// For each way the fields are read (through the accessibility bus, or not at all: GTK without
// its accessibility bridge), each moment, A back while the key is held or not: B's entry keeps
// its draft, and the final text stands once in A (success) or once on the clipboard (the copy
// fallback, A keeping only what was typed before B came).
TEST_P(X11SameProcessWindows, TheTextGoesOnlyToThePressWindow) {
  struct Case {
    Moment moment;
    bool back;  // A comes back while the key is held
  };
  const Case cases[] = {
      {Moment::kBeforeFirstText, true},
      {Moment::kBeforeFirstText, false},
      {Moment::kWhileTyping, true},
      {Moment::kWhileTyping, false},
      {Moment::kAfterMisheard, true},
      {Moment::kAfterMisheard, false},
      // The key is up by then: A's return cannot bring the text back.
      {Moment::kFinalPass, false},
  };
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  const bool readable = std::get<1>(GetParam());
  TwoWindows::Options options;
  if (!readable) options.env = {"NO_AT_BRIDGE=1"};
  StartApp(options);
  if (HasFatalFailure()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(MomentName(c.moment)) +
                 (c.back ? ", A back while held" : ", A not back"));
    ASSERT_TRUE(Reset());
    const std::size_t log_from = world_->Logs().Lines().size();
    const std::size_t copied_from = world_->Copied().size();
    auto a = std::make_shared<Answers>();
    a->misheard = c.moment == Moment::kAfterMisheard || c.moment == Moment::kFinalPass;
    a->hold = c.moment == Moment::kBeforeFirstText;
    Script(*world_, a, c.moment);
    // Nothing stays held when the case fails half way.
    struct Go {
      Answers& a;
      ~Go() { a.go.Set(); }
    } go_at_end{*a};

    const auto b_to_front = [&] {
      ASSERT_TRUE(app_->Activate("B"));
      a->go.Set();
    };
    ASSERT_TRUE(world_->Dictate([&] {
      switch (c.moment) {
        case Moment::kBeforeFirstText:
          ASSERT_TRUE(WaitFor(a->asked, "the first answer asked for"));
          b_to_front();
          break;
        case Moment::kWhileTyping:
        case Moment::kAfterMisheard: {
          const std::string_view first =
              c.moment == Moment::kWhileTyping ? std::string_view(kABefore) : "天汽";
          std::string seen;
          ASSERT_TRUE(WaitUntil(
              [&] {
                seen = app_->Text("A");
                return c.moment == Moment::kWhileTyping ? seen != first
                                                        : seen.find(first) != std::string::npos;
              },
              "the first words in A", [&] { return seen; }));
          a->hold = true;
          b_to_front();
          break;
        }
        case Moment::kFinalPass:
          break;
      }
      if (HasFatalFailure()) return;
      if (c.back) {
        world_->WaitStreamed(whole * 2 / 3);
        ASSERT_TRUE(app_->Activate("A"));
      }
      world_->WaitStreamed(whole);
      a->released = true;
    }));
    ++session_;
    if (c.moment == Moment::kFinalPass) {
      ASSERT_TRUE(WaitFor(a->asked, "the final pass's answer asked for"));
      b_to_front();
    }

    const std::string summary = SessionSummary(*world_, session_);
    const auto copies = [&] { return FinalCopies(copied_from, summary).size(); };
    const std::map<std::string, std::string> texts = app_->Texts();
    EXPECT_EQ(texts.at("B"), kBDraft) << summary;
    EXPECT_TRUE(texts.at("A").starts_with(kABefore)) << texts.at("A");
    // Success only with the final text once in A; any other ending with it once on the
    // clipboard and nowhere in A.
    const bool succeeded = summary.find("status=success ") != std::string::npos;
    if (succeeded) {
      EXPECT_TRUE(texts.at("A").starts_with(kABefore) &&
                  IsFinal(std::string_view(texts.at("A")).substr(kABefore.size()), summary))
          << texts.at("A") << " | " << summary;
      EXPECT_EQ(copies(), 0u);
    } else {
      WaitUntilWithin(
          kFinalPassBound, [&] { return copies() >= 1; }, "the final text on the clipboard");
      for (const std::string& copy : FinalCopies(copied_from, summary)) {
        EXPECT_EQ(Occurrences(texts.at("A"), copy), 0u) << texts.at("A");
      }
      EXPECT_EQ(copies(), 1u) << summary;
      EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
    }
    if (c.back) {
      // A back in front, the text follows it: a dictation may still end on the clipboard for
      // another reason than the window (a correction's read-back on a machine so loaded that
      // the field answered late), never because of it.
      EXPECT_EQ(summary.find("fallbackReason=target_changed"), std::string::npos) << summary;
    } else if (c.moment != Moment::kFinalPass) {
      // B in front while the text was still to be typed, and A never back: it cannot be in A.
      EXPECT_FALSE(succeeded) << summary;
    }
    // (B in front only during the final pass: the text may already stand whole in A, when the
    // realtime stream typed it and the pass has nothing to change, or its check timed out.)
    // The fields were read through the accessibility bus, or were not readable at all.
    // The capture at the press: "...建立: level=<what it protects> source=...".
    const std::vector<std::string> captured = LinesSince(*world_, log_from, "建立: level=");
    ASSERT_FALSE(captured.empty()) << "no target captured";
    EXPECT_EQ(captured.front().find("level=element") != std::string::npos, readable)
        << captured.front();
  }
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

// Two readable entries in window A: the key pressed with the first focused, the second focused
// while the key is held once a misheard word stands in the first (with the first focused again
// before the release, or not). Nothing is typed into the second entry and no correction touches
// it; the final text stands once in the first entry (success) or once on the clipboard.
class X11SameWindowFields : public SameProcessWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { MakeWorld(GetParam()); }
};

TEST_P(X11SameWindowFields, AnotherFieldOfThePressWindowGetsNothing) {
  TwoWindows::Options options;
  options.second_entry = true;
  StartApp(options);
  if (HasFatalFailure()) return;
  constexpr std::string_view kSecond = "second field";
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "the first entry focused again while held" : "the second entry kept");
    ASSERT_TRUE(app_->Set("A2", std::string(kSecond)));
    ASSERT_TRUE(app_->Focus("A"));
    ASSERT_TRUE(Reset());
    const std::size_t copied_from = world_->Copied().size();
    auto a = std::make_shared<Answers>();
    a->misheard = true;
    Script(*world_, a, Moment::kAfterMisheard);
    ASSERT_TRUE(world_->Dictate([&] {
      std::string seen;
      ASSERT_TRUE(
          WaitUntil([&] { return (seen = app_->Text("A")).find("天汽") != std::string::npos; },
                    "a misheard word in the first entry", [&] { return seen; }));
      // The focus moves as the user moves it, by a key through the X server, so the
      // application handles it in order with the dictation's keys.
      const auto tab = [&](std::uint64_t flags, const char* focused, const char* what) {
        ASSERT_TRUE(world_->X11Desktop()->PostKey(app_->Pid(), kKeyCodeTab, flags));
        std::string seen;
        ASSERT_TRUE(WaitUntil([&] { return (seen = app_->Focused()).find(focused) == 0; }, what,
                              [&] { return seen; }));
      };
      tab(0, "A2", "the second entry focused");
      if (back) {
        world_->WaitStreamed(whole * 2 / 3);
        tab(platform::kFlagShift, "A B", "the first entry focused again");
      }
      world_->WaitStreamed(whole);
      a->released = true;
    }));
    ++session_;
    const std::string summary = SessionSummary(*world_, session_);
    const std::map<std::string, std::string> texts = app_->Texts();
    EXPECT_EQ(texts.at("A2"), kSecond) << summary;
    EXPECT_EQ(texts.at("B"), kBDraft) << summary;
    EXPECT_TRUE(texts.at("A").starts_with(kABefore)) << texts.at("A");
    const auto copies_now = [&] { return FinalCopies(copied_from, summary).size(); };
    // The copy fallback writes the clipboard on a worker of its own, around the summary.
    if (summary.find("status=copy_fallback ") != std::string::npos) {
      WaitUntilWithin(
          kFinalPassBound, [&] { return copies_now() >= 1; }, "the final text on the clipboard");
    }
    const std::size_t copies = copies_now();
    // Whole after A's first text, or not there at all (a copy's text anywhere in A counts).
    std::size_t in_a = texts.at("A").starts_with(kABefore) &&
                       IsFinal(std::string_view(texts.at("A")).substr(kABefore.size()), summary);
    for (const std::string& copy : FinalCopies(copied_from, summary)) {
      in_a += Occurrences(texts.at("A"), copy);
    }
    EXPECT_EQ(in_a + copies, 1u) << texts.at("A") << " | " << summary;
    EXPECT_EQ(summary.find("status=success ") != std::string::npos, in_a == 1) << summary;
  }
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

// An application that marks its window's title when its text changes (an editor's " +" for a
// modified document), without an accessible tree: only the window and its title are pinned. The
// program's own first key changes the title, which is the application marking its text, not a
// move: the dictation types whole, its misheard word corrected at the release, and says success.
class X11MarkedTitle : public SameProcessWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { MakeWorld(GetParam()); }
};

TEST_P(X11MarkedTitle, ATitleTheProgramsOwnKeysChangedKeepsTheTarget) {
  TwoWindows::Options options;
  options.mark_modified = true;
  options.env = {"NO_AT_BRIDGE=1"};
  StartApp(options);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Reset());
  ASSERT_EQ(world_->X11Desktop()->WindowTitle(app_->Window("A")), "A.txt - notes");
  const auto whole = static_cast<std::int64_t>(world_->Speech().pcm().size());
  const std::size_t copied_from = world_->Copied().size();
  auto a = std::make_shared<Answers>();
  a->misheard = true;
  Script(*world_, a, Moment::kAfterMisheard);
  ASSERT_TRUE(world_->Dictate([&] {
    std::string seen;
    ASSERT_TRUE(
        WaitUntil([&] { return (seen = app_->Text("A")).find("天汽") != std::string::npos; },
                  "a misheard word in A", [&] { return seen; }));
    world_->WaitStreamed(whole);
    a->released = true;
  }));
  ++session_;
  const std::string summary = SessionSummary(*world_, session_);
  const std::map<std::string, std::string> texts = app_->Texts();
  EXPECT_TRUE(texts.at("A").starts_with(kABefore) &&
              IsFinal(std::string_view(texts.at("A")).substr(kABefore.size()), summary))
      << texts.at("A") << " | " << summary;
  EXPECT_EQ(texts.at("B"), kBDraft);
  EXPECT_EQ(world_->X11Desktop()->WindowTitle(app_->Window("A")), "A.txt + - notes");
  EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
  EXPECT_EQ(world_->Copied().size(), copied_from) << summary;
  EXPECT_EQ(world_->QuitThroughAPI(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, X11MarkedTitle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Realtime" : "Windows";
                         });

INSTANTIATE_TEST_SUITE_P(Modes, X11SameProcessWindows,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         ModeCaseName);
INSTANTIATE_TEST_SUITE_P(Modes, X11SameWindowFields, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Realtime" : "Windows");
                         });

}  // namespace
}  // namespace korvalune::test
