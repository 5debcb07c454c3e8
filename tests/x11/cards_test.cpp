// Cards on a real X11 screen: the status-bar start as the start sequence builds it, its card
// host drawing into windows of a private X session. The test looks at the windows through a
// connection of its own (attributes, place, stacking, pixels) and clicks them with XTEST.
#include "notification/cards.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/session_store.h"
#include "cmd/composition.h"
#include "cmd/start.h"
#include "config/paths.h"
#include "notification/card_host.h"
#include "notification/card_option.h"
#include "notification/card_renderer.h"
#include "notification/card_window.h"
#include "platform/process_loop.h"
#include "platform/x11/x11_display.h"
#include "product/identity.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace korvalune {
namespace {

using notification::CardScene;
using notification::NativeCard;
using notification::Node;

// A card's frame in its window (pixels), found by a button's action id.
std::optional<notification::Rect> ButtonFrame(const Node& n, std::string_view id, double x = 0,
                                              double y = 0) {
  const double ox = x + n.frame.x, oy = y + n.frame.y;
  if (n.kind == notification::NodeKind::kButton && n.action_id == id) {
    return notification::Rect{ox, oy, n.frame.w, n.frame.h};
  }
  for (const Node& child : n.children) {
    if (auto f = ButtonFrame(child, id, ox, oy)) return f;
  }
  return std::nullopt;
}

// The frame in the window (pixels) of the first node with this role.
std::optional<notification::Rect> RoleFrame(const Node& n, std::string_view role, double x = 0,
                                            double y = 0) {
  const double ox = x + n.frame.x, oy = y + n.frame.y;
  if (n.role == role) return notification::Rect{ox, oy, n.frame.w, n.frame.h};
  for (const Node& child : n.children) {
    if (auto f = RoleFrame(child, role, ox, oy)) return f;
  }
  return std::nullopt;
}

// Where a listening card's pulse is drawn: its picture and the rings that grow out of it.
std::optional<notification::Rect> PulseFrame(const Node& content) {
  std::optional<notification::Rect> f = RoleFrame(content, "level_badge");
  if (!f) f = RoleFrame(content, "picture");
  if (f) *f = {f->x - 12, f->y - 12, f->w + 24, f->h + 24};
  return f;
}

class X11CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    probe_ = XOpenDisplay(session_.DisplayName().c_str());
    ASSERT_NE(probe_, nullptr);
    loop_thread_ = std::thread([this] { loop_.Run(); });

