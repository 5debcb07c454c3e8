#include "core/text/owned_range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "base/timefmt.h"
#include "core/text/text_session.h"
#include "support/log_capture.h"
#include "support/open_guard.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::DictationTextMutationOutcome;
using core::text::DictationTextSessionMode;
using core::text::DictationTextSink;

constexpr const char* kWorkspaceBundle = "com.ostrivane.ostrivane";

class OwnedRangeTest : public TextChannelTest {
 protected:
  // Opens the channel of a dictation in the workspace field holding `text` with `selection`.
  std::shared_ptr<DictationTextSink> Open(std::string_view text,
                                          std::pair<std::size_t, std::size_t> selection) {
    desktop_.AddApp(kWorkspace, kWorkspaceBundle, text, selection);
    std::shared_ptr<DictationTextSink> s = core::text::TryNewOwnedTextRangeSession(typing_);
    EXPECT_TRUE(s) << core::text::LastOwnedRangeRejection().reason;
    return s;
  }
  std::size_t UnicodePosts() {
    std::size_t n = 0;
    for (const platform::DesktopEvent& e : desktop_->Log()) {
      n += e.kind == platform::DesktopEventKind::kUnicode ? 1 : 0;
    }
    return n;
  }
};

TEST_F(OwnedRangeTest, WritesReplaceTheOwnedSelectionAndConfirmTheCaret) {
  std::shared_ptr<DictationTextSink> s = Open("Hello world!", {6, 5});
  ASSERT_TRUE(s);
  core::text::DictationTextMutation r = s->Begin("there", OpenGuard());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.result,
            (core::text::DictationTextMutationResult{DictationTextSessionMode::kOwnedRange,
                                                     DictationTextMutationOutcome::kApplied,
                                                     core::VoiceInputOutcome::kApplied}));
  EXPECT_EQ(Field(kWorkspace), "Hello there!");
  EXPECT_EQ(Selection(kWorkspace), (std::pair<std::size_t, std::size_t>{11, 0}));
  // A later write replaces what the session wrote, not the text around it; characters outside
  // the Basic Multilingual Plane count two UTF-16 units.
  ASSERT_FALSE(s->Update("😀 and 你", OpenGuard()).err);
  EXPECT_EQ(Field(kWorkspace), "Hello 😀 and 你!");
  EXPECT_EQ(Selection(kWorkspace), (std::pair<std::size_t, std::size_t>{6 + 8, 0}));
  ASSERT_FALSE(s->Update("😀 and 你们", OpenGuard()).err);
  r = s->Commit("😀 and 你们", OpenGuard());  // same content: nothing typed, still committed
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.result.outcome, DictationTextMutationOutcome::kCommitted);
  EXPECT_EQ(Field(kWorkspace), "Hello 😀 and 你们!");
  EXPECT_TRUE(
      base::Is(s->Update("x", OpenGuard()).err, core::text::ErrDictationTextSessionExpired()));
}

// A write whose gate refuses (the user took over, a newer recording) selects nothing and types
// nothing, whether the refusal comes before the range is selected or between the selection and
// the keys: the user's next key never replaces the range, and the channel is closed. A caret or
// selection the user moved by the time of the refusal (their click is what handed it off) stays
// theirs: only the writer's own selection of the range is undone.
TEST_F(OwnedRangeTest, ARefusedGateSelectsAndTypesNothing) {
  using Range = std::pair<std::size_t, std::size_t>;
  struct Case {
    const char* name;
    int refuse_at;              // the gate's first look, or its second (once the range is selected)
    std::optional<Range> user;  // where the user's click put the selection as it refused
    Range want;
  };
  const Case cases[] = {
      {"refused before the selection", 1, std::nullopt, {11, 0}},
      {"refused before the keys", 2, std::nullopt, {11, 0}},
      {"refused before the selection, the user's caret at the start", 1, Range{0, 0}, {0, 0}},
      {"the user's click put the caret at the start", 2, Range{0, 0}, {0, 0}},
      {"the user's click put the caret where the writer's was", 2, Range{11, 0}, {11, 0}},
      {"the user selected a word", 2, Range{0, 5}, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DictationTextSink> s = Open("Hello world!", {6, 5});
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Begin("there", OpenGuard()).err);
    const std::size_t posts = UnicodePosts();
    int looks = 0;
    const core::text::DictationWriteGuard taken_over = [&]() -> base::Error {
      if (++looks < c.refuse_at) return {};
      if (c.user && looks == c.refuse_at) {
        EXPECT_TRUE(desktop_->SetSelection(kWorkspace, c.user->first, c.user->second));
      }
      return core::text::ErrDictationInputHandedOff();
    };
    const core::text::DictationTextMutation r = s->Update("the world", taken_over);
    EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationInputHandedOff())) << r.err.Message();
    EXPECT_EQ(r.result.outcome, DictationTextMutationOutcome::kNotApplied);
    EXPECT_EQ(Field(kWorkspace), "Hello there!");
    EXPECT_EQ(Selection(kWorkspace), c.want);
    EXPECT_EQ(UnicodePosts(), posts);
    EXPECT_TRUE(
        base::Is(s->Update("x", OpenGuard()).err, core::text::ErrDictationTextSessionExpired()));
  }
}

