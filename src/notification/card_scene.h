// The card as a retained scene: the panel with its window properties and placement, and a
// tree of views (frames relative to the parent view, flipped) with their colours, fonts,
// texts and animations. The builder applies every rule of the card's look; the renderer draws
// the scene; tests compare its JSON form.
//
// Pure data and pure functions; the host keeps one scene per card on the loop thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "notification/body_text.h"
#include "notification/scene_types.h"
#include "notification/text_metrics.h"

namespace korvalune::notification {

enum class NodeKind { kView, kLabel, kOval, kPolygon, kPath, kText, kImage, kButton };

enum class TextAlign { kLeft, kCenter };

struct GradientStop {
  double location = 0;
  Color color;
};

struct Gradient {
  double angle_degrees = 0;  // direction (cos, sin) in the view's flipped coordinates
  std::vector<GradientStop> stops;
};

struct Animation {
  std::string key;       // the animation's key ("" for the panel's fade-in)
  std::string property;  // "opacity", "transform.scale", "bounds.size.height", "frame"
  double from = 0;
  double to = 0;
  double duration = 0;
  double begin = 0;  // delay before it starts
  std::string timing = "ease-out";
  bool forever = false;
  std::vector<Animation> group;  // for a group: its members
};

struct Node {
  NodeKind kind = NodeKind::kView;
  std::string role;  // what the node is to the card ("title", "body", "close", ...)
  Rect frame;
  bool hidden = false;
  double opacity = 1;
  // Shape: the frame inset by inset, with corner radius; fill or gradient, and a border.
  double inset = 0;
  double corner_radius = 0;
  std::optional<Color> fill;
  std::optional<Gradient> gradient;
  std::optional<Color> border;
  double border_width = 0;
  bool clip = false;  // children are clipped to the shape
  // Labels and button titles.
  std::string text;
  Font font;
  Color text_color;
  TextAlign align = TextAlign::kLeft;
  // Polygons (filled) and paths (stroked, round caps and joins).
  std::vector<Point> points;
  double line_width = 0;
  // Text views: the rendered body, the height of the text and the scroll position.
  std::vector<Paragraph> paragraphs;
  double content_height = 0;
  double scroll_y = 0;
  // Images, scaled proportionally to fit the frame and centred.
  std::string image_path;
  // Buttons.
  std::string action_id;
  std::vector<Animation> animations;
  std::vector<Node> children;

  // The first node with this role in the tree (this node included), or null.
  Node* Find(std::string_view want);
  const Node* Find(std::string_view want) const;
};

struct Shadow {
  Color color = colors::kShadow;
  double opacity = 0;
  double radius = 0;
  Point offset;
};

struct CardScene {
  int kind = 0;
  bool expanded = false;
  double width = 0;
  double height = 0;
  int window_level = 25;
  int collection_behavior = 273;
  bool non_activating = true;
  Shadow shadow;
  Rect start_frame;  // screen coordinates, origin bottom-left, alpha 0
  Rect final_frame;  // screen coordinates, after the fade-in
  Animation fade_in;
  Node content;  // the background view: the panel's content view, frame (0, 0, width, height)
};

struct CardButton {
  std::string id;
  std::string label;
};

// One card for the builder: the values the host received, with the buttons parsed.
struct CardLook {
  int kind = 0;
  std::string visual;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string accent;
  std::vector<CardButton> buttons;
  int duration_sec = 0;
  bool expanded = false;
  bool level_meter = false;
};

// What the builder needs from the desktop.
struct CardEnvironment {
  const TextMetrics* metrics = nullptr;
  Rect visible_frame{0, 0, 1440, 900};                  // screen coordinates of the main screen
  std::function<bool(const std::string&)> image_loads;  // null: no image loads
};

// The button list text ("id\tlabel\n" lines); lines without a TAB or with an empty id or
// label give no button.
std::vector<CardButton> ParseActions(std::string_view blob);

// "#" removed, upper-cased, six hexadecimal digits: that colour; anything else the default.
Color ParseAccent(std::string_view accent);

// The height of level bar index (0..4) at level L and media time t.
double LevelBarHeight(double level, double media_time, bool reduce_motion, int index);

// Puts text into the body text view `body` (its frame set): the rendered paragraphs laid out at
// the view's width, the text's height, the scroll position (the top, or with show_end the end of
// the text) and a fade over each edge where the view cuts text.
void SetBodyText(Node& body, const TextMetrics& metrics, std::string text, const Color& ink,
                 double font_size, double line_height, bool show_end);

// The fades over the edges of a body text view where its frame cuts the text.
void SetBodyFades(Node& body);
// Moves a body text view's text by dy points (positive: towards its end), within the text's
// bounds, with the fades to match; false when it could not move.
bool ScrollBody(Node& body, double dy);

// Builds the panel of one card, not yet shown (placement and fade-in included).
CardScene BuildCardScene(const CardLook& look, const CardEnvironment& env);

// The five level bars over the badge's frame, at level L.
Node BuildLevelWave(const Rect& badge_frame, double level, double media_time, bool reduce_motion,
                    const std::vector<double>& previous_heights);

base::Json SceneToJson(const CardScene& scene);

}  // namespace korvalune::notification
