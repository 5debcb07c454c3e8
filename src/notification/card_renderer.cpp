/*
 * Turns a CardScene into Cairo drawing and measures text with Pango. DrawCardScene sets the scale
 * and the fade-in, then Draw walks the node tree: it moves the origin to a node's frame and paints
 * the node, its children and its border, so child coordinates are relative to the parent.
 * Measuring and drawing both go through Configure and SetUp; a text setting made for only one of
 * them would make frames and drawn text disagree. RenderCardPng, and through it SnapshotWriter,
 * takes the same path with the default AnimationTime.
 */
#include "notification/card_renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>

#include "base/format.h"
#include "log/plain.h"

namespace korvalune::notification {

namespace {

constexpr const char* kSans = "DejaVu Sans, WenQuanYi Micro Hei";
constexpr const char* kMono = "DejaVu Sans Mono, WenQuanYi Micro Hei Mono";

PangoFontDescription* Describe(const Font& font) {
  PangoFontDescription* desc = pango_font_description_from_string(font.mono ? kMono : kSans);
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  // Indexed by the number of the FontWeight value, so the order here has to follow that enum.
  static constexpr PangoWeight kWeights[] = {PANGO_WEIGHT_NORMAL, PANGO_WEIGHT_MEDIUM,
                                             PANGO_WEIGHT_SEMIBOLD, PANGO_WEIGHT_BOLD};
  pango_font_description_set_weight(desc, kWeights[static_cast<int>(font.weight)]);
  return desc;
}

// With wrap_width 0 or less the text stays on one line unless it has line breaks of its own. Pango
// copies both the description and the text, so neither has to outlive this call.
void SetUp(PangoLayout* layout, std::string_view text, const Font& font, double wrap_width,
           double line_spacing) {
  PangoFontDescription* desc = Describe(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (wrap_width > 0) {
    pango_layout_set_width(layout, static_cast<int>(wrap_width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_spacing(layout, static_cast<int>(line_spacing * PANGO_SCALE));
}

// Text is laid out with unhinted metrics and unrounded glyph positions, so the width measured
// for a frame is the width drawn, at any scale.
void Configure(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
}

// A layout drawn on cr (its scale included).
PangoLayout* NewLayout(cairo_t* cr) {
  PangoContext* context = pango_cairo_create_context(cr);
  Configure(context);
  PangoLayout* layout = pango_layout_new(context);
  g_object_unref(context);
  return layout;
}

// The logical rectangle spans the full line height whatever letters the text has, so labels with
// and without descenders are centred alike. Pango units are divided back into points.
TextSize Extent(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE,
          static_cast<double>(logical.height) / PANGO_SCALE};
}

void SetColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// The radius is held to half the shorter side, so the arcs cannot overlap: 24 x 24 with radius 30
// gives radius 12, a circle. A radius of 0 gives a plain rectangle.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// Builds the outline in the node's own coordinates, pulled in by inset on each side. With inset
// 0.5 a border 1 wide, which Cairo centres on the path, runs from 0 to 1 and stays inside the
// frame.
void ShapePath(cairo_t* cr, const Node& n) {
  const double x = n.inset, y = n.inset, w = n.frame.w - 2 * n.inset, h = n.frame.h - 2 * n.inset;
  cairo_new_path(cr);
  if (n.kind == NodeKind::kOval) {
    // The unit circle is stretched only while the path is built; with the matrix restored, a later
    // stroke has the same width all round.
    cairo_save(cr);
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_restore(cr);
  } else {
    RoundedRect(cr, x, y, w, h, n.corner_radius);
  }
}

// The gradient runs along (cos a, sin a) in the view's flipped coordinates, from the edge of
// the shape's extent on one side to the other.
cairo_pattern_t* LinearGradient(const Node& n) {
  // The caller destroys the pattern, and n.gradient has to be set. half is half the frame's extent
  // along the direction: at 90 degrees in a frame 16 high it is 8, so the line runs from y = 0 to
  // y = 16, top to bottom.
  const Gradient& g = *n.gradient;
  const double a = g.angle_degrees * std::numbers::pi / 180;
  const double dx = std::cos(a), dy = std::sin(a);
  const double cx = n.frame.w / 2, cy = n.frame.h / 2;
  const double half = (std::abs(n.frame.w * dx) + std::abs(n.frame.h * dy)) / 2;
  cairo_pattern_t* p =
      cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  for (const GradientStop& s : g.stops) {
    cairo_pattern_add_color_stop_rgba(p, s.location, s.color.r, s.color.g, s.color.b, s.color.a);
  }
  return p;
}

// Labels and button titles are centred vertically in their frames.
void DrawText(cairo_t* cr, const Node& n) {
  PangoLayout* layout = NewLayout(cr);
  SetUp(layout, n.text, n.font, 0, 0);
  pango_layout_set_width(layout, static_cast<int>(n.frame.w * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_alignment(layout,
                             n.align == TextAlign::kCenter ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  const TextSize size = Extent(layout);
  SetColor(cr, n.text_color);
  cairo_move_to(cr, 0, (n.frame.h - size.height) / 2);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void DrawBody(cairo_t* cr, const Node& n) {
  // This clip is not undone here: it also holds for the fade children that Draw paints next, and
  // ends with Draw's cairo_restore.
  cairo_rectangle(cr, 0, 0, n.frame.w, n.frame.h);
  cairo_clip(cr);
  for (const Paragraph& p : n.paragraphs) {
    const double y = p.y - n.scroll_y;
    // Relies on paragraphs being in order of y: once one starts below the view, the rest do too.
    if (y >= n.frame.h) break;
    PangoLayout* layout = NewLayout(cr);
    std::string_view text = p.text;
    if (text.ends_with('\n')) text.remove_suffix(1);
    SetUp(layout, text.empty() ? " " : text, p.font, n.frame.w, p.line_spacing);
    SetColor(cr, p.color);
    cairo_move_to(cr, 0, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
}

void DrawImage(cairo_t* cr, const Node& n) {
  // The file is read again at each draw, so one that disappears after the scene was built leaves
  // its frame empty. Cairo reports a failed load through the status of a surface that must still
  // be destroyed.
  cairo_surface_t* img = cairo_image_surface_create_from_png(n.image_path.c_str());
  if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
    const double iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
    // Fits the whole picture in without distortion: 68 x 34 in a 34 x 34 frame gives s = 0.5,
    // drawn 34 x 17 and moved down by 8.5.
    const double s = std::min(n.frame.w / iw, n.frame.h / ih);
    cairo_save(cr);
    cairo_translate(cr, (n.frame.w - iw * s) / 2, (n.frame.h - ih * s) / 2);
    cairo_scale(cr, s, s);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_surface_destroy(img);
}

// How an animated view is drawn: a pulse part-way through its cycle (the second ring is 0.8 s
// behind the first), a level bar at its final height.
void ApplyPulse(cairo_t* cr, const Node& n, double* opacity, AnimationTime time) {
  for (const Animation& a : n.animations) {
    if (a.group.empty() || a.duration <= 0) continue;
    if (time.shown >= 0 && time.shown < a.begin) continue;  // not begun: the view as it is
    // In a still picture the rings of BuiltInPicture (1.6 s long, begun at 0 and 0.8) get at = 2.4
    // and 1.6, so progress 0.5 and 0: scale 1.55 at opacity 0.35, and scale 1 at opacity 0.7.
    const double at = time.shown >= 0 ? time.shown - a.begin : 0.8 + a.duration - a.begin;
    const double progress = std::fmod(at, a.duration) / a.duration;
    for (const Animation& m : a.group) {
      const double v = m.from + (m.to - m.from) * progress;
      if (m.property == "opacity") *opacity = v;
      if (m.property == "transform.scale") {
        cairo_translate(cr, n.frame.w / 2, n.frame.h / 2);
        cairo_scale(cr, v, v);
        cairo_translate(cr, -n.frame.w / 2, -n.frame.h / 2);
      }
    }
  }
}

// CoreAnimation's ease-out curve (0, 0, 0.58, 1), solved for x by bisection.
double EaseOut(double p) {
  auto bezier = [](double a, double b, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  };
  // x grows steadily with t, so halving the interval 30 times pins t down; y at that t is the
  // result. For p = 0.5 it is about 0.68.
  double lo = 0, hi = 1;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2;
    (bezier(0, 0.58, mid) < p ? lo : hi) = mid;
  }
  return bezier(0, 1, (lo + hi) / 2);
}

void Draw(cairo_t* cr, const Node& n, AnimationTime time);

// A level bar part-way to its new height: the same centre, the height between the two.
bool DrawMovingBar(cairo_t* cr, const Node& n, AnimationTime time) {
  if (time.changed < 0) return false;
  for (const Animation& a : n.animations) {
    if (a.property != "bounds.size.height" || a.duration <= 0 || time.changed >= a.duration)
      continue;
    Node now = n;
    // Without animations the copy goes straight through Draw; with them Draw would come back here
    // without end.
    now.animations.clear();
    const double h = a.from + (a.to - a.from) * EaseOut(time.changed / a.duration);
    // Going from 10 to 30 and now at 20, the frame moves down by 5, half of the missing height,
    // and so keeps its centre.
    now.frame.y += (n.frame.h - h) / 2;
    now.frame.h = h;
    Draw(cr, now, time);
    return true;
  }
  return false;
}

// Each way out after cairo_save has to restore, and the group pushed for opacity below 1 has to be
// popped in the same call, so opacity must not change in between.
void Draw(cairo_t* cr, const Node& n, AnimationTime time) {
  if (n.hidden) return;
  if (DrawMovingBar(cr, n, time)) return;
  cairo_save(cr);
  cairo_translate(cr, n.frame.x, n.frame.y);
  double opacity = n.opacity;
  ApplyPulse(cr, n, &opacity, time);
  if (opacity <= 0) {
    cairo_restore(cr);
    return;
  }
  // The node and its children are painted into a group and blended once; fading them one by one
  // would let the lower ones show through the upper.
  if (opacity < 1) cairo_push_group(cr);

  switch (n.kind) {
    case NodeKind::kPolygon:
    case NodeKind::kPath:
      // Points are in the node's own coordinates. A polygon needs fill and a path needs border;
      // Polygon and BuiltInPicture set them.
      cairo_new_path(cr);
      for (std::size_t i = 0; i < n.points.size(); ++i) {
        (i == 0 ? cairo_move_to : cairo_line_to)(cr, n.points[i].x, n.points[i].y);
      }
      if (n.kind == NodeKind::kPolygon) {
        cairo_close_path(cr);
        SetColor(cr, *n.fill);
        cairo_fill(cr);
      } else {
        cairo_set_line_width(cr, n.line_width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        SetColor(cr, *n.border);
        cairo_stroke(cr);
      }
      break;
    case NodeKind::kLabel:
      DrawText(cr, n);
      break;
    case NodeKind::kText:
      DrawBody(cr, n);
      break;
    case NodeKind::kImage:
      DrawImage(cr, n);
      break;
    case NodeKind::kView:
    case NodeKind::kOval:
    case NodeKind::kButton:
      if (n.fill || n.gradient) {
        ShapePath(cr, n);
        if (n.gradient) {
          cairo_pattern_t* p = LinearGradient(n);
          cairo_set_source(cr, p);
          cairo_fill(cr);
          cairo_pattern_destroy(p);
        } else {
          SetColor(cr, *n.fill);
          cairo_fill(cr);
        }
      }
      if (n.kind == NodeKind::kButton) DrawText(cr, n);
      break;
  }

  if (!n.children.empty()) {
    cairo_save(cr);
    // The clip ends with the inner restore, before the border, whose outer half it would cut off.
    if (n.clip) {
      ShapePath(cr, n);
      cairo_clip(cr);
    }
    for (const Node& child : n.children) Draw(cr, child, time);
    cairo_restore(cr);
  }
  // The border goes over the children, as a layer's border does.
  if (n.border && n.border_width > 0 && n.kind != NodeKind::kPath) {
    ShapePath(cr, n);
    cairo_set_line_width(cr, n.border_width);
    SetColor(cr, *n.border);
    cairo_stroke(cr);
  }
  if (opacity < 1) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity);
  }
  cairo_restore(cr);
}

}  // namespace

struct PangoTextMetrics::Impl {
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* context = [this] {
    PangoContext* c = pango_font_map_create_context(map);
    Configure(c);
    return c;
  }();
  ~Impl() {
    g_object_unref(context);
    g_object_unref(map);
  }
};

PangoTextMetrics::PangoTextMetrics() : impl_(std::make_unique<Impl>()) {}
PangoTextMetrics::~PangoTextMetrics() = default;

TextSize PangoTextMetrics::Measure(std::string_view text, const Font& font, double wrap_width,
                                   double line_spacing) const {
  base::MutexLock lock(mu_);
  PangoLayout* layout = pango_layout_new(impl_->context);
  SetUp(layout, text, font, wrap_width, line_spacing);
  const TextSize size = Extent(layout);
  g_object_unref(layout);
  return size;
}

double DrawnTextWidth(std::string_view text, const Font& font, double scale) {
  // The 1 x 1 surface is never painted; it only brings the scale into the layout. Extents come
  // back in unscaled units.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  PangoLayout* layout = NewLayout(cr);
  SetUp(layout, text, font, 0, 0);
  const double width = Extent(layout).width;
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return width;
}

bool PngLoads(const std::string& path) {
  cairo_surface_t* img = cairo_image_surface_create_from_png(path.c_str());
  const bool ok = cairo_surface_status(img) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(img);
  return ok;
}

void DrawCardScene(cairo_t* cr, const CardScene& scene, double scale, AnimationTime time) {
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  // The fade-in: the whole card from transparent to opaque.
  const Animation& fade = scene.fade_in;
  // With the 0.2 s that Place sets, a card shown for 0.1 s is drawn at EaseOut(0.5), about 0.68
  // opaque. The default shown of -1 gives no fade.
  const bool fading =
      time.fade && time.shown >= 0 && fade.duration > 0 && time.shown < fade.duration;
  if (fading) cairo_push_group(cr);
  Draw(cr, scene.content, time);
  if (fading) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, EaseOut(time.shown / fade.duration));
  }
  cairo_restore(cr);
}

bool SceneAnimating(const CardScene& scene, AnimationTime time) {
  if (time.fade && time.shown >= 0 && time.shown < scene.fade_in.duration) return true;
  std::function<bool(const Node&)> moves = [&](const Node& n) {
    // Draw skips a hidden node with all its children, so nothing in there counts as moving.
    if (n.hidden) return false;
    for (const Animation& a : n.animations) {
      if (!a.group.empty() && a.forever) return true;
      if (a.property == "bounds.size.height" && time.changed >= 0 && time.changed < a.duration)
        return true;
    }
    for (const Node& child : n.children) {
      if (moves(child)) return true;
    }
    return false;
  };
  return moves(scene.content);
}

base::Error RenderCardPng(const CardScene& scene, const std::string& path, double scale) {
  const int w = static_cast<int>(std::ceil(scene.width * scale));
  const int h = static_cast<int>(std::ceil(scene.height * scale));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  DrawCardScene(cr, scene, scale);
  cairo_destroy(cr);
  // A surface that could not be created has an error status of its own, which the write returns,
  // so this one check covers both.
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return base::Errorf("write %s: %s", path, cairo_status_to_string(status));
  }
  return {};
}

std::function<void(const CardScene&, std::string_view)> SnapshotWriter(std::filesystem::path dir) {
  // Shared because std::function needs a copyable callable and an atomic is not; copies of the
  // callback also go on with the same numbering.
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [dir = std::move(dir), counter](const CardScene& scene, std::string_view event) {
    static constexpr const char* kKinds[] = {"unknown", "status", "panel", "reply", "toast"};
    const char* kind =
        scene.expanded ? "expanded" : kKinds[scene.kind >= 1 && scene.kind <= 4 ? scene.kind : 0];
    const std::string stem = (dir / base::Sprintf("%04d-%s-%s", ++*counter, kind, event)).string();
    std::error_code ec;
    // The error is not looked at: without the directory the PNG cannot be written, and that
    // failure is logged below. The JSON is written only after the picture.
    std::filesystem::create_directories(dir, ec);
    if (base::Error err = RenderCardPng(scene, stem + ".png")) {
      log::Printf("card snapshot: %v", err);
      return;
    }
    std::ofstream(stem + ".json") << base::EncodeJSON(SceneToJson(scene), 1) << "\n";
  };
}

}  // namespace korvalune::notification