    cmd::CompositionOptions o;
    o.card_display = [this] { return conn_.get(); };
    o.app.load_config = [] {
      config::Config cfg = config::DefaultConfigFor("global");
      cfg.ui.locale = "en-US";
      return cfg;
    };
    o.app.open_sessions = [this] {
      return std::make_shared<agent::SessionStore>(home_.path() / "sessions.json");
    };
    o.app.build_stt = [](const config::STTConfig&, stt::DeviceIDResolver) {
      return std::shared_ptr<stt::STT>();
    };
    o.app.agents.discover = [] { return std::vector<core::AgentInfo>{}; };
    o.app.agents.should_ensure_companion = [](const config::Config&) { return false; };
    o.app.devices.has_command_ble = [](const base::Context&) { return false; };
    o.app.devices.has_dongle_24g = [] { return false; };
    composition_ = cmd::Composition::Build(std::move(o));
    ASSERT_NE(composition_->CardScreen(), nullptr);
  }

  void TearDown() override {
    if (composition_) {
      composition_->App().Shutdown();
      loop_.PostAndWait([] {}, std::chrono::seconds(10));
      composition_.reset();
    }
    loop_.Stop();
    if (loop_thread_.joinable()) loop_thread_.join();
    if (probe_ != nullptr) XCloseDisplay(probe_);
    notification::SetUIEnabled(ui_was_);
  }

  notification::CardHost& Host() { return *composition_->Cards(); }
  notification::CardWindow& Screen() { return *composition_->CardScreen(); }

  // The card's answer. A card still up when its answer goes (a test that failed before the
  // click) is dismissed first, so the end of the test never waits for a click that will not come.
  struct Answer : std::future<std::string> {
    Answer(std::future<std::string> f, notification::CardHost* host)
        : std::future<std::string>(std::move(f)), host(host) {}
    Answer(Answer&&) = default;
    ~Answer() {
      if (valid() && wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        host->DismissCard();
      }
    }
    notification::CardHost* host;
  };
  // Shows the card from a caller thread of its own; the future holds the card's answer.
  Answer Show(NativeCard card) {
    return Answer(std::async(std::launch::async, [this, card] { return Host().ShowCard(card); }),
                  &Host());
  }

  // Waits for a card window other than `not_this` and gives it.
  unsigned long WaitWindow(unsigned long not_this = 0) {
    unsigned long w = 0;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          w = Screen().State().window;
          return w != 0 && w != not_this;
        },
        "the card window"));
    return w;
  }

  bool Viewable(unsigned long window) {
    XWindowAttributes a{};
    XSync(probe_, False);
    return XGetWindowAttributes(probe_, window, &a) != 0 && a.map_state == IsViewable;
  }

  // The window's pixels against the renderer's picture of the scene on the window's background
  // (the opaque one, or none for a window with an alpha channel): the largest difference of one
  // colour channel (or alpha) over all pixels.
  // Whether a pixel of the window is inside its bounding shape (the window's own rectangle when
  // it has none).
  bool InShape(unsigned long window, int x, int y) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(probe_, window, ShapeBounding, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i) {
      const XRectangle& r = rects[i];
      if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) in = true;
    }
    if (rects != nullptr) XFree(rects);
    return in;
  }

  // skip: a part of the window left out (a view that moves all the time).
  int LargestDifference(unsigned long window, const CardScene& scene, bool argb,
                        std::optional<notification::Rect> skip = std::nullopt) {
    const std::string png = (home_.path() / "scene.png").string();
    EXPECT_FALSE(notification::RenderCardPng(scene, png, 1));
    cairo_surface_t* drawn = cairo_image_surface_create_from_png(png.c_str());
    const int w = cairo_image_surface_get_width(drawn), h = cairo_image_surface_get_height(drawn);
    cairo_surface_t* expected = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(expected);
    if (!argb) {
      const notification::Color& bg = notification::CardWindow::kOpaqueBackground;
      cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
      cairo_paint(cr);
    }
    cairo_set_source_surface(cr, drawn, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(expected);

    int worst = 256;
    XSync(probe_, False);
    if (XImage* img = XGetImage(probe_, window, 0, 0, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), AllPlanes, ZPixmap)) {
      worst = 0;
      const unsigned char* data = cairo_image_surface_get_data(expected);
      const int stride = cairo_image_surface_get_stride(expected);
      // Without a compositor only what the window's shape leaves is the window's.
      std::vector<bool> mine(static_cast<std::size_t>(w) * h, true);
      if (!argb) {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(probe_, window, ShapeBounding, &count, &ordering);
        std::fill(mine.begin(), mine.end(), false);
        for (int i = 0; i < count; ++i) {
          for (int y = rects[i].y; y < std::min(h, rects[i].y + rects[i].height); ++y) {
            for (int x = rects[i].x; x < std::min(w, rects[i].x + rects[i].width); ++x) {
              mine[static_cast<std::size_t>(y) * w + x] = true;
            }
          }
        }
        if (rects != nullptr) XFree(rects);
      }
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (!mine[static_cast<std::size_t>(y) * w + x]) continue;
          if (skip && x >= skip->x && y >= skip->y && x < skip->x + skip->w &&
              y < skip->y + skip->h)
            continue;
          const std::uint32_t want =
              *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
          const std::uint32_t got = static_cast<std::uint32_t>(XGetPixel(img, x, y));
          for (int shift : {0, 8, 16, 24}) {
            if (shift == 24 && !argb) continue;
            const int a = static_cast<int>((want >> shift) & 0xff);
            const int b = static_cast<int>((got >> shift) & 0xff);
            worst = std::max(worst, std::abs(a - b));
          }
        }
      }
      XDestroyImage(img);
    }
    cairo_surface_destroy(expected);
    cairo_surface_destroy(drawn);
    return worst;
  }

  // The window shows the host's current scene (within anti-aliasing and rounding).
  bool ShowsCurrentScene(unsigned long window, bool argb) {
    std::optional<CardScene> scene = Host().CurrentScene();
    return scene && LargestDifference(window, *scene, argb) <= kTolerance;
  }

  // A click of the first pointer button at a point of the screen, through XTEST.
  void Click(int x, int y) {
    XTestFakeMotionEvent(probe_, DefaultScreen(probe_), x, y, CurrentTime);
    XTestFakeButtonEvent(probe_, 1, True, CurrentTime);
    XTestFakeButtonEvent(probe_, 1, False, CurrentTime);
    XSync(probe_, False);
  }
  // A click in the middle of a card's button.
  void ClickButton(unsigned long window, const CardScene& scene, std::string_view id) {
    std::optional<notification::Rect> f = ButtonFrame(scene.content, id);
    ASSERT_TRUE(f) << id;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(probe_, window, DefaultRootWindow(probe_),
                          static_cast<int>(f->x + f->w / 2), static_cast<int>(f->y + f->h / 2), &x,
                          &y, &child);
    Click(x, y);
  }

  // Turns of the wheel (button 4 up, 5 down) with the pointer at a point of a window.
  void Wheel(unsigned long window, double wx, double wy, unsigned button, int notches) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(probe_, window, DefaultRootWindow(probe_), static_cast<int>(wx),
                          static_cast<int>(wy), &x, &y, &child);
    XTestFakeMotionEvent(probe_, DefaultScreen(probe_), x, y, CurrentTime);
    for (int i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(probe_, button, True, CurrentTime);
      XTestFakeButtonEvent(probe_, button, False, CurrentTime);
    }
    XSync(probe_, False);
  }

  static constexpr int kTolerance = 3;

  test::X11Session session_;
  test::TempDir home_{"korvalune-x11-cards"};
  base::Hook<std::optional<std::filesystem::path>()>::Override home_hook_ =
      config::UserHomeHook.Replace([p = home_.path()] { return std::optional(p); });
  base::Hook<std::string()>::Override edition_ =
      cmd::EditionHook().Replace([] { return std::string(product::kEditionStandalone); });
  test::ScopedEnv addr_{"KORVALUNE_EMBEDDED_ADDR", "127.0.0.1:0"};
  test::ScopedEnv token_{"KORVALUNE_RUNTIME_TOKEN", "x11-cards-test-token-0123456789abcdef"};
  test::LogCapture logs_;
  const bool ui_was_ = notification::UIEnabled();
  platform::MainLoop loop_{base::RealClock()};
  base::Hook<platform::MainLoop&()>::Override loop_hook_ =
      platform::ProcessMainLoopHook.Replace([this]() -> platform::MainLoop& { return loop_; });
  std::thread loop_thread_;
  std::unique_ptr<platform::X11Connection> conn_;
  Display* probe_ = nullptr;
  std::unique_ptr<cmd::Composition> composition_;
};

