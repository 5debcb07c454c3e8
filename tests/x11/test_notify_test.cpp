// `korvalune test notify` on a real X11 screen: its cards are drawn in windows and each step
// waits for the card to be answered, here by an XTEST click on the card's close mark.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace korvalune {
namespace {

struct CardOnScreen {
  Window window = 0;
  int x = 0, y = 0, w = 0, h = 0;
};

// The card window on screen: a mapped override-redirect window named "card".
CardOnScreen FindCard(Display* d) {
  XSync(d, False);
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  CardOnScreen found;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count) == 0)
    return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) == 0 || !a.override_redirect ||
        a.map_state != IsViewable) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      if (std::string(name) == "card") found = {children[i], a.x, a.y, a.width, a.height};
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

void Click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST(X11TestNotify, CardsAreDrawnInWindowsAndEachStepEndsWithAClick) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  test::TempDir home;
  Display* probe = XOpenDisplay(session.DisplayName().c_str());
  ASSERT_NE(probe, nullptr);

  base::ProcessOptions o;
  o.argv = {KORVALUNE_EXE, "test", "notify", "--card", "-t", "0"};
  o.env = session.Env({"HOME=" + std::string(home.path())});
  o.stdout_mode = o.stderr_mode = base::Stdio::kPipe;
  auto run = std::async(std::launch::async, [o] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
    return base::Run(ctx, o);
  });

  // Each card that comes up is answered by a click on its close mark (at the top right; a
  // panel card's sits further in).
  int cards = 0;
  Window last = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    const CardOnScreen card = FindCard(probe);
    if (card.window == 0) continue;
    if (card.window != last) ++cards;
    last = card.window;
    Click(probe, card.x + card.w - 15, card.y + 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (FindCard(probe).window == card.window) Click(probe, card.x + card.w - 26, card.y + 23);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "test notify did not end";
  auto r = run.get();
  XCloseDisplay(probe);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_GE(cards, 5) << r->out;
  EXPECT_EQ(Count(r->out, "   → 关闭/超时\n"), 5) << r->out;
  EXPECT_NE(r->out.find("测试完成。\n"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace korvalune
