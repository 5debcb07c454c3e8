// The target's object is the focused one, whatever its role, known from the application's focus
// events: each page of a notebook is its own target (a read-only view as a terminal's text is,
// or an editable one), so a page switch stops the typing; a window crowded with 10,000 widgets
// before its entry gives the entry, which no bounded walk would reach; and a program whose focus
// moved before the desktop's accessibility client connected is found by the walk of its active
// window. One GTK program (two_windows.h) on a private X11 session.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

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

class X11FocusedObjectTest : public test::X11DesktopFixture {
 protected:
  void SetUp() override {
    X11DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    // The accessibility client follows the focus events from here on, before the program starts.
    ASSERT_TRUE(
        test::WaitUntil([&] { return desktop_->HasAccessibilityBus(); }, "the accessibility bus"));
  }

  // A capture of the program's window A once the application names its focused object there.
  base::Result<core::text::TextTarget> CaptureObject(test::TwoWindows& app) {
    base::Result<core::text::TextTarget> pinned;
    const bool got = test::WaitUntilWithin(
        test::kProgramStartBound,
        [&] {
          pinned = typing_->CaptureTypingTarget();
          return pinned && pinned->window == app.Window("A") && pinned->element != 0;
        },
        "a capture of window A with its focused object", [&] { return app.Front(); });
    if (!got) return std::unexpected(base::Error("no capture"));
    return pinned;
  }
};

// The key pressed with page 1 shown, page 2 shown while the text is typed: page 1's view is
// the target, so nothing reaches page 2; page 1 shown again takes the text. Page 1 read-only (a
// terminal's text, which the bus can read but not edit) or editable.
TEST_F(X11FocusedObjectTest, EachPageOfANotebookIsItsOwnTarget) {
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "a read-only page" : "an editable page");
    test::TwoWindows::Options options;
    options.notebook = true;
    options.read_only_page = read_only;
    test::TwoWindows app(session_, *desktop_, options);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.Set("P1", "page one"));
    ASSERT_TRUE(app.Activate("A"));
    ASSERT_TRUE(app.Focus("P1"));
    base::Result<core::text::TextTarget> pinned = CaptureObject(app);
    ASSERT_TRUE(pinned.has_value());
    // The object is page 1's view: read through the bus where it is editable, and the focus
    // holder either way.
    std::optional<platform::TextField> field =
        desktop_->Field(platform::KeyTarget(app.Pid(), 0, pinned->element));
    EXPECT_EQ(field.has_value(), !read_only);
    if (field) {
      EXPECT_EQ(field->value, u"page one");
    }
    EXPECT_TRUE(desktop_->HoldsFocus(pinned->element));
    EXPECT_FALSE(core::text::ValidateTextTarget(*desktop_, *pinned));
    ASSERT_FALSE(typing_->PostUnicodeTextToTargetGuarded("x", *pinned, test::OpenGuard()));

    // Another tab of the same window: the same window in front, another object focused.
    ASSERT_TRUE(app.Page(1));
    // ("focused" names each window's focus holder.)
    ASSERT_TRUE(test::WaitUntil(
        [&] { return (" " + app.Focused() + " ").find(" P2 ") != std::string::npos; },
        "page 2's view focused", [&] { return app.Focused(); }));
    ASSERT_TRUE(test::WaitUntil([&] { return !desktop_->HoldsFocus(pinned->element); },
                                "page 1's view no longer holding the focus"));
    const base::Error err =
        typing_->PostUnicodeTextToTargetGuarded("y", *pinned, test::OpenGuard());
    EXPECT_TRUE(core::text::ErrorsIsTargetChanged(err)) << err.Message();
    EXPECT_TRUE(core::text::ValidateTextTarget(*desktop_, *pinned));
    // Keys addressed to the object are refused at the desktop as well.
    EXPECT_FALSE(desktop_->PostUnicode(
        platform::KeyTarget(app.Pid(), app.Window("A"), pinned->element), u"w"));
    EXPECT_EQ(app.Texts().at("P2"), "");

    // Page 1 again: its view has the focus back and takes the text.
    ASSERT_TRUE(app.Page(0));
    ASSERT_TRUE(test::WaitUntil([&] { return desktop_->HoldsFocus(pinned->element); },
                                "page 1's view focused again"));
    ASSERT_FALSE(typing_->PostUnicodeTextToTargetGuarded("z", *pinned, test::OpenGuard()));
    const std::map<std::string, std::string> texts = app.Texts();
    EXPECT_EQ(texts.at("P1"), read_only ? "page one" : "page onexz");
    EXPECT_EQ(texts.at("P2"), "");
  }
}

// 10,000 labels on screen before the entry: the capture names the entry (its text read through
// the pinned object), which a walk bounded as the fallback is could not reach.
TEST_F(X11FocusedObjectTest, AWindowCrowdedBeforeItsEntryGivesTheEntry) {
  test::TwoWindows::Options options;
  options.crowd = 10000;
  test::TwoWindows app(session_, *desktop_, options);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(app.Set("A", "after the crowd"));
  ASSERT_TRUE(app.Activate("A"));
  ASSERT_TRUE(app.Focus("A"));
  base::Result<core::text::TextTarget> pinned = CaptureObject(app);
  ASSERT_TRUE(pinned.has_value());
  std::optional<platform::TextField> field =
      desktop_->Field(platform::KeyTarget(app.Pid(), 0, pinned->element));
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->value, u"after the crowd");
  ASSERT_FALSE(typing_->PostUnicodeTextToTargetGuarded("!", *pinned, test::OpenGuard()));
  EXPECT_EQ(app.Texts().at("A"), "after the crowd!");
}

// The program started (and its focus moved) before the accessibility client connected: no event
// named the entry, and the walk of the active window finds it.
TEST(X11FocusBeforeTheClient, TheWalkOfTheActiveWindowFindsTheEntry) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  session.Enter();
  std::unique_ptr<platform::X11Connection> first_conn =
      platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(first_conn, nullptr);
  // A desktop for the window checks only; its accessibility client is never used.
  platform::X11Desktop windows(*first_conn);
  test::TwoWindows::Options options;
  options.second_entry = true;
  test::TwoWindows app(session, windows, options);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(app.Set("A2", "the second entry"));
  ASSERT_TRUE(app.Activate("A"));
  ASSERT_TRUE(app.Focus("A2"));

  std::unique_ptr<platform::X11Connection> conn =
      platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn);
  std::uint64_t element = 0;
  ASSERT_TRUE(test::WaitUntil([&] { return (element = desktop.FocusedElement(app.Pid())) != 0; },
                              "the focused entry found"));
  std::optional<platform::TextField> field =
      desktop.Field(platform::KeyTarget(app.Pid(), 0, element));
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->value, u"the second entry");
  EXPECT_TRUE(desktop.HoldsFocus(element));
}

}  // namespace
}  // namespace korvalune