// An application may apply the range's selection late, even after answering that it would not:
// a writer that stops then (the user's key as the range is asked for, a false answer) takes it
// back, so the user's next key replaces nothing, whenever the application applies the range.
TEST_F(OwnedRangeTest, ALateSelectionNeverStandsUnderTheUsersKey) {
  struct Case {
    const char* name;
    bool answers_false;
    bool user_types;  // the user's "!" as the range is asked for
  };
  const Case cases[] = {
      {"the user's key, the range applied late", false, true},
      {"a false answer, the range applied late", true, false},
      {"a false answer and the user's key", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DictationTextSink> s = Open("Hello world!", {6, 5});
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Begin("there", OpenGuard()).err);
    desktop_->SetSelectionDelay(std::chrono::milliseconds(200));
    desktop_->AnswerSelectionsFalse(c.answers_false);
    bool asked = false;
    desktop_->SetCallObserver([&](std::string_view call) {
      if (call == "SetSelection" && !std::exchange(asked, true) && c.user_types) {
        desktop_->UserType("!");
      }
    });
    const core::text::DictationWriteGuard guard = [&]() -> base::Error {
      if (asked && c.user_types) return core::text::ErrDictationInputHandedOff();
      return {};
    };
    const core::text::DictationTextMutation r = s->Update("the world", guard);
    desktop_->SetCallObserver(nullptr);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(r.err) << "no success";
    // Whatever the application still had to apply, then the user's next key.
    env_.AdvanceClock(std::chrono::seconds(1));
    const std::string left = Field(kWorkspace);
    EXPECT_EQ(Selection(kWorkspace).second, 0u) << left;
    const std::size_t caret = Selection(kWorkspace).first;
    desktop_->UserType("?");
    std::u16string want = base::EncodeUTF16(left);
    want.insert(std::min(caret, want.size()), u"?");
    EXPECT_EQ(Field(kWorkspace), base::DecodeUTF16(want)) << "the user's key replaced a selection";
    desktop_->SetSelectionDelay({});
    desktop_->AnswerSelectionsFalse(false);
  }
}

TEST_F(OwnedRangeTest, IdenticalContentTypesNothingAndEmptyTextIsOneBackspace) {
  std::shared_ptr<DictationTextSink> s = Open("say hi now", {4, 2});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Begin("hi", OpenGuard()).err);
  EXPECT_EQ(UnicodePosts(), 0u);
  // Begun: the range is "hi" with the caret after it (where the field's caret is not yet).
  desktop_->SetSelection(kWorkspace, 6, 0);
  ASSERT_FALSE(s->Update("", OpenGuard()).err);
  EXPECT_EQ(Field(kWorkspace), "say  now");
  EXPECT_EQ(Selection(kWorkspace), (std::pair<std::size_t, std::size_t>{4, 0}));
  EXPECT_THAT(desktop_.PostsTo(kWorkspace), ::testing::ElementsAre("<BS>"));
}

