// The voice key's native button on the X11 desktop: the isolation's passive XInput2 grab of
// button 9 against a client window of a private session, with the button pressed through
// XTEST as the mouse would press it. Each click is followed by a click of button 8, which is
// never grabbed: once that one reached the window, whatever the window would get of the
// first has come too.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "device/native_button_isolation.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_event_tap.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"
#include "support/x11_session.h"

// After the test framework, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace korvalune {
namespace {

using namespace std::chrono_literals;

// A window of another client that records the buttons pressed and released over it, and
// presses buttons with the pointer over it.
class ClientWindow {
 public:
  explicit ClientWindow(const std::string& display)
      : conn_(platform::X11Connection::Open(display.c_str())) {
    if (!conn_) return;
    window_ = conn_->Run([](Display* d) {
      // Out of the window manager's hands: on screen at once, where it was put.
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.event_mask = ButtonPressMask | ButtonReleaseMask;
      const Window w =
          XCreateWindow(d, DefaultRootWindow(d), 0, 0, 300, 300, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
      XMapRaised(d, w);
      XSync(d, False);
      return w;
    });
    handler_ = conn_->AddHandler([this](Display*, const _XEvent& ev) {
      const XEvent& e = reinterpret_cast<const XEvent&>(ev);
      if ((e.type != ButtonPress && e.type != ButtonRelease) || e.xbutton.window != window_) {
        return;
      }
      base::MutexLock lock(mu_);
      seen_.push_back((e.type == ButtonPress ? "+" : "-") + std::to_string(e.xbutton.button));
    });
  }
  ~ClientWindow() {
    if (conn_) conn_->RemoveHandler(handler_);
  }
  bool ok() const { return conn_ != nullptr; }

  // Moves the pointer over the window once it is on screen.
  bool PointAt() {
    return test::WaitUntil(
        [&] {
          return conn_->Run([this](Display* d) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, window_, &a) || a.map_state != IsViewable) return false;
            int x = 0, y = 0;
            Window child = None;
            XTranslateCoordinates(d, window_, DefaultRootWindow(d), 150, 150, &x, &y, &child);
            XTestFakeMotionEvent(d, -1, x, y, 0);
            XSync(d, False);
            Window root = None, under = None;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned int mask = 0;
            XQueryPointer(d, window_, &root, &under, &rx, &ry, &wx, &wy, &mask);
            return wx >= 0 && wy >= 0 && wx < 300 && wy < 300;
          });
        },
        "the pointer over the window");
  }

  void Button(int button, bool down) {
    conn_->Run([&](Display* d) {
      XTestFakeButtonEvent(d, static_cast<unsigned int>(button), down ? True : False, 0);
      XFlush(d);
      return 0;
    });
  }
  void Click(int button) {
    Button(button, true);
    Button(button, false);
  }

  bool Seen(const std::string& what) {
    base::MutexLock lock(mu_);
    return std::find(seen_.begin(), seen_.end(), what) != seen_.end();
  }

  // What the window got up to the next click of button 8, without it; the list is emptied.
  std::vector<std::string> UpToMarker() {
    Click(8);
    std::vector<std::string> out;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          base::MutexLock lock(mu_);
          for (std::size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i] == "-8") {
              out.assign(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i) - 1);
              seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
              return true;
            }
          }
          return false;
        },
        "the marker click"));
    return out;
  }

 private:
  std::unique_ptr<platform::X11Connection> conn_;
  unsigned long window_ = 0;
  int handler_ = 0;
  base::Mutex mu_;
  std::vector<std::string> seen_ KORVALUNE_GUARDED_BY(mu_);
};

const std::vector<std::string> kClick = {"+9", "-9"};

