/*
 * Lays a card out as a tree of nodes with frames in points, each relative to its parent and with y
 * growing downwards. BuildCardScene picks the toast, status, reply or panel layout, works out the
 * size and then the parts from it, adds nodes in painting order and finally calls Place for the
 * position on the screen. Text sizes come from env.metrics, so the frames fit only if the drawing
 * uses the same fonts. SetBodyText and ScrollBody also work on the body of a card already built,
 * which Find reaches by its role. Nothing is kept between calls.
 */
#include "notification/card_scene.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <tuple>

#include "base/text.h"

namespace korvalune::notification {

namespace {

// The ring frames and the check mark's points below are drawn for this size, and the status layout
// repeats it as a plain 34, so a change has to reach them too.
constexpr double kStatusPictureSide = 34;

Node View(std::string role, Rect frame) {
  Node n;
  n.kind = NodeKind::kView;
  n.role = std::move(role);
  n.frame = frame;
  return n;
}

Node Label(std::string role, Rect frame, std::string text, Font font, Color color,
           TextAlign align = TextAlign::kLeft) {
  Node n;
  n.kind = NodeKind::kLabel;
  n.role = std::move(role);
  n.frame = frame;
  n.text = std::move(text);
  n.font = font;
  n.text_color = color;
  n.align = align;
  return n;
}

Node Oval(Rect frame, Color fill, Color stroke, double width) {
  Node n;
  n.kind = NodeKind::kOval;
  n.role = "bubble";
  n.frame = frame;
  n.fill = fill;
  n.border = stroke;
  n.border_width = width;
  return n;
}

Node Polygon(std::vector<Point> points, Color fill) {
  Node n;
  n.kind = NodeKind::kPolygon;
  n.role = "facet";
  n.points = std::move(points);
  n.fill = fill;
  return n;
}

Animation Anim(std::string key, std::string property, double from, double to, double duration) {
  Animation a;
  a.key = std::move(key);
  a.property = std::move(property);
  a.from = from;
  a.to = to;
  a.duration = duration;
  return a;
}

Font Bold(double size) { return {size, FontWeight::kBold, false}; }
Font Semibold(double size) { return {size, FontWeight::kSemibold, false}; }
Font Medium(double size) { return {size, FontWeight::kMedium, false}; }
Font Regular(double size) { return {size, FontWeight::kRegular, false}; }

// Rounded up so that a frame of this width holds the text; a fraction less and DrawText would cut
// it with dots.
double TextWidth(const TextMetrics& m, std::string_view text, const Font& font) {
  return text.empty() ? 0 : std::ceil(m.Measure(text, font, 0, 0).width);
}

// Titles are one line: their line breaks show as spaces.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Of a CR LF pair only the LF becomes a space, so it leaves one space and not two.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  return out;
}

// The label cut at the end with "…" so that it and the padding fit width.
std::string Ellipsize(const TextMetrics& m, std::string_view label, const Font& font, double width,
                      double padding) {
  if (TextWidth(m, label, font) + 2 * padding <= width) return std::string(label);
  std::vector<std::size_t> starts;  // code point boundaries
  for (std::size_t i = 0; i < label.size(); i += base::DecodeRune(label, i).size) {
    starts.push_back(i);
  }
  // Drops one more code point from the end each time: "Copy" is tried as "Cop…", "Co…", "C…" and
  // "…". If not even the last fits, it is returned anyway and is wider than asked.
  while (!starts.empty()) {
    std::string cut = std::string(label.substr(0, starts.back())) + "…";
    starts.pop_back();
    if (TextWidth(m, cut, font) + 2 * padding <= width) return cut;
  }
  return "…";
}

// A row of buttons that keeps to room: each button is as wide as its label in font plus the
// padding on both sides (at least min_width), 8 between neighbours. A row too wide first takes
// a smaller font, in half points down to 11; then its widest buttons are narrowed to one width
// that fits, their labels cut with "…".
struct ButtonRow {
  Font font;
  std::vector<double> widths;
  std::vector<std::string> labels;
};

ButtonRow FitButtons(const TextMetrics& m, const std::vector<CardButton>& buttons, Font font,
                     double min_width, double padding, double room) {
  ButtonRow row;
  // The empty case is kept apart because size() - 1 is unsigned and would wrap round.
  const double gaps = buttons.empty() ? 0 : 8.0 * static_cast<double>(buttons.size() - 1);
  auto measure = [&](const Font& f) {
    std::vector<double> widths;
    double sum = gaps;
    for (const CardButton& b : buttons) {
      widths.push_back(std::max(min_width, std::ceil(TextWidth(m, b.label, f) + 2 * padding)));
      sum += widths.back();
    }
    return std::pair(widths, sum);
  };
  auto [widths, sum] = measure(font);
  // From 12 this tries 11.5 and 11. The 8-point font of the small panel is already under 11, so
  // its row goes straight to narrowing.
  for (double size = font.size - 0.5; sum > room && size >= 11; size -= 0.5) {
    font.size = size;
    std::tie(widths, sum) = measure(font);
  }
  row.font = font;
  if (sum > room) {
    // The common width c of the widest buttons: sum(min(w, c)) + gaps = room.
    std::vector<double> sorted = widths;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    double rest = sum - gaps;
    double cap = 0;
    // Takes in one more of the widest buttons each round until the common width is no less than
    // the next one. Widths 120, 80, 50 with gaps 16 in room 216: k = 1 gives 200 - 130 = 70, less
    // than 80; k = 2 gives (200 - 50) / 2 = 75, more than 50, so the row becomes 75, 75, 50 and
    // fills 216.
    for (std::size_t k = 1; k <= sorted.size(); ++k) {
      rest -= sorted[k - 1];
      cap = std::max((room - gaps - rest) / static_cast<double>(k), 0.0);
      if (k == sorted.size() || cap >= sorted[k]) break;
    }
    // Rounded down so that fractions cannot make the row wider than room.
    cap = std::floor(cap);
    for (double& w : widths) w = std::min(w, cap);
  }
  row.widths = widths;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    row.labels.push_back(Ellipsize(m, buttons[i].label, font, widths[i], padding));
  }
  return row;
}

