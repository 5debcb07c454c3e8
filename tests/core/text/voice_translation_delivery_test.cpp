/*
 * Checks that a translated recording is typed into the application that was in front when the
 * recording began, and is otherwise refused with an error. BeginVoiceTranslationDelivery captures
 * the target into a context with a generation; InsertVoiceTranslationForDelivery later takes that
 * context with the text and refuses it when it is superseded, handed off, aimed at a changed
 * target or late for a shutdown. Delivery and hand-off share one write lease, so several tests
 * also check that no holder is left on it. A second fixture covers reading the selected text,
 * which must leave the clipboard alone.
 */
#include "core/text/voice_translation_delivery.h"

#include <gtest/gtest.h>

#include "core/text/dictation_write_lease.h"
#include "core/text/handoff.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::VoiceTranslationDelivery;
using core::text::VoiceTranslationDeliveryContext;

class TranslationDeliveryTest : public TextChannelTest {
 protected:
  // Has to stay above the two members below: their initialisers take it, and members are built in
  // declaration order.
  core::DictationWriteLease lease_;
  core::text::DictationHandoff handoff_{lease_, *desktop_};
  VoiceTranslationDelivery delivery_{typing_, lease_, handoff_};
};

TEST_F(TranslationDeliveryTest, TypesIntoTheApplicationThatWasInFront) {
  desktop_.AddApp(kEditor, "com.example.editor", "> ");
  const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
  EXPECT_EQ(ctx.generation, 1u);
  ASSERT_FALSE(ctx.capture_err);
  ASSERT_FALSE(delivery_.InsertVoiceTranslationForDelivery(ctx, "Good morning 🌅"));
  EXPECT_EQ(Field(kEditor), "> Good morning 🌅");
  // The lease must be free again once the insert has returned; the refusals in the next test are
  // held to the same rule.
  EXPECT_EQ(lease_.Holders(), 0);
}

// Taken over between the recording's start and the translation's arrival, by the user's own
// input in the target or by a newer recording (a dictation, say): nothing is typed there.
TEST_F(TranslationDeliveryTest, ATakenOverTargetGetsNothing) {
  for (const bool new_recording : {false, true}) {
    SCOPED_TRACE(new_recording ? "a newer recording" : "the user's input");
    desktop_.AddApp(kEditor, "com.example.editor", "> mine");
    // The context has to be taken before the hand-off below, since it is the hand-off during the
    // recording that makes it stale.
    const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
    if (new_recording) {
      handoff_.HandOffForNewRecording();
    } else {
      handoff_.HandOffDictationInput();
    }
    EXPECT_TRUE(base::Is(delivery_.InsertVoiceTranslationForDelivery(ctx, "Good morning"),
                         core::text::ErrDictationInputHandedOff()));
    EXPECT_EQ(Field(kEditor), "> mine");
    EXPECT_EQ(lease_.Holders(), 0);
  }
}

TEST_F(TranslationDeliveryTest, ANewerRecordingSupersedesTheOlderTranslation) {
  desktop_.AddApp(kEditor, "com.example.editor");
  // Both contexts name the same application, so the refusal of the older one rests on its
  // generation and not on its target.
  const VoiceTranslationDeliveryContext older = delivery_.BeginVoiceTranslationDelivery();
  const VoiceTranslationDeliveryContext newer = delivery_.BeginVoiceTranslationDelivery();
  EXPECT_TRUE(delivery_.InsertVoiceTranslationForDelivery(older, "old")
                  .SameAs(core::text::ErrVoiceTranslationSuperseded()));
  // A context that no Begin call produced is refused in the same way as an outdated one.
  EXPECT_TRUE(delivery_.InsertVoiceTranslationForDelivery({}, "none")
                  .SameAs(core::text::ErrVoiceTranslationSuperseded()));
  // The two refusals before this must not use up the newer context.
  ASSERT_FALSE(delivery_.InsertVoiceTranslationForDelivery(newer, "new"));
  EXPECT_EQ(Field(kEditor), "new");
}

