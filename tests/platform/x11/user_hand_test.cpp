// The user's hand (support/user_hand.h) on a private X session with the two-window GTK program:
// its clicks reach the window manager (click-to-focus) and GTK (the caret lands where it
// clicked), its keys reach the entry with GTK's focus, and the X11 desktop's input tap counts
// both as the user's while the program's own typing stays its own.
#include "support/user_hand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/x11/two_windows.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/wait.h"

namespace korvalune {
namespace {

using platform::InputEvent;
using platform::InputEventType;

class X11UserHandTest : public test::X11DesktopFixture {
 protected:
  X11UserHandTest() : X11DesktopFixture(Accessibility::kGranted) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(X11DesktopFixture::SetUp());
    ASSERT_TRUE(desktop_->HasXInput2());
    tap_ = desktop_->AddInputTap([this](const InputEvent& e) {
      base::MutexLock lock(mu_);
      events_.push_back(e);
    });
    ASSERT_TRUE(tap_.has_value());
    app_ = std::make_unique<test::TwoWindows>(
        session_, *desktop_, test::TwoWindows::Options{.env = {}, .second_entry = true});
    ASSERT_FALSE(HasFatalFailure());
    // B in front to begin with: the window manager is done giving the new windows the focus
    // before the user clicks.
    ASSERT_TRUE(app_->Activate("B"));
    hand_ = std::make_unique<test::UserHand>(session_.DisplayName());
    ASSERT_TRUE(hand_->Ready()) << hand_->Error();
  }

  // The tap goes before the events it writes to (the desktop outlives them); a call of it under
  // way on the connection's thread has ended once a task queued after it has run.
  void TearDown() override {
    if (!tap_) return;
    desktop_->RemoveInputTap(*tap_);
    conn_->Run([](Display*) { return 0; });
  }

  // The tap's events since the last call.
  std::vector<InputEvent> TakeEvents() {
    base::MutexLock lock(mu_);
    return std::exchange(events_, {});
  }
  // Waits until the tap has reported `n` events of `type` (collecting them into `seen`).
  bool WaitForEvents(std::vector<InputEvent>& seen, InputEventType type, std::size_t n,
                     const std::string& what) {
    const auto count = [&] {
      return static_cast<std::size_t>(std::count_if(
          seen.begin(), seen.end(), [&](const InputEvent& e) { return e.type == type; }));
    };
    return test::WaitUntil(
        [&] {
          for (const InputEvent& e : TakeEvents()) seen.push_back(e);
          return count() >= n;
        },
        what, [&] { return std::to_string(count()) + " of " + std::to_string(n); });
  }
  // Whether the entry has the focus inside its window.
  bool HasFocus(const std::string& entry) {
    return (" " + app_->Focused() + " ").find(" " + entry + " ") != std::string::npos;
  }

