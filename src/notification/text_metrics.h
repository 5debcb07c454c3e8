// Fonts of the card and the measuring of text in them. The product measures through Pango
// with the fonts the renderer draws with; tests use a fixed metric.
#pragma once

#include <string_view>

namespace korvalune::notification {

enum class FontWeight { kRegular, kMedium, kSemibold, kBold };

struct Font {
  double size = 12;
  FontWeight weight = FontWeight::kRegular;
  bool mono = false;
};

struct TextSize {
  double width = 0;
  double height = 0;
};

class TextMetrics {
 public:
  virtual ~TextMetrics() = default;
  // The extent of text laid out in font. wrap_width > 0 breaks lines at that width;
  // otherwise only line feeds break lines. line_spacing is added between lines.
  virtual TextSize Measure(std::string_view text, const Font& font, double wrap_width,
                           double line_spacing) const = 0;
};

}  // namespace korvalune::notification
