#include "notification/card_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/format.h"
#include "notification/card_host.h"
#include "notification/card_renderer.h"

namespace korvalune::notification {

namespace {

using Image = std::shared_ptr<cairo_surface_t>;

struct PixelRect {
  long x = 0, y = 0, w = 0, h = 0;
};

PixelRect Intersect(const PixelRect& a, const PixelRect& b) {
  const long x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const long x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return a;  // no overlap: the monitor itself
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<unsigned long> CardinalProperty(Display* d, Window w, ::Atom property) {
  return platform::X11Property32(d, w, property, XA_CARDINAL, 1024);
}

// The innermost visible button at (x, y) in the coordinates of n's parent, or null.
const Node* ButtonAt(const Node& n, double x, double y) {
  if (n.hidden) return nullptr;
  if (x < n.frame.x || y < n.frame.y || x >= n.frame.x + n.frame.w || y >= n.frame.y + n.frame.h) {
    return nullptr;
  }
  // Later children are drawn over earlier ones.
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
    if (const Node* hit = ButtonAt(*it, x - n.frame.x, y - n.frame.y)) return hit;
  }
  return n.kind == NodeKind::kButton && !n.action_id.empty() ? &n : nullptr;
}

// The innermost text view at (x, y), in the coordinates of n's parent, whose text is taller than
// the view (so it scrolls), or null.
Node* ScrollableAt(Node& n, double x, double y) {
  if (n.hidden) return nullptr;
  if (x < n.frame.x || y < n.frame.y || x >= n.frame.x + n.frame.w || y >= n.frame.y + n.frame.h) {
    return nullptr;
  }
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
    if (Node* hit = ScrollableAt(*it, x - n.frame.x, y - n.frame.y)) return hit;
  }
  return n.kind == NodeKind::kText && n.content_height > n.frame.h + 0.5 ? &n : nullptr;
}

Image Render(const CardScene& scene, bool transparent, AnimationTime time = {}) {
  const int w = std::max(1, static_cast<int>(std::ceil(scene.width)));
  const int h = std::max(1, static_cast<int>(std::ceil(scene.height)));
  Image image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), cairo_surface_destroy);
  cairo_t* cr = cairo_create(image.get());
  if (!transparent) {
    const Color& bg = CardWindow::kOpaqueBackground;
    cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
    cairo_paint(cr);
  }
  time.fade = transparent;
  DrawCardScene(cr, scene, 1, time);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  return image;
}

// The window's shape without a compositor: the pixels the card covers (at least half opaque when
// drawn on nothing), row by row, so its rounded corners show what is behind the window.
void CutToShape(Display* d, Window window, const Image& clear) {
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(d, &event_base, &error_base)) return;
  const int w = cairo_image_surface_get_width(clear.get());
  const int h = cairo_image_surface_get_height(clear.get());
  const unsigned char* data = cairo_image_surface_get_data(clear.get());
  const int stride = cairo_image_surface_get_stride(clear.get());
  std::vector<XRectangle> spans;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < w;) {
      if ((row[x] >> 24) < 0x80) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < w && (row[x] >> 24) >= 0x80) ++x;
      spans.push_back({static_cast<short>(from), static_cast<short>(y),
                       static_cast<unsigned short>(x - from), 1});
    }
  }
  XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, spans.data(),
                          static_cast<int>(spans.size()), ShapeSet, YXBanded);
}

}  // namespace

// The card on screen. The connection's thread only.
struct CardWindow::Shown {
  Window window = 0;
  Colormap colormap = 0;  // 0: the screen's own
  Visual* visual = nullptr;
  bool argb = false;
  Image image;
  CardScene scene;  // what the window shows, for finding the button under the pointer
  std::optional<std::string> pressed;  // the button the first pointer button went down on
  // Its animations: when it was shown and its scene last changed, whether a frame is due, and
  // whether the picture shown is a moment of an animation (then a frame follows, even when the
  // animation ended before it could: a fade-in's first, transparent picture never stays).
  std::chrono::steady_clock::time_point shown_at, changed_at;
  bool ticking = false;
  bool moving = false;

  AnimationTime Now() const {
    const auto now = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(now - shown_at).count(),
            std::chrono::duration<double>(now - changed_at).count(), argb};
  }
};

std::unique_ptr<CardWindow> CardWindow::Open(platform::X11Connection* conn) {
  if (conn == nullptr || !conn->Alive()) return nullptr;
  return std::unique_ptr<CardWindow>(new CardWindow(*conn));
}