// A disc of side d centred in the 34-point picture, with a white bold glyph.
Node Disc(std::string role, double d, Color color, std::string glyph, double glyph_size,
          Rect glyph_frame) {
  const double at = (kStatusPictureSide - d) / 2;
  Node disc = View(std::move(role), {at, at, d, d});
  disc.kind = NodeKind::kOval;
  disc.fill = color;
  disc.children.push_back(Label("glyph", glyph_frame, std::move(glyph), Bold(glyph_size),
                                colors::kWhite, TextAlign::kCenter));
  return disc;
}

Node AiDisc() { return Disc("ai_disc", 24, colors::kBrandBlue, "AI", 10, {0, 4, 24, 16}); }

// The built-in picture for a visual keyword, 34 x 34 at origin.
Node BuiltInPicture(std::string_view keyword, Point origin) {
  Node pic = View("picture", {origin.x, origin.y, kStatusPictureSide, kStatusPictureSide});
  pic.text = std::string(keyword);
  if (keyword == "listening") {
    // Two rings half a cycle apart: each grows from 24 to 50.4 points in 1.6 s while it fades from
    // 0.7 to 0. Their own opacity is 0, so the second stays unseen until it begins at 0.8 s. Added
    // before the disc, they are painted under it.
    for (int i = 0; i < 2; ++i) {
      Node ring = View("ring", {5, 5, 24, 24});
      ring.corner_radius = 12;
      ring.border = colors::kBrandBlue;
      ring.border_width = 2;
      ring.opacity = 0;
      Animation pulse = Anim("korvalune.listeningPulse", "group", 0, 0, 1.6);
      pulse.begin = 0.8 * i;
      pulse.forever = true;
      pulse.group = {Anim("", "transform.scale", 1.0, 2.1, 0), Anim("", "opacity", 0.7, 0.0, 0)};
      ring.animations.push_back(std::move(pulse));
      pic.children.push_back(std::move(ring));
    }
    pic.children.push_back(AiDisc());
  } else if (keyword == "success" || keyword == "switch") {
    Node check;
    check.kind = NodeKind::kPath;
    check.role = "check";
    check.points = {{8.5, 17.4}, {14.2, 23.1}, {26.4, 10.9}};
    check.border = colors::kBrandBlue;
    check.line_width = 4.2;
    pic.children.push_back(std::move(check));
  } else if (keyword == "error") {
    pic.children.push_back(Disc("error_disc", 22, colors::kAlertRed, "!", 18, {0, 0.5, 22, 22}));
  } else {
    // Also reached by "thinking", "default" and an image that did not load, whose whole "image:"
    // text arrives as the keyword.
    pic.children.push_back(AiDisc());
  }
  return pic;
}