NativeCard PanelCard() {
  NativeCard c;
  c.kind = 2;
  c.title = "Send the summary?";
  c.subtitle = "agent";
  c.body = "The meeting notes are ready.";
  c.accent = "#7D94F8";
  c.actions = "send\tSend\nlater\tLater\n";
  return c;
}

// A panel card: an override-redirect window in the bottom right corner of the primary monitor
// (18 points from the right edge, 22 from the bottom), the card's size, its pixels the
// renderer's picture of the scene on the opaque background (no compositor runs).
TEST_F(X11CardsTest, ACardIsDrawnInAWindowWhereItsPlacementPutsIt) {
  Answer answer = Show(PanelCard());
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  std::optional<CardScene> scene = Host().CurrentScene();
  ASSERT_TRUE(scene);

  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(probe_, window, &a), 0);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.width, static_cast<int>(std::ceil(scene->width)));
  EXPECT_EQ(a.height, static_cast<int>(std::ceil(scene->height)));
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(probe_, window, DefaultRootWindow(probe_), 0, 0, &x, &y, &child);
  const int screen_w = DisplayWidth(probe_, DefaultScreen(probe_));
  const int screen_h = DisplayHeight(probe_, DefaultScreen(probe_));
  EXPECT_EQ(x, static_cast<int>(std::lround(screen_w - scene->width - 18)));
  EXPECT_EQ(y, static_cast<int>(std::lround(screen_h - 22 - scene->height)));
  EXPECT_FALSE(Screen().State().argb);
  EXPECT_LE(LargestDifference(window, *scene, false), kTolerance);
  // Without a compositor the window is cut to the card's rounded outline: its corners are not
  // the window's, its middle and its edges' middles are.
  const int w = a.width, h = a.height;
  for (auto [cx, cy] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
    EXPECT_FALSE(InShape(window, cx, cy)) << cx << "," << cy;
  }
  for (auto [cx, cy] : {std::pair{w / 2, h / 2}, {w / 2, 1}, {1, h / 2}, {w - 2, h / 2}}) {
    EXPECT_TRUE(InShape(window, cx, cy)) << cx << "," << cy;
  }

  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
  EXPECT_EQ(answer.get(), "");
  EXPECT_EQ(Screen().State().window, 0u);
  // The window is destroyed before the answer, but the X server may take the probe's requests
  // first.
  EXPECT_TRUE(test::WaitUntil([&] { return !Viewable(window); }, "the dismissed card hidden"))
      << "a dismissed card leaves the screen";
}

