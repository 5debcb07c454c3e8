// Typing into Chromium as installed (its pages not on the accessibility bus) through the text
// layer over the X11 desktop: the characters of runs that need the spare keycodes remapped again
// and again, each compared with what the page reports; and a window opened right after a long
// run of distinct characters is taken on by the window manager at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/x11/chromium_page.h"
#include "platform/x11/real_app.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "support/wait.h"

// Last: Xlib's macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace korvalune {
namespace {

class X11ChromiumTypingTest : public test::X11DesktopFixture {
 protected:
  // Chromium's page shows no field to the accessibility bus: granted whatever the bus says.
  X11ChromiumTypingTest() : X11DesktopFixture(Accessibility::kGranted) {}
};

// Changes of the keyboard map the server sends its clients, counted on a connection of the
// test's own: a change comes once for each keyboard device (twice for the core keyboard), so the
// changes are the fewest any device was told of.
class MapChanges {
 public:
  explicit MapChanges(Display* d) : d_(d) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d_, &opcode, &event_, &error, &major, &minor)) return;
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d_, False);
  }
  // The changes since the last call.
  int Take() {
    XSync(d_, False);
    std::map<int, int> per_device;
    while (XPending(d_) > 0) {
      XEvent e{};
      XNextEvent(d_, &e);
      const XkbEvent& x = reinterpret_cast<XkbEvent&>(e);
      if (e.type == event_ && x.any.xkb_type == XkbMapNotify) ++per_device[x.any.device];
    }
    int n = per_device.empty() ? 0 : per_device.begin()->second;
    for (const auto& [device, count] : per_device) n = std::min(n, count);
    return n;
  }

 private:
  Display* d_;
  int event_ = -1;
};

// Each round needs more distinct characters than the server has spare keycodes, and the later
// rounds need the characters of the earlier ones on other spares: a key looked up in a map of
// another moment types another round's character. Typed as a dictation's realtime updates come,
// a word (here two code points) at a time: each run remaps a spare or two and posts its keys at
// once.
const char* const kRounds[] = {
    "今天我们用Linux测试天气不错👍然后回家。",
    "明天下雨的话就在家里看书、写字、画画和听音乐 Hello World 😀",
    "春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。quick brown fox 🎉",
    "今天我们用Linux测试天气不错👍然后回家。",
    "床前明月光，疑是地上霜。举头望明月，低头思故乡。Zebra jumps 👍😀",
};

TEST_F(X11ChromiumTypingTest, EveryCharacterIsTheOneTypedAndTheWindowManagerKeepsUp) {
  test::ChromiumPage page(session_, *desktop_);
  ASSERT_TRUE(page.Ready());
  std::string expected;
  for (const char* round : kRounds) {
    SCOPED_TRACE(round);
    const std::string text = round;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = pos;
      for (int n = 0; n < 2 && end < text.size(); ++n) {
        end += std::max<std::size_t>(base::DecodeRune(text, end).size, 1);
      }
      ASSERT_FALSE(typing_->InsertTextAtCursor(text.substr(pos, end - pos)));
      pos = end;
    }
    expected += text;
    ASSERT_TRUE(page.WaitValue(expected, "the round's text in Chromium's textarea"));
  }

  // A dictation of 100 distinct characters, typed as a dictation's text comes (ten runs, one
  // every 500 ms, a recognition window's step; faster than anyone speaks), then at once a window
  // of another client.
  ASSERT_TRUE(page.Clear());
  Display* d = XOpenDisplay(session_.DisplayName().c_str());
  ASSERT_NE(d, nullptr);
  MapChanges changes(d);
  changes.Take();
  std::string text;
  for (int update = 0; update < 10; ++update) {
    std::string run;
    for (char32_t i = 0; i < 10; ++i) base::AppendRune(run, 0x5400 + 10 * update + i);
    if (update > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(typing_->InsertTextAtCursor(run));
    text += run;
  }
  const int changed = changes.Take();
  const auto opened = std::chrono::steady_clock::now();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XMapWindow(d, w);
  XFlush(d);
  ASSERT_TRUE(test::WaitUntil([&] { return test::ManagedAndShown(d, w); },
                              "the new window taken on by the window manager"));
  const auto took = std::chrono::steady_clock::now() - opened;
  // The window manager reads its key bindings and its input method's tables again at every
  // change of the map (0.1 s or more each under openbox): one change per run, not one per
  // character, and it keeps up.
  EXPECT_LE(took, std::chrono::milliseconds(500))
      << "after " << changed << " changes of the keyboard map";
  EXPECT_LE(changed, 10) << "changes of the keyboard map for 10 runs of 10 distinct characters";
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  EXPECT_TRUE(page.WaitValue(text, "the 100 characters in Chromium's textarea"));
}

}  // namespace
}  // namespace korvalune