TEST_F(OwnedRangeTest, TheUsersOwnChangesEndTheOwnership) {
  struct Case {
    std::string name;
    std::function<void(ScopedDesktop&)> between;
    const base::Error* want;
  };
  const Case cases[] = {
      {"user types", [](ScopedDesktop& d) { d->UserType("x"); },
       &core::text::ErrDictationTextOwnershipLost()},
      {"caret moved", [](ScopedDesktop& d) { d->SetSelection(kWorkspace, 0, 0); },
       &core::text::ErrDictationTextOwnershipLost()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DictationTextSink> s = Open("abc", {3, 0});
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Begin("one", OpenGuard()).err);
    c.between(desktop_);
    const std::string before = Field(kWorkspace);
    core::text::DictationTextMutation r = s->Update("one two", OpenGuard());
    EXPECT_TRUE(base::Is(r.err, *c.want)) << r.err.Message();
    EXPECT_EQ(r.result.outcome, DictationTextMutationOutcome::kNotApplied);
    EXPECT_EQ(Field(kWorkspace), before);
    // The failure closed the session.
    EXPECT_TRUE(base::Is(s->Update("one two", OpenGuard()).err,
                         core::text::ErrDictationTextSessionExpired()));
    EXPECT_TRUE(base::Is(s->Freeze(), core::text::ErrDictationTextSessionExpired()));
    desktop_->SetFrontmost(kWorkspace);
  }
}

// Another field of the same application focused while the key is held holds the writes back, as
// another application in front does: nothing reaches it, and once the owned field has the focus
// again the writes go on. After the freeze the same move ends the ownership.
TEST_F(OwnedRangeTest, AnotherFieldFocusedHoldsTheWritesUntilTheFreeze) {
  std::shared_ptr<DictationTextSink> s = Open("abc", {3, 0});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Begin("one", OpenGuard()).err);
  const std::optional<platform::TextField> owned = desktop_->Field(kWorkspace);
  ASSERT_TRUE(owned.has_value());
  const platform::TextField other = AnotherField(*owned, u"other");
  desktop_->SetField(kWorkspace, other);
  core::text::DictationTextMutation r = s->Update("one two", OpenGuard());
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTargetNotInFront())) << r.err.Message();
  EXPECT_EQ(Field(kWorkspace), "other");

  desktop_->SetField(kWorkspace, *owned);
  ASSERT_FALSE(s->Update("one two", OpenGuard()).err);
  EXPECT_EQ(Field(kWorkspace), "abcone two");

  ASSERT_FALSE(s->Freeze());
  desktop_->SetField(kWorkspace, other);
  r = s->Commit("one two three", OpenGuard());
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTextTargetChanged())) << r.err.Message();
  EXPECT_EQ(Field(kWorkspace), "other");
}

// Another application in front while the key is held holds the writes back and keeps the range;
// once the field's application is back the range is checked again and the writes go on. After
// the freeze (the release) the same move ends the ownership.
TEST_F(OwnedRangeTest, AnotherApplicationInFrontHoldsTheWritesUntilTheFreeze) {
  std::shared_ptr<DictationTextSink> s = Open("abc", {3, 0});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Begin("one", OpenGuard()).err);
  desktop_->AddProcess({kEditor, 7, "com.example.editor"});
  desktop_->SetFrontmost(kEditor);
  core::text::DictationTextMutation r = s->Update("one two", OpenGuard());
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTargetNotInFront())) << r.err.Message();
  EXPECT_EQ(r.result.outcome, DictationTextMutationOutcome::kNotApplied);
  EXPECT_EQ(Field(kWorkspace), "abcone");
  EXPECT_TRUE(desktop_.PostsTo(kEditor).empty());

  desktop_->SetFrontmost(kWorkspace);
  ASSERT_FALSE(s->Update("one two", OpenGuard()).err);
  EXPECT_EQ(Field(kWorkspace), "abcone two");

  ASSERT_FALSE(s->Freeze());
  desktop_->SetFrontmost(kEditor);
  r = s->Commit("one two three", OpenGuard());
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTextTargetChanged())) << r.err.Message();
  EXPECT_TRUE(
      base::Is(s->Update("x", OpenGuard()).err, core::text::ErrDictationTextSessionExpired()));
  EXPECT_EQ(Field(kWorkspace), "abcone two");
  EXPECT_TRUE(desktop_.PostsTo(kEditor).empty());
}

