// A typing target is a top-level window, not a whole process: one GTK program with two windows,
// each with an entry, on a private X11 session. Keys addressed to one of its windows go out only
// while that window is the active one with the focus; its other window in front, or the window
// gone, refuses them, at the desktop (under the server grab) and in the text layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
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

class X11WindowTargetTest : public test::X11DesktopFixture {
 protected:
  void SetUp() override {
    X11DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    app_ = std::make_unique<test::TwoWindows>(session_, *desktop_, test::TwoWindows::Options{});
  }

  std::int32_t Pid() const { return app_->Pid(); }
  std::string Front() const { return app_->Front(); }
  bool Activate(const std::string& name) { return app_->Activate(name); }

  std::unique_ptr<test::TwoWindows> app_;
};

// Each case in turn, in the same program: the window pinned, what changes before the post, and
// whether the post lands (in the pinned window, once) and what both entries then hold.
TEST_F(X11WindowTargetTest, KeysReachOnlyThePinnedWindowOfTheProcess) {
  const struct Case {
    std::string name;
    std::string pinned;  // the window in front at the capture
    std::string front;   // the window then brought to the front; "" closes the pinned one
    bool lands;
    std::vector<std::string> texts;  // "text"'s answer after the post
  } cases[] = {
      {"another window of the same process in front", "A", "B", false, {"A=", "B="}},
      {"the pinned window back in front", "A", "A", true, {"A=x", "B="}},
      {"the pinned window closed", "B", "", false, {"A=x"}},
  };
  // A character no key types: the post only says whether the target is in front.
  const std::u16string kNothingToType(1, u'\x01');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window manager may still be activating the window mapped last: capture until the
    // capture is of the window asked for.
    base::Result<core::text::TextTarget> pinned;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          if (!Activate(c.pinned)) return false;
          pinned = typing_->CaptureTypingTarget();
          return pinned && pinned->window == app_->Window(c.pinned);
        },
        "a capture of window " + c.pinned, [&] { return Front(); }));
    ASSERT_EQ(pinned->process_id, static_cast<std::uint32_t>(Pid()));
    const platform::KeyTarget keys{Pid(), app_->Window(c.pinned)};
    if (c.front.empty()) {
      const std::uint64_t closed = app_->Window(c.pinned);
      ASSERT_TRUE(app_->Destroy(c.pinned));
      ASSERT_TRUE(test::WaitUntil(
          [&] {
            std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
            return !f || f->window != closed;
          },
          "the closed window out of front", [&] { return Front(); }));
    } else if (c.front != c.pinned) {
      ASSERT_TRUE(Activate(c.front));
    }

    if (c.lands) {
      EXPECT_TRUE(desktop_->PostUnicode(keys, kNothingToType));
      ASSERT_FALSE(typing_->PostUnicodeTextToTargetGuarded("x", *pinned, test::OpenGuard()));
    } else {
      // At the desktop, checked under the grab, whatever the text layer saw before.
      // (A Backspace before the character, so neither undoes the other where one lands.)
      EXPECT_FALSE(desktop_->PostKey(keys, platform::kKeyCodeDelete));
      EXPECT_FALSE(desktop_->PostUnicode(keys, u"y"));
      EXPECT_FALSE(desktop_->PostUnicode(keys, kNothingToType));
      // In the text layer: a changed target, as another application in front is.
      const base::Error err =
          typing_->PostUnicodeTextToTargetGuarded("z", *pinned, test::OpenGuard());
      EXPECT_TRUE(core::text::ErrorsIsTargetChanged(err)) << err.Message();
      EXPECT_TRUE(core::text::ValidateTextTarget(*desktop_, *pinned));
    }
    // Whatever reached the program is read before its entries are.
    desktop_->AwaitInputRead(Pid(), std::chrono::seconds(2));
    EXPECT_EQ(app_->Ask("text", static_cast<int>(app_->Windows())), c.texts);
  }
}

}  // namespace
}  // namespace korvalune
