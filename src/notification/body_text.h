// The card body's small Markdown subset (headings, bullets, numbered items, rules, code
// blocks, emphasis marks removed) and the body measuring rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "notification/scene_types.h"
#include "notification/text_metrics.h"

namespace korvalune::notification {

struct Paragraph {
  std::string text;  // ends in a LF
  Font font;
  Color color;
  double line_spacing = 0;
  double spacing_after = 0;
  // Where the paragraph starts in the text view, once laid out (LayOutBody).
  double y = 0;
};

// Paragraphs of text in colour, font size font_size and line height line_height.
std::vector<Paragraph> RenderBody(std::string_view text, const Color& color, double font_size,
                                  double line_height);

// Sets each paragraph's top at width: after a paragraph come its line spacing (the gap between
// its own wrapped lines) and its spacing after. Returns the bottom of the last paragraph.
double LayOutParagraphs(const TextMetrics& metrics, std::vector<Paragraph>& paragraphs,
                        double width);

// The height the body takes at width: the empty text takes line_height; any other the
// wrapped plain text in the regular font, rounded up, plus 8.
double MeasureBody(const TextMetrics& metrics, std::string_view text, double width,
                   double font_size, double line_height);

}  // namespace korvalune::notification