// The field's application leaves the front between the write's focus check and its keys: the
// range stays selected and nothing is typed, so the write only waits, as when the application
// was not in front to begin with; once it is back the text follows whole.
TEST_F(OwnedRangeTest, AFocusLostJustBeforeTheKeysHoldsTheWriteBack) {
  std::shared_ptr<DictationTextSink> s = Open("> ", {2, 0});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Begin("today", OpenGuard()).err);
  desktop_->AddProcess({kEditor, 7, "com.example.editor"});
  // The editor comes to the front once the range is selected, just before the keys.
  bool moved = false;
  desktop_->SetCallObserver([&](std::string_view call) {
    if (call == "SetSelection" && !std::exchange(moved, true)) desktop_->SetFrontmost(kEditor);
  });
  core::text::DictationTextMutation r = s->Update("today the weather", OpenGuard());
  desktop_->SetCallObserver(nullptr);
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTargetNotInFront())) << r.err.Message();
  EXPECT_EQ(Field(kWorkspace), "> today");
  EXPECT_TRUE(desktop_.PostsTo(kEditor).empty());

  desktop_->SetFrontmost(kWorkspace);
  ASSERT_FALSE(s->Update("today the weather", OpenGuard()).err);
  const core::text::DictationTextMutation done =
      s->Commit("today the weather is fine", OpenGuard());
  ASSERT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(Field(kWorkspace), "> today the weather is fine");
}

// The field's application comes back to the front between the write's two looks at it (the
// focus check finds another application in front, the look at the front finds the field's):
// the write checks again and goes on.
TEST_F(OwnedRangeTest, AFocusBackBetweenTheChecksLetsTheWriteGoOn) {
  std::shared_ptr<DictationTextSink> s = Open("> ", {2, 0});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Begin("today", OpenGuard()).err);
  desktop_->AddProcess({kEditor, 7, "com.example.editor"});
  desktop_->SetFrontmost(kEditor);
  // The focus check's look finds the editor; the workspace is back before the next look.
  bool back = false;
  desktop_->SetCallObserver([&](std::string_view call) {
    if (call == "Frontmost" && !std::exchange(back, true)) desktop_->SetFrontmost(kWorkspace);
  });
  const core::text::DictationTextMutation r = s->Update("today the weather", OpenGuard());
  desktop_->SetCallObserver(nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Field(kWorkspace), "> today the weather");
}

// The field taken away while a write waits for it to show the text: the target changed (the
// focus check fails), not a change of the user's.
TEST_F(OwnedRangeTest, AFieldRemovedDuringTheConfirmationIsATargetChange) {
  std::shared_ptr<DictationTextSink> s = Open("abc", {3, 0});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Begin("one", OpenGuard()).err);
  pauses_.sleep = [this](base::Duration) { desktop_->RemoveField(kWorkspace); };
  desktop_->SetApplyDelay(std::chrono::hours(1));  // the post never shows
  const core::text::DictationTextMutation r = s->Update("one two", OpenGuard());
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTextTargetChanged())) << r.err.Message();
  desktop_->SetApplyDelay({});
}

// The owned range's runs are proven as the typing layer's are.
TEST_F(OwnedRangeTest, AFieldMustShowTheTextWithinTheReadBack) {
  // The run's 4 ms pause, then the wait for the target to read its keys (1 s: what it has by
  // then, 1,004 ms after the post, is read), then reads for up to 1 s more, which find nothing
  // new here.
  for (const auto& [delay_ms, ok] : {std::pair{1004, true}, std::pair{1005, false}}) {
    SCOPED_TRACE(delay_ms);
    std::shared_ptr<DictationTextSink> s = Open("", {0, 0});
    ASSERT_TRUE(s);
    desktop_->SetApplyDelay(std::chrono::milliseconds(delay_ms));
    core::text::DictationTextMutation r = s->Begin("late", OpenGuard());
    EXPECT_EQ(!r.err, ok) << r.err.Message();
    if (!ok) {
      EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationTextOwnershipLost()));
    }
    env_.AdvanceClock(std::chrono::seconds(1));
    EXPECT_EQ(Field(kWorkspace), "late");  // the text arrives either way
    desktop_->SetApplyDelay({});
  }
}

