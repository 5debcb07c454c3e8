#include "core/text/voice_translation_delivery.h"

#include <gtest/gtest.h>

#include "core/text/dictation_write_lease.h"
#include "support/log_capture.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::VoiceTranslationDelivery;
using core::text::VoiceTranslationDeliveryContext;

class TranslationDeliveryTest : public TextChannelTest {
 protected:
  core::DictationWriteLease lease_;
  VoiceTranslationDelivery delivery_{typing_, [this] { return lease_.Acquire(); }};
};

TEST_F(TranslationDeliveryTest, TypesIntoTheApplicationThatWasInFront) {
  desktop_.AddApp(kEditor, "com.example.editor", "> ");
  const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
  EXPECT_EQ(ctx.generation, 1u);
  ASSERT_FALSE(ctx.capture_err);
  ASSERT_FALSE(delivery_.InsertVoiceTranslationForDelivery(ctx, "Good morning 🌅"));
  EXPECT_EQ(Field(kEditor), "> Good morning 🌅");
  EXPECT_EQ(lease_.Holders(), 0);
}

TEST_F(TranslationDeliveryTest, ANewerRecordingSupersedesTheOlderTranslation) {
  desktop_.AddApp(kEditor, "com.example.editor");
  const VoiceTranslationDeliveryContext older = delivery_.BeginVoiceTranslationDelivery();
  const VoiceTranslationDeliveryContext newer = delivery_.BeginVoiceTranslationDelivery();
  EXPECT_TRUE(delivery_.InsertVoiceTranslationForDelivery(older, "old")
                  .SameAs(core::text::ErrVoiceTranslationSuperseded()));
  EXPECT_TRUE(delivery_.InsertVoiceTranslationForDelivery({}, "none")
                  .SameAs(core::text::ErrVoiceTranslationSuperseded()));
  ASSERT_FALSE(delivery_.InsertVoiceTranslationForDelivery(newer, "new"));
  EXPECT_EQ(Field(kEditor), "new");
}

TEST_F(TranslationDeliveryTest, AChangedTargetIsNeverTypedInto) {
  struct Case {
    std::string name;
    std::function<void(ScopedDesktop&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"another application in front", [](ScopedDesktop& d) { d->SetFrontmost(kBrowser); },
       "voice translation input target changed: frontmost application identity differs: "
       "pid=40002/40001 created=1700000000040002/1700000000040001"},
      {"the same application relaunched",
       [](ScopedDesktop& d) {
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
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    VoiceTranslationDelivery delivery(typing, [this] { return lease_.Acquire(); });
    desktop.AddApp(kBrowser, "com.example.browser");
    desktop.AddApp(kEditor, "com.example.editor");
    const VoiceTranslationDeliveryContext ctx = delivery.BeginVoiceTranslationDelivery();
    c.change(desktop);
    base::Error err = delivery.InsertVoiceTranslationForDelivery(ctx, "text");
    EXPECT_TRUE(base::Is(err, core::text::ErrVoiceTranslationTargetChanged()));
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(desktop->FieldText(kEditor), "");
    EXPECT_EQ(desktop->FieldText(kBrowser), "");
  }
}

TEST_F(TranslationDeliveryTest, CaptureFailuresAndShutdown) {
  desktop_->SetFrontmost(0);
  const VoiceTranslationDeliveryContext none = delivery_.BeginVoiceTranslationDelivery();
  EXPECT_EQ(none.capture_err.Message(), "frontmost macOS application identity is unavailable");
  desktop_.AddApp(kEditor, "com.example.editor");
  EXPECT_EQ(delivery_.InsertVoiceTranslationForDelivery(none, "x").Message(),
            "capture voice translation input target: frontmost macOS application identity is "
            "unavailable");

  // A capture that answers with an incomplete identity counts as failed.
  {
    auto incomplete =
        core::text::CaptureVoiceTranslationTargetHook.Replace([](const platform::Desktop&) {
          core::text::TextTarget t;
          t.platform = "darwin";
          return base::Result<core::text::TextTarget>(t);
        });
    const VoiceTranslationDeliveryContext ctx = delivery_.BeginVoiceTranslationDelivery();
    EXPECT_EQ(delivery_.InsertVoiceTranslationForDelivery(ctx, "x").Message(),
              "capture voice translation input target: voice translation input target identity "
              "is incomplete");
  }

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
            [this]() -> platform::Pasteboard& { return *board_; })) {
    board_->WriteItems(previous_);
  }

  const std::vector<platform::PasteboardItem> previous_ = {
      {{std::string(platform::kPlainTextType), "clipboard text"}, {"public.html", "<b>x</b>"}},
      {{"public.png", std::string("\x89PNG\0\1", 6)}},
  };
  std::unique_ptr<platform::Pasteboard> board_ = std::make_unique<platform::Pasteboard>();

 private:
  base::Hook<platform::Pasteboard&()>::Override board_override_;
};

