// A target application whose main loop is busy for 1.5 s (longer than one accessibility call's
// bound) while a dictation writes into its readable field: the GTK entry of a program that
// blocks its loop on the next change of the entry (the first key that lands, or the selection
// set for a replacement). Nothing moved, so the write must wait for it and land whole: text typed
// in several runs, and a replacement through the field's selection.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "support/open_guard.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: it brings Xlib, whose macros clash with names above.
#include "platform/x11/two_windows.h"

namespace korvalune {
namespace {

constexpr int kStallMs = 1500;

class X11SlowApplicationTest : public test::X11DesktopFixture {
 protected:
  void SetUp() override {
    X11DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    app_ = std::make_unique<test::TwoWindows>(session_, *desktop_, test::TwoWindows::Options{});
    if (HasFatalFailure()) return;
    // The program's window A, its entry readable through the accessibility bus.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          if (!app_->Activate("A")) return false;
          pinned_ = typing_->CaptureTypingTarget();
          return pinned_ && pinned_->window == app_->Window("A") && pinned_->element != 0;
        },
        "window A in front with its entry readable", [&] { return app_->Front(); }));
  }

  std::unique_ptr<test::TwoWindows> app_;
  base::Result<core::text::TextTarget> pinned_;
};

TEST_F(X11SlowApplicationTest, AWriteWaitsForABusyApplicationAndLandsWhole) {
  // More than one run of keys (32 characters each): the check before the second run asks the
  // application, busy since the first run's first key, whether the entry still has the focus.
  const std::string sentence = "the quick brown fox jumps over the lazy dog and runs on";
  const struct Case {
    const char* name;
    std::string before;   // typed before the application gets busy
    std::string written;  // what the dictation then has in the entry
  } cases[] = {
      {"typing while it is busy", "", sentence},
      // The selection set for the replacement is the change that makes it busy.
      {"a replacement through the selection while it is busy", "my goal dust", "my gold dust"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_->Set("A", ""));
    if (!c.before.empty()) {
      ASSERT_FALSE(typing_->InsertTextAtPinnedTargetGuarded(c.before, *pinned_, test::OpenGuard()));
      ASSERT_EQ(app_->Texts()["A"], c.before);
    }
    ASSERT_TRUE(app_->StallOnNextChange(kStallMs));
    const base::Error err =
        c.before.empty()
            ? typing_->InsertTextAtPinnedTargetGuarded(c.written, *pinned_, test::OpenGuard())
            : typing_->ReplaceTextAtPinnedTargetGuarded(c.before, c.written, *pinned_, test::OpenGuard());
    EXPECT_FALSE(err) << err.Message();
    std::map<std::string, std::string> texts = app_->Texts();
    EXPECT_EQ(texts["A"], c.written);
    EXPECT_EQ(texts["B"], "");
  }
}

}  // namespace
}  // namespace korvalune