// A field that stops answering once the keys went out, each read waiting out the accessibility
// bus's bound (5 s here): the read-back ends within its bound, not after forty such reads. Then
// one more read for a run the application may have put in another order, and one before the
// selection is taken back.
TEST_F(OwnedRangeTest, AFieldThatStopsAnsweringEndsTheReadBackWithinItsBound) {
  std::shared_ptr<DictationTextSink> s = Open("", {0, 0});
  ASSERT_TRUE(s);
  bool stalled = false;
  desktop_->SetCallObserver([&](std::string_view call) {
    if (call == "PostUnicode") stalled = true;
    if (call == "Field" && stalled) env_.AdvanceClock(std::chrono::seconds(5));
  });
  desktop_->SetApplyDelay(std::chrono::hours(1));  // the post never shows
  const base::SteadyTime start = clock_.Now();
  const core::text::DictationTextMutation r = s->Begin("late", OpenGuard());
  desktop_->SetCallObserver(nullptr);
  desktop_->SetApplyDelay({});
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(r.err) << "a field that never showed the text is no success";
  EXPECT_LT(clock_.Now() - start, std::chrono::seconds(20));
}

TEST_F(OwnedRangeTest, FreezeProvesTheOwnershipAndChangesNothing) {
  std::shared_ptr<DictationTextSink> s = Open("ab", {2, 0});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->CanFreeze());
  EXPECT_FALSE(s->CanAppend());
  EXPECT_FALSE(s->CanRewriteTail());
  ASSERT_FALSE(s->Begin("cd", OpenGuard()).err);
  ASSERT_FALSE(s->Freeze());
  ASSERT_FALSE(s->Update("cde", OpenGuard()).err);
  desktop_->UserType("!");
  EXPECT_TRUE(base::Is(s->Freeze(), core::text::ErrDictationTextOwnershipLost()));
  EXPECT_TRUE(
      base::Is(s->Update("x", OpenGuard()).err, core::text::ErrDictationTextSessionExpired()));
  EXPECT_EQ(Field(kWorkspace), "abcde!");
}