TEST_F(TranslationDeliveryTest, AChangedTargetIsNeverTypedInto) {
  struct Case {
    std::string name;
    std::function<void(ScopedDesktop&)> change;
    std::string message;
  };
  // The expected messages give the value found at insert time first and the captured one second:
  // pid=40002/40001 means that 40002 is in front and 40001 was captured.
  const Case cases[] = {
      {"another application in front", [](ScopedDesktop& d) { d->SetFrontmost(kBrowser); },
       "voice translation input target changed: frontmost application identity differs: "
       "pid=40002/40001 created=1700000000040002/1700000000040001"},
      {"the same application relaunched",
       [](ScopedDesktop& d) {
         // The pid stays the same and only the creation time differs, 42 against the captured one.
         // Comparing pids alone would let a new process with a reused pid pass as the old target.
         d->AddProcess({kEditor, 42, "com.example.editor"});
       },
       "voice translation input target changed: frontmost application identity differs: "
       "pid=40001/40001 created=42/1700000000040001"},
      {"nothing in front", [](ScopedDesktop& d) { d->SetFrontmost(0); },
       "voice translation input target changed: frontmost macOS application identity is "
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own desktop, because the change it makes would leak into the next one.
    // The lease and the hand-off are still the fixture's.
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    VoiceTranslationDelivery delivery(typing, lease_, handoff_);
    desktop.AddApp(kBrowser, "com.example.browser");
    // The application added last is the one in front, so the editor is what gets captured.
    desktop.AddApp(kEditor, "com.example.editor");
    const VoiceTranslationDeliveryContext ctx = delivery.BeginVoiceTranslationDelivery();
    c.change(desktop);
    base::Error err = delivery.InsertVoiceTranslationForDelivery(ctx, "text");
    // Is matches although the error carries details after the general message; the exact text is
    // compared separately below.
    EXPECT_TRUE(base::Is(err, core::text::ErrVoiceTranslationTargetChanged()));
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(desktop->FieldText(kEditor), "");
    EXPECT_EQ(desktop->FieldText(kBrowser), "");
  }
}

// The focus moves to another application at one exact step of the delivery: right after its
// n-th look at the front, for every n up to the first that the delivery never reaches (its
// checks and the checks before each of the two runs typed). Whatever the step, the other
// application gets nothing; the delivery succeeds only when the whole translation went to the
// application captured at the start, and otherwise fails with the target-changed error having
// typed there nothing but whole runs.
TEST_F(TranslationDeliveryTest, AFocusMovingAtAnyStepNeverTypesElsewhere) {
  // 39 characters: one run of 32 and one of 7. The second run is what makes a half-typed
  // translation possible.
  const std::string text = std::string(32, 'a') + "bcdefgh";  // two runs
  bool moved = true;
  int failures = 0;
  // Starts with moved set so that the first pass runs. The loop ends after the first pass in which
  // the delivery looked fewer than n times; 50 is a bound against a delivery that keeps looking.
  for (int n = 1; moved && n <= 50; ++n) {
    SCOPED_TRACE("the focus moves after look " + std::to_string(n));
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    VoiceTranslationDelivery delivery(typing, lease_, handoff_);
    desktop.AddApp(kBrowser, "com.example.browser", "chat");
    desktop.AddApp(kEditor, "com.example.editor", "> ");
    const VoiceTranslationDeliveryContext ctx = delivery.BeginVoiceTranslationDelivery();
    // Counted from here, after the capture, so that the look made by Begin is not one of the n.
    int looks = 0;
    moved = false;
    desktop->SetCallObserver([&](std::string_view call) {
      // The order of the two conditions matters: the count goes up only for Frontmost calls. It
      // equals n once per pass, so the focus moves at most once.
      if (call != "Frontmost" || ++looks != n) return;
      moved = true;
      desktop->SetFrontmost(kBrowser);
    });
    const base::Error err = delivery.InsertVoiceTranslationForDelivery(ctx, text);
    // Taken off before the checks below, so that their own calls on the desktop are not observed,
    // and because the lambda refers to locals that are destroyed before the desktop.
    desktop->SetCallObserver(nullptr);
    EXPECT_EQ(desktop->FieldText(kBrowser), "chat");
    EXPECT_TRUE(desktop.PostsTo(kBrowser).empty());
    // Drops the "> " that the field held before, leaving what the delivery added.
    const std::string typed = desktop->FieldText(kEditor).substr(2);
    if (err) {
      ++failures;
      EXPECT_TRUE(base::Is(err, core::text::ErrVoiceTranslationTargetChanged())) << err.Message();
      // A move before the first run leaves nothing typed, and one between the runs leaves the
      // first 32 characters. Any other length would mean that a run was cut in the middle.
      EXPECT_TRUE(typed.empty() || typed == text.substr(0, 32)) << typed;
    } else {
      EXPECT_EQ(typed, text);
    }
    if (!moved) {
      // The last pass has no disturbance at all and must therefore succeed.
      EXPECT_FALSE(err) << "the focus never moved: " << err.Message();
    }
    EXPECT_EQ(lease_.Holders(), 0);
  }
  // Tells the two ways out of the loop apart: moved is still true if the bound of 50 ended it, and
  // then some steps were left untested.
  EXPECT_FALSE(moved) << "the delivery never stopped looking at the front";
  // Without one failing pass the loop would have proved nothing about the refusal.
  EXPECT_GT(failures, 0);
}

// This program is never typed into, also when it was in front at the start (its own window
// had the focus): the capture is complete, the delivery refuses it.
TEST_F(TranslationDeliveryTest, ThisProgramInFrontAtTheStartGetsNothing) {
  desktop_.AddApp(kEditor, "com.example.editor");
  desktop_->SetFrontmost(desktop_->OwnPid());
  const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
  ASSERT_FALSE(ctx.capture_err);
  const base::Error err = delivery_.InsertVoiceTranslationForDelivery(ctx, "text");
  EXPECT_TRUE(base::Is(err, core::text::ErrVoiceTranslationTargetChanged())) << err.Message();
  EXPECT_TRUE(desktop_.PostsTo(desktop_->OwnPid()).empty());
  EXPECT_EQ(Field(kEditor), "");
}

TEST_F(TranslationDeliveryTest, CaptureFailuresAndShutdown) {
  desktop_->SetFrontmost(0);
  // A failed capture is not thrown or returned separately; it travels in the context and comes out
  // at the insert.
  const VoiceTranslationDeliveryContext none = delivery_.BeginVoiceTranslationDelivery();
  EXPECT_EQ(none.capture_err.Message(), "frontmost macOS application identity is unavailable");
  // An application is in front by now, yet the insert still fails: the error kept from the start
  // counts, and there is no second capture.
  desktop_.AddApp(kEditor, "com.example.editor");
  EXPECT_EQ(delivery_.InsertVoiceTranslationForDelivery(none, "x").Message(),
            "capture voice translation input target: frontmost macOS application identity is "
            "unavailable");

  // A capture that answers with an incomplete identity counts as failed.
  {
    // The replacement reports success with just the platform filled in, so the completeness check
    // has to catch it. The override ends with this block, and the capture after it is the real one
    // again.
    auto incomplete =
        core::text::CaptureVoiceTranslationTargetHook.Replace([](const core::text::TextInput&) {
          core::text::TextTarget t;
          t.platform = "darwin";
          return base::Result<core::text::TextTarget>(t);
        });
    const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
    EXPECT_EQ(delivery_.InsertVoiceTranslationForDelivery(ctx, "x").Message(),
              "capture voice translation input target: voice translation input target identity "
              "is incomplete");
  }

  // Captured before the shutdown, so the context itself is good and the refusal comes from the
  // lease.
  const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
  ASSERT_TRUE(lease_.MarkShuttingDown());
  EXPECT_TRUE(delivery_.InsertVoiceTranslationForDelivery(ctx, "late")
                  .SameAs(core::ErrDictationTextSessionExpired()));
  EXPECT_EQ(Field(kEditor), "");
}

// ---- Selected text ------------------------------------------------------------------------------

class SelectedTextTest : public TextChannelTest {
 protected:
  SelectedTextTest()
      : board_override_(platform::GeneralPasteboard.Replace(
            [this]() -> platform::Pasteboard& { return board_; })) {
    board_.WriteItems(previous_);
    // Read after the write above, so that the fixture's own write does not count as a change.
    count_ = board_.ChangeCount();
  }

  // The clipboard is neither read nor written by a selection read, nor does the read wait.
  void ExpectClipboardUntouched() {
    EXPECT_EQ(board_.Items(), previous_);
    // The items alone would not show a clipboard that was overwritten and then restored; the
    // change count does.
    EXPECT_EQ(board_.ChangeCount(), count_);
    EXPECT_EQ(pause_count_, 0);
  }

  // Two items, the first in two types, so that a loss of either would show. The explicit length of
  // 6 keeps the bytes from the embedded zero onwards, which a plain C string would cut off.
  const std::vector<platform::PasteboardItem> previous_ = {
      {{std::string(platform::kPlainTextType), "clipboard text"}, {"public.html", "<b>x</b>"}},
      {{"public.png", std::string("\x89PNG\0\1", 6)}},
  };
  platform::Pasteboard board_;
  std::int64_t count_ = 0;

 private:
  // Declared after board_, so it is destroyed first and the hook does not refer to a dead
  // pasteboard.
  base::Hook<platform::Pasteboard&()>::Override board_override_;
};

TEST_F(SelectedTextTest, ReadsTheSelectionWhereverItIsHeld) {
  struct Case {
    std::string name;
    std::function<void(ScopedDesktop&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"the focused field's selection",
       [](ScopedDesktop& d) {
         // The range is start and length in characters, not bytes: "pick " takes 0 to 4, so {5, 4}
         // covers the four Chinese characters.
         d.AddApp(kEditor, "com.example.editor", "pick 这段文字 here", {{5, 4}});
       },
       "这段文字"},
      {"nothing selected",
       [](ScopedDesktop& d) { d.AddApp(kEditor, "com.example.editor", "none"); }, ""},
      {"a selection no field shows (a terminal's)",
       [](ScopedDesktop& d) {
         d.AddTerminal(kEditor, "com.example.terminal", "$ ls -la");
         d->SetSelectedText(kEditor, "ls -la 👍");
       },
       "ls -la 👍"},
      {"an image selected",
       [](ScopedDesktop& d) {
         // The field's range covers all 7 characters of "caption", but the selection reported by
         // the application is empty. The empty text wins, so the caption is not returned.
         d.AddApp(kEditor, "com.example.viewer", "caption", {{0, 7}});
         d->SetSelectedText(kEditor, "");
       },
       ""},
      {"a password field",
       [](ScopedDesktop& d) {
         // The whole field is selected and the result is still empty, as a success and not as an
         // error.
         d.AddApp(kEditor, "com.example.login", "hunter2", {{0, 7}});
         d->SetSecretField(kEditor, true);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    auto board =
        platform::GeneralPasteboard.Replace([this]() -> platform::Pasteboard& { return board_; });
    c.setup(desktop);
    base::Result<std::string> text = core::text::ReadSelectedText(typing);
    // An empty selection is a result, not a failure; errors are kept for the cases in the two
    // tests below.
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
    ExpectClipboardUntouched();
  }
}

TEST_F(SelectedTextTest, WithoutTrustTheSelectionIsNotRead) {
  desktop_.AddApp(kEditor, "com.example.editor", "secret", {{0, 6}});
  desktop_.SetTrusted(false);
  // Missing permission has to be an error, because an empty text would look like "nothing
  // selected".
  base::Result<std::string> text = core::text::ReadSelectedText(typing_);
  ASSERT_FALSE(text);
  EXPECT_EQ(
      text.error().Message(),
      "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许本应用控制电脑，才能读取当前选中文本");
  ExpectClipboardUntouched();
}

TEST_F(SelectedTextTest, ADesktopThatCannotTellIsAFailure) {
  desktop_.AddApp(kEditor, "com.example.editor", "abc", {{0, 3}});
  desktop_->FailSelectionReads(true);
  base::Result<std::string> text = core::text::ReadSelectedText(typing_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "macOS 读取选中文本失败");
  ExpectClipboardUntouched();

  // The failure must not stick: the same reader works again as soon as the desktop answers.
  desktop_->FailSelectionReads(false);
  text = core::text::ReadSelectedText(typing_);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "abc");
}

}  // namespace
}  // namespace korvalune::test