// A card that names a picture shows it: the status-bar start loads the file.
TEST_F(X11CardsTest, APictureNamedByTheCardIsDrawn) {
  const std::string png = (home_.path() / "picture.png").string();
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 34, 34);
  cairo_t* cr = cairo_create(img);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(img, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(img);

  NativeCard card;
  card.kind = 1;
  card.visual = "image:" + png;
  card.title = "Connected";
  Answer answer = Show(card);
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  std::optional<CardScene> scene = Host().CurrentScene();
  ASSERT_TRUE(scene);
  const Node* picture = scene->content.Find("picture");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->kind, notification::NodeKind::kImage);
  EXPECT_LE(LargestDifference(window, *scene, false), kTolerance);
  // Its middle is the picture's red.
  XImage* middle = XGetImage(
      probe_, window, static_cast<int>(picture->frame.x + picture->frame.w / 2),
      static_cast<int>(picture->frame.y + picture->frame.h / 2), 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(XGetPixel(middle, 0, 0) & 0xffffff, 0xff0000u);
  XDestroyImage(middle);
  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
}

// With a compositing manager the window has an alpha channel: the rounded corners stay
// transparent and the rest is the renderer's picture as it is.
TEST_F(X11CardsTest, WithACompositorTheCornersAreTransparent) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(probe_));
  Window owner = XCreateSimpleWindow(probe_, DefaultRootWindow(probe_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(probe_, XInternAtom(probe_, name.c_str(), False), owner, CurrentTime);
  XSync(probe_, False);

  Answer answer = Show(PanelCard());
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  EXPECT_TRUE(Screen().State().argb);
  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(probe_, window, &a), 0);
  EXPECT_EQ(a.depth, 32);
  std::optional<CardScene> scene = Host().CurrentScene();
  ASSERT_TRUE(scene);
  // It fades in, then shows the renderer's picture and is drawn no more.
  EXPECT_TRUE(test::WaitUntil([&] { return LargestDifference(window, *scene, true) <= kTolerance; },
                              "the end of the fade-in"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the fade-in (0.2 s) is over
  const long frames = Screen().State().frames;
  EXPECT_GE(frames, 3) << "the fade-in takes frames";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Screen().State().frames, frames) << "a still card is not drawn again";
  XImage* corner = XGetImage(probe_, window, 0, 0, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(corner, nullptr);
  EXPECT_EQ(XGetPixel(corner, 0, 0) >> 24, 0u) << "the corner is transparent";
  XDestroyImage(corner);

  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
  XDestroyWindow(probe_, owner);
}

// A click on a button answers the card with the button's id; the close mark answers with the
// empty text; a click on a toast closes it; a click on a panel's background does nothing.
TEST_F(X11CardsTest, ClicksAnswerTheCard) {
  struct Case {
    std::string name;
    NativeCard card;
    std::string target;  // a button's id, or "" for the background
    std::string answer;
  };
  NativeCard toast;
  toast.kind = 4;
  toast.body = "Copied to the clipboard";
  toast.duration_sec = 0;
  const Case cases[] = {
      {"first button", PanelCard(), "send", "send"},
      {"second button", PanelCard(), "later", "later"},
      {"close mark", PanelCard(), "__close", ""},
      {"toast background", toast, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Show(c.card);
    const unsigned long window = WaitWindow();
    ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
    std::optional<CardScene> scene = Host().CurrentScene();
    ASSERT_TRUE(scene);
    if (c.target.empty()) {
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(probe_, window, DefaultRootWindow(probe_), 4,
                            static_cast<int>(scene->height / 2), &x, &y, &child);
      Click(x, y);
    } else {
      ClickButton(window, *scene, c.target);
    }
    ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
    EXPECT_EQ(answer.get(), c.answer);
    ASSERT_TRUE(test::WaitUntil([&] { return !Viewable(window); }, "the card gone"));
  }

  // The background of a panel card is no button, and copy never closes a card: the card stays,
  // the copy button's new title drawn.
  NativeCard copyable = PanelCard();
  copyable.actions = "copy\tCopy\nlater\tLater\n";
  Answer answer = Show(copyable);
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(probe_, window, DefaultRootWindow(probe_), 6, 6, &x, &y, &child);
  Click(x, y);
  std::optional<CardScene> scene = Host().CurrentScene();
  ASSERT_TRUE(scene);
  ClickButton(window, *scene, "copy");
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::optional<CardScene> now = Host().CurrentScene();
        const Node* copy = nullptr;
        std::function<void(const Node&)> find = [&](const Node& n) {
          if (n.action_id == "copy") copy = &n;
          for (const Node& k : n.children) find(k);
        };
        if (now) find(now->content);
        return copy != nullptr && copy->text != "Copy" && ShowsCurrentScene(window, false);
      },
      "the copy button retitled on screen"));
  EXPECT_EQ(Screen().State().window, window);
  ClickButton(window, *scene, "later");
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
  EXPECT_EQ(answer.get(), "later");
}