TEST_F(OwnedRangeTest, ChannelChoiceAndItsReasons) {
  struct Case {
    std::string name;
    std::function<void(ScopedDesktop&)> setup;
    std::string reason;  // empty: the owned range
  };
  const Case cases[] = {
      {"workspace field", [](ScopedDesktop& d) { d.AddApp(kWorkspace, kWorkspaceBundle, "x"); },
       ""},
      {"workspace host",
       [](ScopedDesktop& d) { d.AddApp(kWorkspace, "com.ostrivane.ostrivane.host", "x"); }, ""},
      {"another application",
       [](ScopedDesktop& d) { d.AddApp(kEditor, "com.example.editor", "x"); },
       "not_own_workspace_or_pid"},
      {"no focused element",
       [](ScopedDesktop& d) {
         d.AddApp(kWorkspace, kWorkspaceBundle);
         platform::TextField f;
         f.element = 0;
         d->SetField(kWorkspace, f);
       },
       "no_focused_text_field"},
      {"selection not settable",
       [](ScopedDesktop& d) {
         d.AddApp(kWorkspace, kWorkspaceBundle);
         platform::TextField f;
         f.selection_settable = false;
         d->SetField(kWorkspace, f);
       },
       "text_field_not_readable"},
      {"nothing in front", [](ScopedDesktop& d) { d->SetFrontmost(0); }, "capture_unavailable"},
      {"no trust",
       [](ScopedDesktop& d) {
         d.AddApp(kWorkspace, kWorkspaceBundle, "x");
         d.SetTrusted(false);
       },
       "capture_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    c.setup(desktop);
    LogCapture log;
    base::Result<std::shared_ptr<DictationTextSink>> s =
        core::text::NewPlatformDictationTextSession(typing);
    ASSERT_TRUE(s);
    const bool owned = dynamic_cast<core::text::OwnedTextRangeSession*>(s->get()) != nullptr;
    EXPECT_EQ(owned, c.reason.empty());
    EXPECT_EQ(dynamic_cast<core::text::ProcessTargetDictationTextSession*>(s->get()) != nullptr,
              !owned);
    EXPECT_EQ(core::text::LastOwnedRangeRejection().reason, c.reason);
    if (!owned) {
      EXPECT_TRUE(log.Contains(c.reason)) << log.Text();
    }
    EXPECT_TRUE(log.Contains("macOS 语音写字通道=")) << log.Text();
  }
}

TEST_F(OwnedRangeTest, WorkspaceIdentifiersFallBackWhenBlank) {
  desktop_.AddApp(kWorkspace, "com.korvalune.mavlin", "x");
  EXPECT_FALSE(core::text::TryNewOwnedTextRangeSession(typing_));
  core::text::SetWorkspaceBundleIDs({.own = "  ", .host = " "});
  EXPECT_EQ(core::text::WorkspaceBundleIDsSnapshot().OwnOrFallback(), "com.korvalune.mavlin");
  EXPECT_TRUE(core::text::TryNewOwnedTextRangeSession(typing_));
  // A blank host identifier is never matched, not even by an application without one.
  desktop_.AddApp(kEditor, "", "x");
  EXPECT_FALSE(core::text::TryNewOwnedTextRangeSession(typing_));
}

TEST_F(OwnedRangeTest, TargetStatusFollowsTheLatestCheck) {
  desktop_->SetFrontmost(0);
  ASSERT_FALSE(core::text::TryNewOwnedTextRangeSession(typing_));
  auto status = core::text::SnapshotDictationTargetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["protectionLevel"], "unavailable");
  EXPECT_EQ((*status)["targetSource"], "unavailable");
  EXPECT_EQ((*status)["validation"], "capture_failed");

  std::shared_ptr<DictationTextSink> s = Open("", {0, 0});
  ASSERT_TRUE(s);
  status = core::text::SnapshotDictationTargetStatus();
  EXPECT_EQ((*status)["validation"], "range_owned");
  EXPECT_EQ((*status)["protectionLevel"], "element");
  EXPECT_EQ((*status)["targetSource"], "focused_element");
  ASSERT_FALSE(s->Begin("a", OpenGuard()).err);
  EXPECT_EQ((*core::text::SnapshotDictationTargetStatus())["validation"], "passed");
  desktop_.AddApp(kEditor, "com.example.editor");
  ASSERT_TRUE(s->Update("ab", OpenGuard()).err);  // held back: another application is in front
  status = core::text::SnapshotDictationTargetStatus();
  EXPECT_EQ((*status)["validation"], "target_changed");
  EXPECT_TRUE(base::ParseRFC3339((*status)["lastCheckedAt"])) << (*status)["lastCheckedAt"];
}

TEST(OwnedRangeText, UTF16RangesAndReplacement) {
  struct Case {
    std::string value;
    std::int64_t location, length;
    std::string replacement;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"abc", 1, 1, "XY", "aXYc"},           {"a😀b", 1, 2, "", "ab"},  // the pair is two units
      {"a😀b", 1, 1, "", "a\uFFFDb"},  // cutting a pair leaves a lone surrogate: U+FFFD
      {"a😀b", 2, 0, "x", "a\uFFFDx\uFFFDb"}, {"abc", 3, 0, "d", "abcd"},
      {"abc", 4, 0, "d", std::nullopt},      {"abc", 2, 2, "", std::nullopt},
      {"abc", -1, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " @" + std::to_string(c.location) + "+" + std::to_string(c.length));
    base::Result<std::string> r =
        core::text::ReplaceUTF16Range(c.value, c.location, c.length, c.replacement);
    EXPECT_EQ(c.want.has_value(), r.has_value());
    if (c.want && r) {
      EXPECT_EQ(*r, *c.want);
    }
    if (!r) {
      EXPECT_TRUE(r.error().SameAs(core::text::ErrFocusedTextContextUnavailable()));
    }
  }
}

}  // namespace
}  // namespace korvalune::test