CardWindow::CardWindow(platform::X11Connection& conn) : conn_(conn) {
  handler_ = conn_.AddHandler([this](Display* d, const XEvent& e) { HandleEvent(d, e); });
}

CardWindow::~CardWindow() {
  conn_.RemoveHandler(handler_);
  // Runs after any handler call in progress, so none is left once it returns.
  conn_.Run([this](Display* d) {
    Hide(d);
    life_.reset();  // a frame still due finds the window gone
    return 0;
  });
}

void CardWindow::Hide(Display* d) {
  if (!shown_) return;
  XDestroyWindow(d, shown_->window);
  if (shown_->colormap != 0) XFreeColormap(d, shown_->colormap);
  XFlush(d);
  shown_.reset();
}

Rect CardWindow::VisibleFrame() const {
  return conn_.Run([this](Display* d) {
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const long height = DisplayHeight(d, screen);
    PixelRect area{0, 0, DisplayWidth(d, screen), height};
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count)) {
      int pick = 0;
      for (int i = 0; i < count; ++i) {
        if (monitors[i].primary) {
          pick = i;
          break;
        }
      }
      if (count > 0 && monitors[pick].width > 0 && monitors[pick].height > 0) {
        area = {monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
      }
      XRRFreeMonitors(monitors);
    }
    // The window manager's work area (the current desktop's) leaves out panels and docks.
    const std::vector<unsigned long> work = CardinalProperty(d, root, conn_.Atom("_NET_WORKAREA"));
    const std::vector<unsigned long> current =
        CardinalProperty(d, root, conn_.Atom("_NET_CURRENT_DESKTOP"));
    // Any client can set both: a desktop without an entry (Xlib gives 0xFFFFFFFF as the
    // largest unsigned long) takes desktop 0's.
    std::size_t desktop = current.empty() ? 0 : current[0];
    if (desktop >= work.size() / 4) desktop = 0;
    if (work.size() >= 4) {
      const unsigned long* w = &work[desktop * 4];
      area = Intersect(area, {static_cast<long>(w[0]), static_cast<long>(w[1]),
                              static_cast<long>(w[2]), static_cast<long>(w[3])});
    }
    return Rect{static_cast<double>(area.x), static_cast<double>(height - area.y - area.h),
                static_cast<double>(area.w), static_cast<double>(area.h)};
  });
}

CardWindowState CardWindow::State() const {
  return conn_.Run([this](Display*) {
    return shown_ ? CardWindowState{shown_->window, shown_->argb, frames_}
                  : CardWindowState{0, false, frames_};
  });
}

void CardWindow::OnScene(const CardScene& scene, std::string_view event) {
  if (event == "close") {
    conn_.Run([&](Display* d) {
      Hide(d);
      return 0;
    });
    return;
  }
  const bool build = event == "build";
  // Whether the card is drawn with transparent corners: decided when its window is made.
  const std::optional<bool> argb = conn_.Run([&](Display* d) -> std::optional<bool> {
    if (!build) return shown_ ? std::optional(shown_->argb) : std::nullopt;
    const int screen = DefaultScreen(d);
    const std::string selection = base::Sprintf("_NET_WM_CM_S%d", screen);
    XVisualInfo info;
    return XGetSelectionOwner(d, conn_.Atom(selection.c_str())) != None &&
           XMatchVisualInfo(d, screen, 32, TrueColor, &info) != 0;
  });
  if (!argb) return;  // no card window (the connection has gone, or the card closed)
  // Drawn here, on the host's thread: the connection's thread only copies pixels.
  const auto now = std::chrono::steady_clock::now();
  const AnimationTime drawn_at = build ? AnimationTime{0, 0, *argb} : AnimationTime{};
  Image image = Render(scene, *argb, drawn_at);
  // Without a compositor the window takes the card's own outline.
  Image shape = build && !*argb ? Render(scene, true) : nullptr;
  conn_.Run([&](Display* d) {
    if (build) {
      Hide(d);
      const int screen = DefaultScreen(d);
      const Window root = RootWindow(d, screen);
      auto s = std::make_unique<Shown>();
      s->argb = *argb;
      s->visual = DefaultVisual(d, screen);
      int depth = DefaultDepth(d, screen);
      XSetWindowAttributes a{};
      unsigned long mask = CWOverrideRedirect | CWEventMask | CWBackPixmap;
      a.override_redirect = True;
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
      a.background_pixmap = None;
      XVisualInfo info;
      if (s->argb && XMatchVisualInfo(d, screen, 32, TrueColor, &info) != 0) {
        s->visual = info.visual;
        depth = 32;
        s->colormap = XCreateColormap(d, root, info.visual, AllocNone);
        a.colormap = s->colormap;
        a.border_pixel = 0;
        a.background_pixel = 0;
        mask = (mask & ~static_cast<unsigned long>(CWBackPixmap)) | CWColormap | CWBorderPixel |
               CWBackPixel;
      }
      // Screen coordinates have their origin at the bottom left; X's at the top left.
      const Rect& f = scene.final_frame;
      const int x = static_cast<int>(std::lround(f.x));
      const int y = static_cast<int>(std::lround(DisplayHeight(d, screen) - f.y - f.h));
      const int w = cairo_image_surface_get_width(image.get());
      const int h = cairo_image_surface_get_height(image.get());
      s->window = XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                0, depth, InputOutput, s->visual, mask, &a);
      ::Atom type = conn_.Atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
      XChangeProperty(d, s->window, conn_.Atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&type), 1);
      XStoreName(d, s->window, "card");
      if (shape) CutToShape(d, s->window, shape);
      XMapRaised(d, s->window);
      s->shown_at = now;
      shown_ = std::move(s);
    } else if (!shown_) {
      return 0;
    } else {
      XRaiseWindow(d, shown_->window);
    }
    shown_->image = std::move(image);
    shown_->scene = scene;
    shown_->changed_at = now;
    shown_->moving = SceneAnimating(scene, drawn_at);
    Paint(d);
    Tick(d);
    return 0;
  });
}