// The picture for a visual in frame: the image when "image:" names one that loads, else the
// built-in picture (34 x 34 at the frame's origin).
Node Picture(std::string_view visual, Rect frame, const CardEnvironment& env) {
  constexpr std::string_view kImage = "image:";
  if (visual.starts_with(kImage)) {
    std::string path(visual.substr(kImage.size()));
    if (env.image_loads && env.image_loads(path)) {
      Node img = View("picture", frame);
      img.kind = NodeKind::kImage;
      img.image_path = std::move(path);
      return img;
    }
  }
  return BuiltInPicture(visual, {frame.x, frame.y});
}

// An expanded card gets a 26-point button at (473, 18), a panel one of 16 points at (326, 15),
// status and reply cards one of 14 points at (338, 5). It has no fill or border, so only the sign
// itself shows.
Node CloseButton(const CardLook& look, double W, double M) {
  const bool E = look.expanded;
  const bool panel = look.kind == 2 && !E;
  const double side = E ? 26 : (panel ? 16 : 14);
  Node b;
  b.kind = NodeKind::kButton;
  b.role = "close";
  b.action_id = "__close";
  b.corner_radius = side / 2;
  if (E) {
    b.frame = {W - M - side + 3, M - 6, side, side};
  } else if (panel) {
    b.frame = {W - 18 - side, 15, side, side};
  } else {
    b.frame = {W - 8 - side, 5, side, side};
  }
  b.text = "×";
  if (panel) {
    b.font = Semibold(16);
    b.text_color = colors::kCloseLilac;
  } else {
    b.text_color = side > 16 ? colors::kCloseLilac : colors::kInk;
    b.font = Semibold(side <= 16 ? 12 : (side == 24 ? 17 : 16));
  }
  b.align = TextAlign::kCenter;
  return b;
}

Node Button(const CardButton& action, Rect frame, Font font, Color title, Color fill, Color border,
            double border_width, double radius) {
  Node b;
  b.kind = NodeKind::kButton;
  b.role = "button";
  b.action_id = action.id;
  b.frame = frame;
  b.text = action.label;
  b.font = font;
  b.text_color = title;
  b.fill = fill;
  b.border = border;
  b.border_width = border_width;
  b.corner_radius = radius;
  b.align = TextAlign::kCenter;
  return b;
}