// A streaming reply and the level meter redraw the same window, raised over a window that came
// up over it meanwhile; a newer card replaces the window.
TEST_F(X11CardsTest, UpdatesRedrawTheWindowInPlace) {
  NativeCard reply;
  reply.kind = 3;
  reply.title = "Agent";
  reply.body = "Thinking";
  reply.owner = "agent";
  Answer first = Show(reply);
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  ASSERT_TRUE(test::WaitUntil([&] { return ShowsCurrentScene(window, false); }, "the reply"));

  // Another override-redirect window over the card.
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  Window other =
      XCreateWindow(probe_, DefaultRootWindow(probe_), 0, 0, 2000, 2000, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &wa);
  XMapRaised(probe_, other);
  XSync(probe_, False);

  ASSERT_TRUE(Host().UpdateCard("agent", "The answer is **forty-two**, and it streams in."));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::optional<CardScene> s = Host().CurrentScene();
        const Node* body = s ? s->content.Find("body") : nullptr;
        return body && !body->paragraphs.empty() &&
               body->paragraphs[0].text.find("forty-two") != std::string::npos;
      },
      "the new body"));
  ASSERT_TRUE(
      test::WaitUntil([&] { return ShowsCurrentScene(window, false); }, "the body redrawn"));
  EXPECT_EQ(Screen().State().window, window) << "the same window";
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_NE(XQueryTree(probe_, DefaultRootWindow(probe_), &root, &parent, &children, &count), 0);
  ASSERT_GT(count, 0u);
  EXPECT_EQ(children[count - 1], window) << "the card is on top again";
  XFree(children);
  XDestroyWindow(probe_, other);

  // A listening card's level meter.
  NativeCard listening;
  listening.kind = 1;
  listening.visual = "listening";
  listening.title = "Listening";
  listening.level_meter = true;
  Answer second = Show(listening);
  ASSERT_TRUE(test::WaitFor(first, "the replaced card's answer"));
  EXPECT_EQ(first.get(), "");
  const unsigned long meter = WaitWindow(window);
  // The X server may take the probe's requests before the card's.
  EXPECT_TRUE(test::WaitUntil([&] { return !Viewable(window); }, "the replaced card hidden"))
      << "one card at a time";
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(meter); }, "the listening card"));
  for (double level : {0.9, 0.2}) {
    SCOPED_TRACE(level);
    Host().UpdateCardLevel(level);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          std::optional<CardScene> s = Host().CurrentScene();
          const Node* wave = s ? s->content.Find("level_wave") : nullptr;
          // The pulse around the picture never stands still.
          return wave && LargestDifference(meter, *s, false, PulseFrame(s->content)) <= kTolerance;
        },
        "the level meter drawn"));
    EXPECT_EQ(Screen().State().window, meter);
  }
  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(second, "the card's answer"));
  EXPECT_TRUE(test::WaitUntil([&] { return !Viewable(meter); }, "the dismissed card hidden"));
}

