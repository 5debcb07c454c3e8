// Draws card scenes with Cairo and Pango, and measures text with the same fonts, so measured
// and drawn sizes agree. The fonts are DejaVu Sans with WenQuanYi Micro Hei for CJK text.
//
// Threads: any. A PangoTextMetrics serialises its own calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "notification/card_scene.h"
#include "notification/text_metrics.h"

using cairo_t = struct _cairo;

namespace korvalune::notification {

class PangoTextMetrics final : public TextMetrics {
 public:
  PangoTextMetrics();
  ~PangoTextMetrics() override;
  TextSize Measure(std::string_view text, const Font& font, double wrap_width,
                   double line_spacing) const override;

 private:
  struct Impl;
  mutable base::Mutex mu_;
  // The Pango objects are not thread-safe.
  const std::unique_ptr<Impl> impl_ KORVALUNE_PT_GUARDED_BY(mu_);
};

// The width text takes when drawn at scale (points).
double DrawnTextWidth(std::string_view text, const Font& font, double scale);

// True when path names a PNG file that Cairo can load.
bool PngLoads(const std::string& path);

// A moment of a shown card's animations: seconds since the card was shown (the fade-in and the
// listening pulse run from then) and since the scene last changed (the level bars move from
// their previous heights then). Negative: as RenderCardPng draws them.
struct AnimationTime {
  double shown = -1;
  double changed = -1;
  bool fade = true;  // false: no fade-in (a target that cannot show transparency)
};

// Draws the scene on cr at scale (points to the target's units) over what the target holds, as
// RenderCardPng draws it, or at a moment of its animations.
void DrawCardScene(cairo_t* cr, const CardScene& scene, double scale, AnimationTime time = {});

// Whether the scene still moves at that moment (a pulse that runs forever, bars or a fade-in
// not yet at their end).
bool SceneAnimating(const CardScene& scene, AnimationTime time);

// Writes the scene as an RGBA PNG at scale (2: two pixels per point). Animated views are drawn
// as they look part-way into their animation; the panel's shadow is not drawn.
base::Error RenderCardPng(const CardScene& scene, const std::string& path, double scale = 2);

// A scene callback for the card host that writes every card it builds, updates and closes to
// dir as "NNNN-<kind>-<event>.png" with the scene beside it as JSON, for a person to follow
// what the cards did. Failures are logged; the card goes on.
std::function<void(const CardScene&, std::string_view event)> SnapshotWriter(
    std::filesystem::path dir);

}  // namespace korvalune::notification
