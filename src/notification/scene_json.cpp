// The stable JSON form of a card scene: fixed key order, numbers rounded to a thousandth,
// members left out where they hold their default.
#include <cmath>

#include "notification/card_scene.h"

namespace korvalune::notification {

namespace {

using base::Json;

// Rounds to a thousandth and stores whole results as integers: 2.0004 becomes 2, 0.12345 becomes
// 0.123, and -0.0004 becomes plain 0 rather than -0.0. The 1e15 bound keeps the cast within the
// range of int64; infinities fail it and NaN fails the equality, so both stay doubles.
Json Num(double v) {
  const double r = std::round(v * 1000) / 1000;
  if (r == std::floor(r) && std::abs(r) < 1e15) return static_cast<std::int64_t>(r);
  return r;
}

Json RectJson(const Rect& r) { return Json::array({Num(r.x), Num(r.y), Num(r.w), Num(r.h)}); }

// Three components, plus alpha when it is not 1: kSystemText gives [0, 0, 0, 0.85]. Alpha is
// compared before rounding, so 0.9999 still adds a fourth component, written as 1.
Json ColorJson(const Color& c) {
  Json j = Json::array({Num(c.r), Num(c.g), Num(c.b)});
  if (c.a != 1) j.push_back(Num(c.a));
  return j;
}

const char* KindName(NodeKind k) {
  switch (k) {
    case NodeKind::kView:
      return "view";
    case NodeKind::kLabel:
      return "label";
    case NodeKind::kOval:
      return "oval";
    case NodeKind::kPolygon:
      return "polygon";
    case NodeKind::kPath:
      return "path";
    case NodeKind::kText:
      return "text";
    case NodeKind::kImage:
      return "image";
    case NodeKind::kButton:
      return "button";
  }
  // Reached only by a value that matches no enumerator. With no default case above, compilers that
  // check switches can report a kind added without a name.
  return "?";
}

Json FontJson(const Font& f) {
  static constexpr const char* kWeights[] = {"regular", "medium", "semibold", "bold"};
  Json j = Json::object();
  j["size"] = Num(f.size);
  // The weight's numeric value is the index, so the table must follow the order of the enum, and a
  // new weight needs its entry here.
  j["weight"] = kWeights[static_cast<int>(f.weight)];
  if (f.mono) j["mono"] = true;
  return j;
}

// Handles a single animation and a group alike. A group omits its own from and to, and its members
// are written by recursion, each with its own values.
Json AnimationJson(const Animation& a) {
  Json j = Json::object();
  if (!a.key.empty()) j["key"] = a.key;
  j["property"] = a.property;
  if (a.group.empty()) {
    j["from"] = Num(a.from);
    j["to"] = Num(a.to);
  }
  if (a.duration != 0) j["duration"] = Num(a.duration);
  if (a.begin != 0) j["begin"] = Num(a.begin);
  // Timing depends on duration, not on its own value: with a duration of 0 neither is written.
  if (a.duration != 0) j["timing"] = a.timing;
  if (a.forever) j["forever"] = true;
  if (!a.group.empty()) {
    Json g = Json::array();
    for (const Animation& m : a.group) g.push_back(AnimationJson(m));
    j["group"] = std::move(g);
  }
  return j;
}

// Writes one node and, by recursion, its subtree. Defaults are tested on the exact value, before
// Num rounds, so an opacity of 0.9999 is still written, as 1.
Json NodeJson(const Node& n) {
  Json j = Json::object();
  j["kind"] = KindName(n.kind);
  if (!n.role.empty()) j["role"] = n.role;
  // Polygons and paths leave the frame out; their geometry is in the points written further down.
  if (n.kind != NodeKind::kPolygon && n.kind != NodeKind::kPath) j["frame"] = RectJson(n.frame);
  if (n.hidden) j["hidden"] = true;
  if (n.opacity != 1) j["opacity"] = Num(n.opacity);
  if (n.inset != 0) j["inset"] = Num(n.inset);
  if (n.corner_radius != 0) j["radius"] = Num(n.corner_radius);
  if (n.fill) j["fill"] = ColorJson(*n.fill);
  if (n.gradient) {
    Json stops = Json::array();
    for (const GradientStop& s : n.gradient->stops) {
      stops.push_back(Json::array({Num(s.location), ColorJson(s.color)}));
    }
    j["gradient"] = Json{{"angle", Num(n.gradient->angle_degrees)}, {"stops", std::move(stops)}};
  }
  // The width is nested under the colour, so a border width without a border colour does not
  // appear in the output.
  if (n.border) {
    j["border"] = ColorJson(*n.border);
    if (n.border_width != 0) j["border_width"] = Num(n.border_width);
  }
  if (n.clip) j["clip"] = true;
  // Labels, buttons and text nodes write their text even when it is empty; a view does so only
  // when it has some, and other kinds never do.
  const bool texty = n.kind == NodeKind::kLabel || n.kind == NodeKind::kButton ||
                     n.kind == NodeKind::kText || (n.kind == NodeKind::kView && !n.text.empty());
  if (texty) j["text"] = n.text;
  if (n.kind == NodeKind::kLabel || n.kind == NodeKind::kButton || n.kind == NodeKind::kText) {
    j["font"] = FontJson(n.font);
    j["color"] = ColorJson(n.text_color);
    if (n.align == TextAlign::kCenter) j["align"] = "center";
  }
  if (!n.points.empty()) {
    Json pts = Json::array();
    for (const Point& p : n.points) pts.push_back(Json::array({Num(p.x), Num(p.y)}));
    j["points"] = std::move(pts);
    // Line width is written only along with points; on a node without them it is dropped.
    if (n.line_width != 0) j["line_width"] = Num(n.line_width);
  }
  // For this kind the three members below are always present, even as an empty array or 0, unlike
  // the optional ones around them.
  if (n.kind == NodeKind::kText) {
    Json paras = Json::array();
    for (const Paragraph& p : n.paragraphs) {
      paras.push_back(Json{{"text", p.text},
                           {"font", FontJson(p.font)},
                           {"line_spacing", Num(p.line_spacing)},
                           {"spacing_after", Num(p.spacing_after)},
                           {"y", Num(p.y)}});
    }
    j["paragraphs"] = std::move(paras);
    j["content_height"] = Num(n.content_height);
    j["scroll_y"] = Num(n.scroll_y);
  }
  if (!n.image_path.empty()) j["image"] = n.image_path;
  if (!n.action_id.empty()) j["action"] = n.action_id;
  if (!n.animations.empty()) {
    Json anims = Json::array();
    for (const Animation& a : n.animations) anims.push_back(AnimationJson(a));
    j["animations"] = std::move(anims);
  }
  if (!n.children.empty()) {
    Json kids = Json::array();
    // Children keep their order in the scene, so reordering them changes the output.
    for (const Node& c : n.children) kids.push_back(NodeJson(c));
    j["children"] = std::move(kids);
  }
  return j;
}

}  // namespace

// The card's own members are all written, whatever they hold; leaving out defaults happens only
// inside the node, colour, font and animation helpers. A new member added here changes the output
// for every card.
base::Json SceneToJson(const CardScene& s) {
  Json j = Json::object();
  j["kind"] = s.kind;
  j["expanded"] = s.expanded;
  j["size"] = Json::array({Num(s.width), Num(s.height)});
  j["window_level"] = s.window_level;
  j["collection_behavior"] = s.collection_behavior;
  j["non_activating"] = s.non_activating;
  j["shadow"] = Json{{"color", ColorJson(s.shadow.color)},
                     {"opacity", Num(s.shadow.opacity)},
                     {"radius", Num(s.shadow.radius)},
                     {"offset", Json::array({Num(s.shadow.offset.x), Num(s.shadow.offset.y)})}};
  j["start_frame"] = RectJson(s.start_frame);
  j["final_frame"] = RectJson(s.final_frame);
  j["fade_in"] = AnimationJson(s.fade_in);
  j["content"] = NodeJson(s.content);
  return j;
}

}  // namespace korvalune::notification