// A reply longer than its box: the wheel over the body scrolls it to its end (the last lines
// drawn, as the scene scrolled to its end shows them) and back to the top, never beyond.
TEST_F(X11CardsTest, TheWheelScrollsALongBodyWithinItsBounds) {
  NativeCard reply;
  reply.kind = 3;
  reply.expanded = true;
  reply.title = "Agent";
  for (int i = 1; i <= 12; ++i) {
    reply.body += "Paragraph " + std::to_string(i) +
                  ": a line of the answer that is long enough to wrap once.\n\n";
  }
  reply.body += "The last line.";
  Answer answer = Show(reply);
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  ASSERT_TRUE(test::WaitUntil([&] { return ShowsCurrentScene(window, false); }, "the reply"));
  std::optional<CardScene> top = Host().CurrentScene();
  ASSERT_TRUE(top);
  const Node* body = top->content.Find("body");
  ASSERT_NE(body, nullptr);
  ASSERT_GT(body->content_height, body->frame.h + 100) << "the text is taller than its box";
  ASSERT_EQ(body->scroll_y, 0);
  const std::optional<notification::Rect> box = RoleFrame(top->content, "body");
  ASSERT_TRUE(box);

  CardScene end = *top;
  notification::ScrollBody(*end.content.Find("body"), 1e9);
  EXPECT_GT(LargestDifference(window, end, false), kTolerance) << "the end is not shown yet";
  Wheel(window, box->x + box->w / 2, box->y + box->h / 2, 5, 60);  // far more than the text needs
  EXPECT_TRUE(test::WaitUntil([&] { return LargestDifference(window, end, false) <= kTolerance; },
                              "the body scrolled to its end"));
  Wheel(window, box->x + box->w / 2, box->y + box->h / 2, 4, 60);
  EXPECT_TRUE(test::WaitUntil([&] { return LargestDifference(window, *top, false) <= kTolerance; },
                              "the body back at its top"));

  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
}