Node Background(const CardLook& look, double W, double H) {
  Node bg = View("background", {0, 0, W, H});
  // The border is 1 wide, so this inset keeps its outer half inside the card; the clip cuts the
  // bubbles, which reach beyond the card's edges, to the rounded shape.
  bg.inset = 0.5;
  bg.corner_radius = look.expanded ? 24 : 12;
  bg.clip = true;
  if (look.expanded) {
    bg.gradient =
        Gradient{-35, {{0, {0.961, 0.973, 1}}, {0.62, {0.933, 0.949, 1}}, {1, {0.973, 0.98, 1}}}};
    struct Bubble {
      double x, y, w, a;
    };
    // x and y are shares of the card's width and height, but both sides are shares of the width,
    // which keeps the bubbles round. In a 520 x 360 card the first is 286 across at (353.6,
    // -223.2).
    for (Bubble b : {Bubble{0.68, -0.62, 0.55, 0.14}, Bubble{0.8, -0.5, 0.7, 0.1},
                     Bubble{0.9, -0.2, 0.78, 0.08}}) {
      bg.children.push_back(Oval({W * b.x, H * b.y, W * b.w, W * b.w},
                                 colors::kWhite.WithAlpha(b.a),
                                 colors::kWhite.WithAlpha(b.a + 0.05), 18));
    }
    bg.border = colors::kWhite.WithAlpha(0.86);
    bg.border_width = 1;
  } else if (look.kind == 4) {
    bg.fill = colors::kWhite;
    bg.border = Color{0.867, 0.89, 0.941};
    bg.border_width = 1;
  } else if (look.kind == 2) {
    bg.fill = Color{0.933, 0.945, 0.984};
    bg.children.push_back(Oval({270, -64, 192, 192}, colors::kWhite.WithAlpha(0.08),
                               colors::kWhite.WithAlpha(0.13), 14));
    bg.children.push_back(Oval({256, -74, 248, 248}, colors::kWhite.WithAlpha(0.03),
                               colors::kWhite.WithAlpha(0.08), 18));
    bg.border = Color{0.973, 0.98, 1};
    bg.border_width = 1;
  } else {
    bg.fill = Color{0.898, 0.918, 0.965};
  }
  return bg;
}

Node ReplyDecoration() {
  // Two clips: the inner view has the card's own 360 x 300 and radius 12, so the facets follow its
  // rounded top corners, and the outer one cuts off straight at 228.
  Node deco = View("decoration", {0, 0, 360, 228});
  deco.clip = true;
  Node clip = View("facets", {0, 0, 360, 300});
  clip.corner_radius = 12;
  clip.clip = true;
  clip.children.push_back(
      Polygon({{0, 0}, {178, 0}, {118, 34}, {0, 72}}, Color{0.851, 0.906, 0.984, 0.75}));
  clip.children.push_back(
      Polygon({{68, 0}, {250, 0}, {196, 42}, {14, 42}}, Color{0.812, 0.878, 0.965, 0.75}));
  clip.children.push_back(
      Polygon({{218, 0}, {360, 0}, {360, 68}, {296, 48}}, Color{0.827, 0.894, 0.98, 0.75}));
  clip.children.push_back(
      Polygon({{0, 62}, {82, 34}, {188, 84}, {104, 116}}, Color{0.769, 0.847, 0.945, 0.49}));
  deco.children.push_back(std::move(clip));
  return deco;
}

// Needs kind, expanded, width and height to be set. In a visible frame of 1920 x 1080 at the
// origin, a 360-point panel ends at (1542, 22), 18 from the right edge, and starts at y = -6, 28
// before its final place.
void Place(CardScene& scene, const Rect& visible) {
  const double W = scene.width, H = scene.height;
  Rect final_frame{0, 0, W, H};
  double drop = 28;
  if (scene.expanded) {
    final_frame.x = visible.x + (visible.w - W) / 2;
    final_frame.y = visible.y + (visible.h - H) / 2;
    drop = 18;
  } else if (scene.kind == 4) {
    final_frame.x = visible.x + (visible.w - W) / 2;
    final_frame.y = visible.y + 64;
    drop = 12;
  } else {
    final_frame.x = visible.x + visible.w - W - 18;
    final_frame.y = visible.y + 22;
  }
  scene.final_frame = final_frame;
  scene.start_frame = final_frame;
  scene.start_frame.y -= drop;
  scene.fade_in = Anim("", "alpha+frame", 0, 1, 0.2);
}