  std::optional<int> tap_;
  base::Mutex mu_;
  std::vector<InputEvent> events_ KORVALUNE_GUARDED_BY(mu_);
  std::unique_ptr<test::TwoWindows> app_;
  std::unique_ptr<test::UserHand> hand_;
};

// The user clicks into entries of A and B in turn, starting with B in front: the window manager
// gives the clicked window the focus, GTK puts the caret where the click was, and the tap
// reports each click as the user's, in the window clicked.
TEST_F(X11UserHandTest, AClickFocusesTheWindowPutsTheCaretAtTheCharacterAndIsTheUsers) {
  ASSERT_TRUE(app_->Set("A", "hello, world"));
  ASSERT_TRUE(app_->Set("A2", "iiii WWWW"));
  ASSERT_TRUE(app_->Set("B", "mmm"));
  TakeEvents();
  struct Case {
    const char* entry;
    int index;
  };
  // Into a window behind, inside the window in front, between its entries, to both ends of the
  // text and between narrow and wide letters.
  const Case cases[] = {{"A", 3}, {"A", 0},  {"A", 12}, {"B", 2}, {"A2", 5},
                        {"B", 0}, {"A2", 9}, {"A", 7},  {"A2", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " at " + std::to_string(c.index));
    std::vector<InputEvent> seen;
    // ClickAt waits for the window manager to give the window the focus.
    ASSERT_TRUE(app_->ClickAt(*hand_, c.entry, c.index));
    EXPECT_TRUE(test::WaitUntil(
        [&] { return HasFocus(c.entry) && app_->Caret(c.entry) == c.index; },
        "the caret of the entry clicked at the character",
        [&] { return app_->Focused() + " caret " + std::to_string(app_->Caret(c.entry)); }));
    ASSERT_TRUE(WaitForEvents(seen, InputEventType::kLeftMouseDown, 1, "the tap's click"));
    // The click names the window clicked (a window behind included), not the one in front.
    const std::uint64_t clicked = app_->Window(c.entry[0] == 'B' ? "B" : "A");
    for (const InputEvent& e : seen) {
      EXPECT_EQ(e.source_pid, 0) << "taken for the program's own";
      if (e.type == InputEventType::kLeftMouseDown) {
        EXPECT_EQ(e.window, clicked);
      }
    }
  }
}

// The middle button clicks as the left one does, and X11 pastes the PRIMARY selection (another
// client's here): the tap reports it as the user's, in the window clicked (behind the one in
// front), and the paste lands at the end of the text, where it was pressed. (GTK pastes where
// the button went down only while it is still held as the text arrives; after a click as quick
// as the hand's, at the caret: the end here too.)
TEST_F(X11UserHandTest, AMiddleClickIsTheUsersAndPastes) {
  ASSERT_TRUE(app_->Set("A", "hello"));
  std::unique_ptr<platform::X11Connection> other =
      platform::X11Connection::Open(session_.DisplayName().c_str());
  ASSERT_NE(other, nullptr);
  platform::X11Pasteboard primary(*other, "PRIMARY");
  ASSERT_TRUE(primary.SetString("PASTE"));
  TakeEvents();
  ASSERT_TRUE(app_->ClickAt(*hand_, "A", 5, /*button=*/2));
  EXPECT_TRUE(test::WaitUntil([&] { return app_->Text("A") == "helloPASTE"; },
                              "the paste at the end, where the middle button was pressed",
                              [&] { return app_->Text("A"); }));
  std::vector<InputEvent> seen;
  ASSERT_TRUE(WaitForEvents(seen, InputEventType::kMiddleMouseDown, 1, "the tap's middle click"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source_pid, 0) << "taken for the program's own";
  EXPECT_EQ(seen[0].window, app_->Window("A"));
}

// Keys of the user go to the entry with GTK's focus in the window clicked, at its caret; the tap
// reports them as the user's.
TEST_F(X11UserHandTest, KeysGoToTheFocusedEntryAndAreTheUsers) {
  ASSERT_TRUE(app_->Set("A", "ab"));
  ASSERT_TRUE(app_->Set("A2", "xy"));
  struct Case {
    const char* entry;
    int index;
    const char* keys;
    const char* text;  // the entry's text after them
  };
  const Case cases[] = {
      {"A", 1, "Zz 9,!", "aZz 9,!b"},
      {"A2", 0, "Hi?", "Hi?xy"},
      {"B", 0, "~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", "~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_TRUE(app_->ClickAt(*hand_, c.entry, c.index));
    ASSERT_TRUE(test::WaitUntil([&] { return app_->Caret(c.entry) == c.index; },
                                "the caret where the hand clicked"));
    TakeEvents();
    std::vector<InputEvent> seen;
    ASSERT_TRUE(hand_->Type(c.keys));
    EXPECT_TRUE(test::WaitUntil([&] { return app_->Text(c.entry) == c.text; },
                                "the typed text in the entry",
                                [&] { return app_->Text(c.entry); }));
    const std::size_t downs = std::string(c.keys).size();
    ASSERT_TRUE(WaitForEvents(seen, InputEventType::kKeyDown, downs, "the tap's keys"));
    for (const InputEvent& e : seen) EXPECT_EQ(e.source_pid, 0) << "a key taken for the program's";
  }
}

// The Shift the user holds shows in the tap's flags of the key under it.
TEST_F(X11UserHandTest, TheUsersShiftIsAFlagOfTheKey) {
  ASSERT_TRUE(app_->ClickAt(*hand_, "B", 0));
  TakeEvents();
  std::vector<InputEvent> seen;
  ASSERT_TRUE(hand_->Type("Zz"));
  ASSERT_TRUE(WaitForEvents(seen, InputEventType::kKeyDown, 3, "Shift, Z and z"));
  const std::uint16_t kShift = platform::KeyCodeForKeysym(0xffe1);  // Shift_L
  std::vector<std::pair<std::uint16_t, std::uint64_t>> keys;
  for (const InputEvent& e : seen) {
    if (e.type == InputEventType::kKeyDown && e.key_code != kShift) {
      keys.emplace_back(e.key_code, e.flags);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::pair<std::uint16_t, std::uint64_t>>{
                      {platform::kKeyCodeZ, platform::kFlagShift}, {platform::kKeyCodeZ, 0}}));
  EXPECT_TRUE(test::WaitUntil([&] { return app_->Text("B") == "Zz"; }, "Zz in B"));
}

// Between the user's clicks and keys the program types into the same entry: its keys are its
// own, the user's before and after them the user's.
TEST_F(X11UserHandTest, TheProgramsOwnKeysStayItsOwn) {
  ASSERT_TRUE(app_->Set("A", "0123"));
  ASSERT_TRUE(app_->ClickAt(*hand_, "A", 2));
  ASSERT_TRUE(test::WaitUntil([&] { return app_->Caret("A") == 2; }, "the caret at 2"));
  ASSERT_TRUE(hand_->Type("u"));
  ASSERT_TRUE(test::WaitUntil([&] { return app_->Text("A") == "01u23"; }, "the user's u"));
  std::vector<InputEvent> user;
  ASSERT_TRUE(WaitForEvents(user, InputEventType::kKeyDown, 1, "the user's key"));

  const platform::KeyTarget target(app_->Pid(), app_->Window("A"));
  ASSERT_TRUE(desktop_->PostUnicode(target, u"p中")) << app_->Front();
  ASSERT_TRUE(desktop_->PostKey(target, platform::kKeyCodeDelete));
  EXPECT_TRUE(test::WaitUntil([&] { return app_->Text("A") == "01up23"; }, "the program's keys",
                              [&] { return app_->Text("A"); }));
  std::vector<InputEvent> own;
  ASSERT_TRUE(WaitForEvents(own, InputEventType::kKeyDown, 3, "the program's keys in the tap"));
  for (const InputEvent& e : own) EXPECT_EQ(e.source_pid, desktop_->OwnPid()) << e.key_code;

  ASSERT_TRUE(hand_->Press("BackSpace"));
  EXPECT_TRUE(test::WaitUntil([&] { return app_->Text("A") == "01u23"; }, "the user's Backspace",
                              [&] { return app_->Text("A"); }));
  std::vector<InputEvent> after;
  ASSERT_TRUE(WaitForEvents(after, InputEventType::kKeyDown, 1, "the user's Backspace in the tap"));
  for (const InputEvent& e : user) EXPECT_EQ(e.source_pid, 0);
  for (const InputEvent& e : after) {
    EXPECT_EQ(e.source_pid, 0);
    EXPECT_EQ(e.key_code, platform::kKeyCodeDelete);
  }
}

// A writer's last word on a post is asked in the server's order: the user's key that the server
// took before the post has reached the input taps by then, so a gate the tap closes
// refuses the post, however soon after the user's input it comes; nothing of the program's
// lands after the user's input.
TEST_F(X11UserHandTest, TheUsersInputTakenBeforeAPostRefusesIt) {
  ASSERT_TRUE(app_->Set("A", "ab"));
  ASSERT_TRUE(app_->ClickAt(*hand_, "A", 2));
  ASSERT_TRUE(test::WaitUntil([&] { return app_->Caret("A") == 2; }, "the caret at the end"));
  std::atomic<int> user{0};
  const std::optional<int> tap = desktop_->AddInputTap([&](const InputEvent& e) {
    if (e.source_pid == 0) user.fetch_add(1);
  });
  ASSERT_TRUE(tap.has_value());
  platform::KeyTarget target(app_->Pid(), app_->Window("A"));
  int seen = 0;
  target.still_wanted = [&] { return user.load() == seen; };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    seen = user.load();
    // Keys that type nothing: the text and its caret stay.
    ASSERT_TRUE(hand_->Press(round % 2 == 0 ? "Escape" : "Shift_L"));
    EXPECT_FALSE(desktop_->PostUnicode(target, u"x"));
    EXPECT_FALSE(desktop_->PostKey(target, platform::kKeyCodeDelete));
  }
  // The user's key and the post in one task of the program's connection thread: the key's raw
  // event is still unread on the connection when the post asks its gate, so only the post's own
  // round trip under the grab brings it to the tap in time.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("on the connection's thread, round " + std::to_string(round));
    seen = user.load();
    const bool posted = conn_->Run([&](Display*) {
      return hand_->Press(round % 2 == 0 ? "Escape" : "Shift_L") &&
             desktop_->PostKey(target, platform::kKeyCodeDelete);
    });
    EXPECT_FALSE(posted);
  }
  seen = user.load();
  ASSERT_TRUE(desktop_->PostUnicode(target, u"y")) << "a post with no input before it";
  EXPECT_TRUE(test::WaitUntil([&] { return app_->Text("A") == "aby"; }, "only the last post typed",
                              [&] { return app_->Text("A"); }));
  desktop_->RemoveInputTap(*tap);
  conn_->Run([](Display*) { return 0; });  // a call of the tap under way has ended
}

}  // namespace
}  // namespace korvalune