void CardWindow::Tick(Display*) {
  // One chain of frames per shown card, while it moves.
  if (!shown_ || shown_->ticking) return;
  if (!shown_->moving && !SceneAnimating(shown_->scene, shown_->Now())) return;
  shown_->ticking = true;
  const Window window = shown_->window;
  conn_.After(kFrameInterval, [this, window, life = std::weak_ptr<char>(life_)](Display* d) {
    if (life.expired() || !shown_ || shown_->window != window) return;  // that card has gone
    shown_->ticking = false;
    const AnimationTime now = shown_->Now();
    shown_->image = Render(shown_->scene, shown_->argb, now);
    shown_->moving = SceneAnimating(shown_->scene, now);
    Paint(d);
    Tick(d);
  });
}

void CardWindow::Paint(Display* d) {
  if (!shown_ || !shown_->image) return;
  ++frames_;
  const int w = cairo_image_surface_get_width(shown_->image.get());
  const int h = cairo_image_surface_get_height(shown_->image.get());
  cairo_surface_t* target = cairo_xlib_surface_create(d, shown_->window, shown_->visual, w, h);
  cairo_t* cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, shown_->image.get(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  XFlush(d);
}

void CardWindow::HandleEvent(Display* d, const XEvent& e) {
  if (!shown_ || e.xany.window != shown_->window) return;
  CardHost* host = host_.load();
  switch (e.type) {
    case Expose:
      if (e.xexpose.count == 0) Paint(d);
      break;
    case ButtonPress: {
      if (e.xbutton.button == Button4 || e.xbutton.button == Button5) {
        // The wheel over a body taller than its box scrolls it, three lines a notch.
        constexpr double kNotch = 48;
        Node* body = ScrollableAt(shown_->scene.content, e.xbutton.x, e.xbutton.y);
        if (body != nullptr && ScrollBody(*body, e.xbutton.button == Button5 ? kNotch : -kNotch)) {
          shown_->image = Render(shown_->scene, shown_->argb);
          Paint(d);
        }
        break;
      }
      if (e.xbutton.button != Button1) break;
      const Node* button = ButtonAt(shown_->scene.content, e.xbutton.x, e.xbutton.y);
      if (button != nullptr) {
        shown_->pressed = button->action_id;
      } else {
        shown_->pressed.reset();
        if (host != nullptr) host->ClickBackground();
      }
      break;
    }
    case ButtonRelease: {
      if (e.xbutton.button != Button1 || !shown_->pressed) break;
      const std::string pressed = *shown_->pressed;
      shown_->pressed.reset();
      // A button is pressed when the pointer is let go over it.
      const Node* button = ButtonAt(shown_->scene.content, e.xbutton.x, e.xbutton.y);
      if (button != nullptr && button->action_id == pressed && host != nullptr) {
        host->PressButton(pressed);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace korvalune::notification