TEST_F(SelectedTextTest, ReadsTheSelectionAndPutsTheClipboardBack) {
  desktop_.AddApp(kEditor, "com.example.editor", "pick 这段文字 here", {{5, 4}});
  base::Result<std::string> text = core::text::ReadSelectedText(typing_);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "这段文字");
  EXPECT_EQ(polls_, 1);
  EXPECT_EQ(board_->Items(), previous_);
}

TEST_F(SelectedTextTest, NothingOrSomethingOtherThanTextSelected) {
  // Nothing selected: the change count stays, all 16 polls run.
  desktop_.AddApp(kEditor, "com.example.editor", "no selection");
  base::Result<std::string> text = core::text::ReadSelectedText(typing_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  EXPECT_EQ(polls_, 16);
  EXPECT_EQ(board_->Items(), previous_);

  // An image: the pasteboard changes without text; polling stops at the third poll.
  polls_ = 0;
  desktop_->SetCopyItems(kEditor, std::vector<platform::PasteboardItem>{{{"public.png", "img"}}});
  text = core::text::ReadSelectedText(typing_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  EXPECT_EQ(polls_, 3);
  EXPECT_EQ(board_->Items(), previous_);
}

TEST_F(SelectedTextTest, WithoutTrustThePasteboardIsNotTouched) {
  desktop_.AddApp(kEditor, "com.example.editor", "secret", {{0, 6}});
  desktop_.SetTrusted(false);
  const std::int64_t count = board_->ChangeCount();
  base::Result<std::string> text = core::text::ReadSelectedText(typing_);
  ASSERT_FALSE(text);
  EXPECT_EQ(
      text.error().Message(),
      "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许本应用控制电脑，才能读取当前选中文本");
  EXPECT_EQ(board_->ChangeCount(), count);
  EXPECT_EQ(polls_, 0);
}

TEST_F(SelectedTextTest, FailuresStillRestoreOrReportTheRestore) {
  desktop_.AddApp(kEditor, "com.example.editor", "abc", {{0, 3}});
  {
    desktop_->RejectPosts(true);  // the copy shortcut is refused
    base::Result<std::string> text = core::text::ReadSelectedText(typing_);
    desktop_->RejectPosts(false);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), "macOS 发送复制快捷键失败");
    EXPECT_EQ(board_->Items(), previous_);
  }
  {
    // A pasteboard that throws while polling: the error names the reason, the clipboard is back.
    struct Throwing : platform::Pasteboard {
      std::optional<std::string> GetString() const override {
        throw std::runtime_error("pasteboard gone");
      }
    };
    auto throwing = std::make_unique<Throwing>();
    throwing->WriteItems(previous_);
    board_ = std::move(throwing);
    base::Result<std::string> text = core::text::ReadSelectedText(typing_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), "macOS 读取选中文本异常: pasteboard gone");
    EXPECT_EQ(board_->Items(), previous_);
  }
  {
    struct NoRestore : platform::Pasteboard {
      int writes = 0;
      bool WriteItems(const std::vector<platform::PasteboardItem>& items) override {
        if (++writes == 3) return false;  // set-up, the copy, then the restore
        return Pasteboard::WriteItems(items);
      }
    };
    auto board = std::make_unique<NoRestore>();
    board->WriteItems(previous_);
    board_ = std::move(board);
    LogCapture log;
    base::Result<std::string> text = core::text::ReadSelectedText(typing_);
    ASSERT_TRUE(text);  // the text is still returned
    EXPECT_EQ(*text, "abc");
    EXPECT_TRUE(log.Contains("划词翻译读取后恢复剪贴板失败")) << log.Text();
  }
}

}  // namespace
}  // namespace korvalune::test