class X11IsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    client_ = std::make_unique<ClientWindow>(session_.DisplayName());
    ASSERT_TRUE(client_->ok());
    ASSERT_TRUE(client_->PointAt());
  }

  // An isolation over a tap of the display whose windows run on the test's clock: they end
  // only when the test moves it, so no timing of a busy machine matters.
  struct Isolation {
    explicit Isolation(const std::string& display, device::NativeButtonIsolationTiming timing = {})
        : tap(display), stack(device::NewNativeButtonIsolation(tap, env.Clock(), timing)) {}
    device::NativeButtonIsolation& machine() { return *stack->machine; }

    test::TaskEnvironment env;
    platform::X11EventTap tap;
    std::unique_ptr<device::NativeButtonIsolationStack> stack;
  };

  test::X11Session session_;
  std::unique_ptr<ClientWindow> client_;
};

TEST_F(X11IsolationTest, TheNativeButtonReachesTheWindowUnlessTheDeviceClaimsIt) {
  Isolation isolation(session_.DisplayName());
  device::NativeButtonIsolation& machine = isolation.machine();

  // Off: the window gets the click.
  client_->Click(9);
  EXPECT_EQ(client_->UpToMarker(), kClick);

  test::LogCapture logs;
  machine.SetEnabled(true);
  ASSERT_TRUE(machine.Enabled()) << logs.Text();
  EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离已启用: button=voice mapping=verified"));

  // The device's press first, then the native click: neither press nor release reaches it.
  machine.Observe({device::Button::kVoice, device::Action::kPress});
  client_->Click(9);
  EXPECT_EQ(client_->UpToMarker(), std::vector<std::string>{});

  // The native press first, then the device's: withheld as well.
  client_->Button(9, true);
  machine.Observe({device::Button::kVoice, device::Action::kPress});
  client_->Button(9, false);
  EXPECT_EQ(client_->UpToMarker(), std::vector<std::string>{});

  // No device press: once the hold window ends the click reaches the window, press first.
  client_->Click(9);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        EXPECT_TRUE(isolation.env.FastForwardBy(150ms));
        return client_->Seen("+9");
      },
      "the press replayed after the hold window"));
  EXPECT_EQ(client_->UpToMarker(), kClick);
  ASSERT_TRUE(isolation.env.FastForwardBy(
      150ms));  // past the window that ignores the device after a replay

  // Off again: the grab stays, every click passes.
  machine.SetEnabled(false);
  client_->Click(9);
  EXPECT_EQ(client_->UpToMarker(), kClick);
}

// However long the machine holds a press (its clock does not move here), the X thread lets it
// go after 300 ms: the pointer is never frozen for long.
TEST_F(X11IsolationTest, APressHeldTooLongIsReplayedByTheXThread) {
  Isolation isolation(session_.DisplayName());
  device::NativeButtonIsolation& machine = isolation.machine();
  machine.SetEnabled(true);
  ASSERT_TRUE(machine.Enabled());
  client_->Click(9);
  EXPECT_EQ(client_->UpToMarker(), kClick);
}

TEST_F(X11IsolationTest, WithoutXInput2OrWithTheButtonTakenItStaysOff) {
  {
    Isolation nowhere(":999");
    test::LogCapture logs;
    nowhere.machine().SetEnabled(true);
    EXPECT_FALSE(nowhere.machine().Enabled());
    EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离未启用: 缺少事件监听或回放权限"));
  }
  // Another client holds a grab of the button.
  auto other = platform::X11Connection::Open(session_.DisplayName().c_str());
  ASSERT_NE(other, nullptr);
  const int failed = other->Run([](Display* d) {
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    const int n = XIGrabButton(d, XIAllMasterDevices, 9, DefaultRootWindow(d), None,
                               XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &any);
    XSync(d, False);
    return n;
  });
  ASSERT_EQ(failed, 0);
  Isolation isolation(session_.DisplayName());
  test::LogCapture logs;
  isolation.machine().SetEnabled(true);
  EXPECT_FALSE(isolation.machine().Enabled());
  EXPECT_TRUE(logs.Contains("macOS 绑定按键原生点击隔离未启用: 系统事件入口不可用")) << logs.Text();
}

}  // namespace
}  // namespace korvalune