// A panel that appears after the start (the work area loses the bottom 100 pixels): the next
// card sits above it, 22 points over the new work area.
TEST_F(X11CardsTest, APanelAddedLaterMovesTheNextCardAboveIt) {
  const int screen_h = DisplayHeight(probe_, DefaultScreen(probe_));
  auto bottom_of = [&](unsigned long window) {
    XWindowAttributes a{};
    XGetWindowAttributes(probe_, window, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(probe_, window, DefaultRootWindow(probe_), 0, 0, &x, &y, &child);
    return y + a.height;
  };
  Answer first = Show(PanelCard());
  const unsigned long before = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(before); }, "the first card"));
  EXPECT_EQ(bottom_of(before), screen_h - 22);
  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(first, "the first card's answer"));

  // The window manager's new work area, one entry per desktop, as it publishes it when a panel
  // reserves the bottom of the screen.
  Atom workarea = XInternAtom(probe_, "_NET_WORKAREA", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(probe_, DefaultRootWindow(probe_), workarea, 0, 64, False,
                               XA_CARDINAL, &type, &format, &count, &left, &data),
            0);
  ASSERT_GE(count, 4u);
  std::vector<long> area(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  XFree(data);
  for (std::size_t i = 0; i + 3 < area.size(); i += 4) area[i + 3] = screen_h - 100 - area[i + 1];
  XChangeProperty(probe_, DefaultRootWindow(probe_), workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area.data()), static_cast<int>(area.size()));
  XSync(probe_, False);

  Answer second = Show(PanelCard());
  const unsigned long after = WaitWindow(before);
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(after); }, "the second card"));
  EXPECT_EQ(bottom_of(after), screen_h - 100 - 22);
  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(second, "the second card's answer"));
}

// A listening card moves while it is shown (its pulse), drawn again by a timer at most 30 times a
// second; once it closes nothing is drawn any more.
TEST_F(X11CardsTest, AListeningCardPulsesUntilItCloses) {
  NativeCard listening;
  listening.kind = 1;
  listening.visual = "listening";
  listening.title = "Listening";
  listening.level_meter = true;
  Answer answer = Show(listening);
  const unsigned long window = WaitWindow();
  ASSERT_TRUE(test::WaitUntil([&] { return Viewable(window); }, "the card mapped"));
  std::optional<CardScene> scene = Host().CurrentScene();
  std::optional<notification::Rect> picture = scene ? PulseFrame(scene->content) : std::nullopt;
  EXPECT_TRUE(picture);
  if (!picture) {
    Host().DismissCard();
    return;
  }
  auto pixels = [&] {
    std::vector<unsigned long> out;
    XSync(probe_, False);
    if (XImage* img = XGetImage(probe_, window, static_cast<int>(picture->x),
                                static_cast<int>(picture->y), static_cast<unsigned>(picture->w),
                                static_cast<unsigned>(picture->h), AllPlanes, ZPixmap)) {
      for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) out.push_back(XGetPixel(img, x, y));
      }
      XDestroyImage(img);
    }
    return out;
  };
  const std::vector<unsigned long> first = pixels();
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(test::WaitUntil([&] { return pixels() != first; }, "the pulse moving"));

  // No more than 30 frames a second (counted over a second and a half, with room for the
  // frame under way at each end).
  const long before = Screen().State().frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long drawn = Screen().State().frames - before;
  EXPECT_GT(drawn, 0);
  EXPECT_LE(drawn, 45 + 2);

  Host().DismissCard();
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
  ASSERT_TRUE(test::WaitUntil([&] { return Screen().State().window == 0; }, "the window gone"));
  const long closed = Screen().State().frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Screen().State().frames, closed) << "nothing drawn once the card has closed";
}

}  // namespace
}  // namespace korvalune
