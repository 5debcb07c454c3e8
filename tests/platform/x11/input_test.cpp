// The user's own input on a private X session: the listen-only tap of the X11 desktop sees the
// keys and clicks of the user, typed here through a second master device of their own (as a
// second keyboard and mouse would be), and tells this program's own typing apart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvalune {
namespace {

// A second master keyboard and pointer with an X connection that posts through them.
class User {
 public:
  explicit User(const std::string& display) : conn_(platform::X11Connection::Open(display.c_str())) {
    if (!conn_) return;
    ok_ = conn_->Run([](Display* d) {
      XIAddMasterInfo add{};
      add.type = XIAddMaster;
      add.name = const_cast<char*>("user");
      add.send_core = True;
      add.enable = True;
      if (XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1) != Success) {
        return false;
      }
      XSync(d, False);
      int n = 0;
      XIDeviceInfo* devices = XIQueryDevice(d, XIAllMasterDevices, &n);
      int pointer = -1;
      for (int i = 0; i < n; ++i) {
        if (devices[i].use == XIMasterPointer && std::string(devices[i].name) == "user pointer") {
          pointer = devices[i].deviceid;
        }
      }
      XIFreeDeviceInfo(devices);
      if (pointer < 0) return false;
      XISetClientPointer(d, None, pointer);
      XSync(d, False);
      return true;
    });
  }
  bool Ok() const { return ok_; }

  void Key(unsigned long keysym, unsigned long modifier = 0) {
    conn_->Run([&](Display* d) {
      const KeyCode mod = modifier != 0 ? XKeysymToKeycode(d, modifier) : 0;
      const KeyCode kc = XKeysymToKeycode(d, keysym);
      if (mod != 0) XTestFakeKeyEvent(d, mod, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      if (mod != 0) XTestFakeKeyEvent(d, mod, False, CurrentTime);
      XSync(d, False);
      return 0;
    });
  }
  void Click(unsigned int button) {
    conn_->Run([&](Display* d) {
      XTestFakeButtonEvent(d, button, True, CurrentTime);
      XTestFakeButtonEvent(d, button, False, CurrentTime);
      XSync(d, False);
      return 0;
    });
  }

 private:
  std::unique_ptr<platform::X11Connection> conn_;
  bool ok_ = false;
};

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    desktop_ = std::make_unique<platform::X11Desktop>(*conn_);
    ASSERT_TRUE(desktop_->HasXInput2());
    std::optional<int> tap = desktop_->AddInputTap([this](const platform::InputEvent& e) {
      base::MutexLock lock(mu_);
      events_.push_back(e);
    });
    ASSERT_TRUE(tap.has_value());
  }

  std::vector<platform::InputEvent> Events() {
    base::MutexLock lock(mu_);
    return events_;
  }
  bool Seen(platform::InputEventType type, std::uint16_t key, std::uint64_t flags,
            std::int32_t source) {
    for (const platform::InputEvent& e : Events()) {
      if (e.type == type && e.key_code == key && e.flags == flags && e.source_pid == source) {
        return true;
      }
    }
    return false;
  }

  test::X11Session session_;
  // Before the desktop: its tap may still run until the desktop is gone.
  base::Mutex mu_;
  std::vector<platform::InputEvent> events_ KORVALUNE_GUARDED_BY(mu_);
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11Desktop> desktop_;
};

TEST_F(X11InputTest, TheUsersInputIsSeenAndTheProgramsOwnIsItsOwn) {
  auto zenity = session_.Start({"zenity", "--entry", "--text=watch"});
  ASSERT_TRUE(zenity.has_value());
  const std::int32_t pid = (*zenity)->Pid();
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound,
      [&] {
        auto f = desktop_->Frontmost();
        return f && f->pid == pid;
      },
      "the entry in front"));
  User user(session_.DisplayName());
  ASSERT_TRUE(user.Ok());

  // The program types: its key-downs carry its own pid, the text's and Backspace's alike.
  ASSERT_TRUE(desktop_->PostUnicode(pid, u"q中"));
  ASSERT_TRUE(desktop_->PostKey(pid, platform::kKeyCodeDelete));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Seen(platform::InputEventType::kKeyDown, platform::kKeyCodeDelete, 0,
                    desktop_->OwnPid());
      },
      "the program's Backspace"));

  // The user's keys and clicks, modifiers included, come from no process of ours.
  struct Case {
    const char* name;
    unsigned long keysym;
    unsigned long modifier;
    std::uint16_t key;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {"Backspace", XK_BackSpace, 0, platform::kKeyCodeDelete, 0},
      {"Delete", XK_Delete, 0, platform::kKeyCodeForwardDelete, 0},
      {"Ctrl+Z", XK_z, XK_Control_L, platform::kKeyCodeZ, platform::kFlagControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user.Key(c.keysym, c.modifier);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return Seen(platform::InputEventType::kKeyDown, c.key, c.flags, 0); },
        "the user's key"));
  }
  user.Click(1);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Seen(platform::InputEventType::kLeftMouseDown, 0, 0, 0); }, "the click"));
  // The wheel (buttons 4 to 7) and a mouse's extra buttons (8 and up) are no clicks; the middle
  // button (X11's paste) is one. It comes last: once it is seen, so are the others.
  for (const unsigned int button : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 2u}) user.Click(button);
  EXPECT_TRUE(
      test::WaitUntil([&] { return Seen(platform::InputEventType::kMiddleMouseDown, 0, 0, 0); },
                      "the middle click"));
  std::vector<platform::InputEventType> clicks;
  for (const platform::InputEvent& e : Events()) {
    if (e.type != platform::InputEventType::kKeyDown) clicks.push_back(e.type);
  }
  EXPECT_EQ(clicks,
            (std::vector<platform::InputEventType>{platform::InputEventType::kLeftMouseDown,
                                                   platform::InputEventType::kMiddleMouseDown}));

  // Nothing the program posted was taken for the user's, nothing of the user's for its own.
  for (const platform::InputEvent& e : Events()) {
    if (e.source_pid == desktop_->OwnPid()) {
      EXPECT_NE(e.key_code, platform::kKeyCodeForwardDelete);
      EXPECT_NE(e.key_code, platform::kKeyCodeZ);
    } else {
      EXPECT_EQ(e.source_pid, 0);
      EXPECT_NE(e.key_code, platform::kKeyCodeUnknown) << "a key the program typed";
    }
  }
}

}  // namespace
}  // namespace korvalune
