// A fixed text metric for scene tests: wide characters (CJK, fullwidth forms) take the font
// size, every other character 0.55 of it; a line is ceil(1.2 x size) high. Lines break at
// LFs and, with a wrap width, before the character that would overflow it.
#pragma once

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "notification/text_metrics.h"

namespace korvalune::test {

class FakeTextMetrics final : public notification::TextMetrics {
 public:
  static double CharWidth(char32_t r, double size) {
    const bool wide = (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
                      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
                      (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
                      (r >= 0xFFE0 && r <= 0xFFE6) || r >= 0x1F300;
    return wide ? size : 0.55 * size;
  }

  notification::TextSize Measure(std::string_view text, const notification::Font& font,
                                 double wrap_width, double line_spacing) const override {
    const double line_h = std::ceil(1.2 * font.size);
    double width = 0, line = 0;
    int lines = 1;
    for (std::size_t i = 0; i < text.size();) {
      const base::DecodedRune r = base::DecodeRune(text, i);
      i += r.size;
      if (r.rune == '\n') {
        ++lines;
        line = 0;
        continue;
      }
      const double w = CharWidth(r.rune, font.size);
      if (wrap_width > 0 && line > 0 && line + w > wrap_width) {
        ++lines;
        line = 0;
      }
      line += w;
      width = std::max(width, line);
    }
    return {width, lines * line_h + (lines - 1) * line_spacing};
  }
};

}  // namespace korvalune::test