CardScene Toast(const CardLook& look, const CardEnvironment& env) {
  const TextMetrics& m = *env.metrics;
  const Font font = Medium(13);
  const TextSize size = look.body.empty() ? TextSize{} : m.Measure(look.body, font, 0, 0);
  const double tw = std::ceil(size.width), th = std::ceil(size.height);
  // 18 is the dot with its gap and 48 the two side margins, so 432 is what the widest toast of 480
  // has left. Text 200 wide gives 266, raised to 280, with a group of 218 starting at 31. Text 600
  // wide gets a label of 414 and is cut with dots when drawn.
  const double group = std::min(18 + tw, 432.0);
  const double W = std::clamp(18 + tw + 48, 280.0, 480.0);
  const double H = 44;
  CardScene scene;
  scene.kind = look.kind;
  scene.width = W;
  scene.height = H;
  scene.window_level = 25;
  scene.shadow = Shadow{colors::kShadow, 0.12, 14, {0, -4}};
  scene.content = View("card", {0, 0, W, H});
  scene.content.children.push_back(Background(look, W, H));
  const double gx = (W - group) / 2;
  Node dot = View("dot", {gx, 18, 8, 8});
  dot.corner_radius = 4;
  dot.fill = ParseAccent(look.accent);
  scene.content.children.push_back(std::move(dot));
  scene.content.children.push_back(Label("text", {gx + 18, (H - th) / 2, group - 18, th}, look.body,
                                         font, colors::kInk, TextAlign::kCenter));
  return scene;
}

}  // namespace

// Depth first, the node itself before its children, so the first in the tree wins when several
// share a role, as buttons do. The pointer holds only until a children list above it changes.
Node* Node::Find(std::string_view want) {
  if (role == want) return this;
  for (Node& c : children) {
    if (Node* n = c.Find(want)) return n;
  }
  return nullptr;
}

const Node* Node::Find(std::string_view want) const { return const_cast<Node*>(this)->Find(want); }

// Reads back what ActionBlob writes. Only the first tab splits a line, and a last line without a
// line feed still counts, because substr with npos takes the rest. "copy\t复制\nclose\n" gives one
// button: the second line has no tab.
std::vector<CardButton> ParseActions(std::string_view blob) {
  std::vector<CardButton> out;
  while (!blob.empty()) {
    std::size_t end = blob.find('\n');
    std::string_view line = blob.substr(0, end);
    blob = end == std::string_view::npos ? std::string_view{} : blob.substr(end + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view id = line.substr(0, tab), label = line.substr(tab + 1);
    if (id.empty() || label.empty()) continue;
    out.push_back({std::string(id), std::string(label)});
  }
  return out;
}

// Takes exactly six hex digits in either case, after dropping each '#': "#F07B73" gives 240, 123
// and 115, each divided by 255. Anything else gives the default accent, so stoul sees only text it
// can read.
Color ParseAccent(std::string_view accent) {
  std::string hex;
  for (char c : accent) {
    if (c == '#') continue;
    hex += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (hex.size() != 6 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
      })) {
    return colors::kDefaultAccent;
  }
  const unsigned long v = std::stoul(hex, nullptr, 16);
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// i must be 0 to 4. Below 0.04 the bars idle between 4 and 6.5 in a wave of 1.6 s, or rest at 4
// with reduced motion. From there on the middle bar at level 1 swings between 19.6 and 30, an
// outer one at level 0.5 between about 8.3 and 11.2; the clamp covers levels over 1.
double LevelBarHeight(double level, double media_time, bool reduce_motion, int i) {
  static constexpr double kWeights[5] = {0.55, 0.8, 1, 0.8, 0.55};
  const double p = 2 * std::numbers::pi * media_time;
  if (level < 0.04) {
    if (reduce_motion) return 4;
    return 4 + 2.5 * (0.5 * std::sin(0.9 * i + p / 1.6) + 0.5);
  }
  const double h = 4 + 26 * level * kWeights[i] * (0.8 + 0.2 * std::sin(2.3 * p + 1.7 * i));
  return std::clamp(h, 4.0, 30.0);
}

Node BuildLevelWave(const Rect& badge, double level, double media_time, bool reduce_motion,
                    const std::vector<double>& previous) {
  static constexpr Color kBars[5] = {{0.459, 0.902, 0.957},
                                     {0.451, 0.827, 1},
                                     {0.525, 0.674, 1},
                                     {0.486, 0.569, 0.969},
                                     {0.851, 0.478, 0.992}};
  Node wave = View("level_wave", badge);
  for (int i = 0; i < 5; ++i) {
    const double h = LevelBarHeight(level, media_time, reduce_motion, i);
    // Five bars 4 wide, set 7 apart, take 32. In a 34-point badge the first runs from 1 to 5 and
    // the last from 29 to 33.
    const double cx = (badge.w - 32) / 2 + 2 + 7 * i, cy = badge.h / 2;
    Node bar = View("bar", {cx - 2, cy - h / 2, 4, h});
    bar.corner_radius = 2;
    bar.fill = kBars[i];
    // The frame already has the new height; the animation only tells where it came from. Rising
    // takes 0.06 s and falling 0.25 s, so the bars jump up with the level and sink slowly. Without
    // an old height a bar starts from 4.
    if (!reduce_motion) {
      const double from = i < static_cast<int>(previous.size()) ? previous[i] : 4;
      bar.animations.push_back(
          Anim("korvalune.level", "bounds.size.height", from, h, h > from ? 0.06 : 0.25));
    }
    wave.children.push_back(std::move(bar));
  }
  return wave;
}

// body.frame must be set first, since its width decides the wrapping. content_height is at least
// h, so showing the end never gives a negative scroll_y. The fades come last because they depend
// on both values, and text is moved away only after MeasureBody has read it.
void SetBodyText(Node& body, const TextMetrics& metrics, std::string text, const Color& ink,
                 double font_size, double line_height, bool show_end) {
  const double w = body.frame.w, h = body.frame.h;
  body.paragraphs = RenderBody(text, ink, font_size, line_height);
  const double laid_out = LayOutParagraphs(metrics, body.paragraphs, w);
  body.content_height =
      std::max({MeasureBody(metrics, text, w, font_size, line_height), laid_out, h});
  body.scroll_y = show_end ? body.content_height - h : 0;
  body.text = std::move(text);
  SetBodyFades(body);
}

// Replaces the body's children, so nothing else may be kept there; it has to run after each change
// of scroll_y or content_height. With h = 168 and content 300, scroll 50 shows both fades and
// scroll 132, the end, only the top one.
void SetBodyFades(Node& body) {
  const double w = body.frame.w, h = body.frame.h;
  // Where text is cut at an edge of the view, it fades into the box's white.
  body.children.clear();
  constexpr double kFade = 16;
  auto fade = [&](std::string role, double y, double from, double to) {
    Node f = View(std::move(role), {0, y, w, std::min(kFade, h)});
    f.gradient =
        Gradient{90, {{0, colors::kWhite.WithAlpha(from)}, {1, colors::kWhite.WithAlpha(to)}}};
    body.children.push_back(std::move(f));
  };
  if (body.scroll_y > 0.5) fade("fade_top", 0, 1, 0);
  if (body.content_height - body.scroll_y > h + 0.5)
    fade("fade_bottom", h - std::min(kFade, h), 0, 1);
}

bool ScrollBody(Node& body, double dy) {
  // Content 300 in a frame of 168 ends at 132, so a step of 40 from 120 stops there. A result of
  // false tells the caller that nothing moved.
  const double end = std::max(0.0, body.content_height - body.frame.h);
  const double y = std::clamp(body.scroll_y + dy, 0.0, end);
  if (std::abs(y - body.scroll_y) < 0.01) return false;
  body.scroll_y = y;
  SetBodyFades(body);
  return true;
}

CardScene BuildCardScene(const CardLook& look, const CardEnvironment& env) {
  if (look.kind == 4 && !look.expanded) {
    CardScene scene = Toast(look, env);
    Place(scene, env.visible_frame);
    return scene;
  }
  const TextMetrics& m = *env.metrics;
  const std::string title = OneLine(look.title);
  const std::string subtitle = OneLine(look.subtitle);
  // At most one of E, R and S is true; none means the small panel. An expanded card takes the
  // large layout whatever its kind.
  const bool E = look.expanded;
  const bool R = look.kind == 3 && !E;
  const bool S = look.kind == 1 && !E;
  const bool has_buttons = !look.buttons.empty();

  double W = E ? 520 : 360;
  const double M = E ? 24 : 18;
  const double Hh = E ? 28 : 20;
  const double N = W - 2 * M;
  const double font_size = R ? 14 : 12;
  const double line_height = R ? 22 : 20;
  double button_h = E ? 34 : 28;
  const double inset_x = E ? 22 : 18;
  const double inset_y = E ? 20 : 16;
  Rect box{M, M + Hh + 18, N, 0};
  Rect text{inset_x, inset_y, N - 2 * inset_x, 0};
  const double max_body = E ? 318 : (has_buttons ? 168 : 196);
  const double min_body = E ? 180 : 48;
  // An image takes the place of the body text, with the largest body height; a reply card keeps
  // its text.
  const bool picture_body = look.visual.starts_with("image:") && !R;
  double body_h = picture_body
                      ? max_body
                      : std::clamp(MeasureBody(m, look.body, text.w, font_size, line_height),
                                   min_body, max_body);
  const double button_row = has_buttons ? (E ? 18 : 14) + button_h : 0;
  box.h = inset_y + body_h + button_row + inset_y;
  text.h = body_h;
  double H;
  if (S) {
    H = 130;
  } else {
    H = M + Hh + 18 + box.h + M;
    H = E ? std::clamp(H, 360.0, 480.0) : std::min(std::max(H, has_buttons ? 212.0 : 184.0), 300.0);
    // A card cut to its maximum height cuts its body box too, which keeps its bottom margin;
    // the body then scrolls.
    if (box.y + box.h + M > H) {
      // A panel with buttons and a long text has box.h = 16 + 168 + 42 + 16 = 242 and H = 56 + 242
      // + 18 = 316, cut to 300. The box becomes 226 and the body 152.
      box.h = H - box.y - M;
      body_h = box.h - inset_y - button_row - inset_y;
      text.h = body_h;
    }
  }
  // A reply card has fixed measures, which replace the ones worked out above; its buttons stand
  // below the box, which ends at 246, and not inside it.
  if (R) {
    W = 360;
    box = {18, 50, 324, 196};
    text = {8, 7, 308, 180};
    button_h = 24;
    H = 300;
  }

  CardScene scene;
  scene.kind = look.kind;
  scene.expanded = E;
  scene.width = W;
  scene.height = H;
  scene.window_level = E ? 3 : 25;
  scene.shadow = Shadow{colors::kShadow, E ? 0.22 : 0.18, E ? 30.0 : 22.0, {0, -8}};
  scene.content = View("card", {0, 0, W, H});
  std::vector<Node>& kids = scene.content.children;
  kids.push_back(Background(look, W, H));

  if (S) {
    Node pic = Picture(look.visual, {(W - 34) / 2, 24, 34, 34}, env);
    if (look.level_meter && look.visual == "listening") pic.role = "level_badge";
    kids.push_back(std::move(pic));
    kids.push_back(
        Label("title", {20, 67, W - 40, 20}, title, Bold(14), colors::kBlack, TextAlign::kCenter));
    if (!subtitle.empty()) {
      kids.push_back(Label("subtitle", {20, 89, W - 40, 17}, subtitle, Medium(12), colors::kInk,
                           TextAlign::kCenter));
    }
    kids.push_back(CloseButton(look, W, M));
    Place(scene, env.visible_frame);
    return scene;
  }

  if (R) {
    kids.push_back(ReplyDecoration());
    const double room = W - 18 - 42;
    const std::string sub = subtitle.empty() ? "" : "·" + subtitle;
    double tw = TextWidth(m, title, Bold(14));
    const double sw = TextWidth(m, sub, Medium(14));
    // The subtitle keeps its width and the title gives way, down to 36: with room 300, a title of
    // 260 and a subtitle of 80, the title gets 220.
    if (tw + sw > room) tw = std::max(room - sw, 36.0);
    kids.push_back(Label("title", {18, 18, tw, 20}, title, Bold(14), colors::kBlack));
    if (!sub.empty()) {
      kids.push_back(Label("subtitle", {18 + tw, 18, std::max(room - tw, 0.0), 20}, sub, Medium(14),
                           colors::kInk));
    }
  } else {
    const bool has_sub = !subtitle.empty();
    // The space to the right is for the separator, the 92-point subtitle and the close button: in
    // a small panel the title gets 182 and the subtitle ends at 312, before the button at 326.
    const double tw = has_sub ? N - 142 : N - 34;
    kids.push_back(
        Label("title", {M, M - 1, tw, Hh}, title, Bold(E ? 20 : 14), colors::kTitleBlue));
    if (has_sub) {
      kids.push_back(Label("separator", {M + tw + 2, M, 18, Hh}, " · ", Regular(E ? 16 : 14),
                           colors::kSeparatorLilac));
      kids.push_back(Label("subtitle", {M + tw + 20, M, 92, Hh}, subtitle, Regular(E ? 15 : 14),
                           colors::kSubtitleLilac));
    }
  }

  Node box_node = View("body_box", box);
  box_node.corner_radius = E ? 18 : 12;
  box_node.fill = colors::kWhite;
  box_node.border_width = E ? 1.3 : 1.0;
  box_node.border = R ? colors::kReplyBoxBorder : colors::kBoxBorder;
  if (picture_body) {
    box_node.children.push_back(Picture(look.visual, text, env));
  } else {
    Node body;
    body.kind = NodeKind::kText;
    body.role = "body";
    body.frame = text;
    const Color ink = R ? colors::kReplyInk : colors::kBodyInk;
    body.text_color = ink;
    body.font = Regular(font_size);
    SetBodyText(body, m, look.body, ink, font_size, line_height, false);
    box_node.children.push_back(std::move(body));
  }

  if (R) {
    // The row ends 32 from the card's right edge and starts no further left than the box.
    const ButtonRow row = FitButtons(m, look.buttons, Semibold(12), 56, 10, W - 32 - box.x);
    double sum = 0;
    for (double w : row.widths) sum += w;
    // Right-aligned: two buttons of 56 take 120 with their gap and start at 208.
    double x = W - 32 - (sum + 8 * (row.widths.empty() ? 0 : row.widths.size() - 1));
    kids.push_back(std::move(box_node));
    for (std::size_t i = 0; i < look.buttons.size(); ++i) {
      CardButton b{look.buttons[i].id, row.labels[i]};
      kids.push_back(Button(b, {x, 254, row.widths[i], 24}, row.font, colors::kWhite,
                            colors::kReplyButton, colors::kReplyButton, 0, 4));
      x += row.widths[i] + 8;
    }
  } else {
    const Color primary = ParseAccent(look.accent);
    // The row keeps the box's side insets.
    const ButtonRow row = FitButtons(m, look.buttons, Semibold(E ? 12 : 8), E ? 70.0 : 50.0,
                                     E ? 18 : 16, N - 2 * inset_x);
    double sum = 0;
    for (double w : row.widths) sum += w;
    double x = N - inset_x - (sum + 8 * (row.widths.empty() ? 0 : row.widths.size() - 1));
    // Counted from the bottom of the box, after any cut of its height, so the row stays inside. x
    // and y are relative to the box, as the buttons become its children here.
    const double y = box.h - inset_y - button_h;
    for (std::size_t i = 0; i < look.buttons.size(); ++i) {
      const bool first = i == 0;
      CardButton b{look.buttons[i].id, row.labels[i]};
      box_node.children.push_back(
          Button(b, {x, y, row.widths[i], button_h}, row.font,
                 first ? colors::kWhite : colors::kSecondaryText, first ? primary : colors::kWhite,
                 first ? primary : colors::kSecondaryBorder, 1, E ? 10 : 8));
      x += row.widths[i] + 8;
    }
    // Moved in only after the buttons were added, since box_node must not be used afterwards.
    kids.push_back(std::move(box_node));
  }
  kids.push_back(CloseButton(look, W, M));
  Place(scene, env.visible_frame);
  return scene;
}

}  // namespace korvalune::notification
