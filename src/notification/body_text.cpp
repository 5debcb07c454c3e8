/*
 * Turns a card body's small Markdown subset into styled paragraphs and then gives them their
 * positions. RenderBody splits the text into lines and hands each to the first test that accepts
 * it, so the order of the tests is part of the grammar. LayOutParagraphs later fills in y on those
 * same paragraphs. MeasureBody stands apart: it measures the raw text, marks included.
 */
#include "notification/body_text.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace korvalune::notification {

namespace {

// strings.Split semantics: n line feeds give n + 1 lines; a CR before a LF belongs to it.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // Empty text still yields one empty line. The views point into text, so its buffer must outlive
  // them.
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) return lines;
    text.remove_prefix(at + 1);
  }
}

bool IsRule(std::string_view trimmed) {
  // Spaces go first, so "- - -" counts as "---". The length test below also makes bare[0] valid.
  const std::string bare = base::ReplaceAll(trimmed, " ", "");
  if (base::RuneCount(bare) <= 2) return false;
  const char c = bare[0];
  if (c != '-' && c != '*' && c != '_') return false;
  return std::all_of(bare.begin(), bare.end(), [c](char x) { return x == c; });
}

// The level (1..6) and the text of a heading line, or 0.
int HeadingLevel(std::string_view t, std::string_view* rest) {
  // "## Plan" gives n = 2 and the rest "Plan"; "#tag" fails for want of a space, and seven marks
  // are one too many.
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  if (n < 1 || n > 6 || n >= t.size()) return 0;
  const base::DecodedRune r = base::DecodeRune(t, n);
  if (!base::IsSpace(r.rune)) return 0;
  *rest = base::TrimSpace(t.substr(n));
  return rest->empty() ? 0 : static_cast<int>(n);
}

bool IsBullet(std::string_view t, std::string_view* rest) {
  if (base::RuneCount(t) <= 2) return false;
  if (t[0] != '-' && t[0] != '*' && t[0] != '+') return false;
  // The space may take more than one byte, so its decoded size says where the rest begins.
  const base::DecodedRune r = base::DecodeRune(t, 1);
  if (!base::IsSpace(r.rune)) return false;
  // The rest from the third character.
  *rest = base::TrimSpace(t.substr(1 + r.size));
  return !rest->empty();
}

bool IsNumbered(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  // "12. Buy" passes with n = 2; "3.14" fails because a digit follows the dot.
  if (n == 0 || n >= t.size() || (t[n] != '.' && t[n] != ')')) return false;
  return n + 1 < t.size() && base::IsSpace(base::DecodeRune(t, n + 1).rune);
}

// Single marks stay: "**a** _b_" becomes "a _b_".
std::string StripMarks(std::string_view s) {
  std::string out = base::ReplaceAll(s, "**", "");
  out = base::ReplaceAll(out, "__", "");
  return base::ReplaceAll(out, "`", "");
}

}  // namespace

std::vector<Paragraph> RenderBody(std::string_view text, const Color& color, double font_size,
                                  double line_height) {
  std::vector<Paragraph> out;
  auto add = [&](std::string_view s, Font font, double height, double after) {
    Paragraph p;
    p.text = StripMarks(s) + "\n";
    p.font = font;
    p.color = color;
    // What the font leaves of the line height: 20 with font size 12 gives 6.
    p.line_spacing = std::max(height - font.size - 2, 0.0);
    p.spacing_after = after;
    out.push_back(std::move(p));
  };
  const Font regular{font_size, FontWeight::kRegular, false};
  bool code = false;
  for (std::string_view line : SplitLines(text)) {
    const std::string_view t = base::TrimSpace(line);
    std::string_view rest;
    // A fence yields no paragraph; without a closing one, the rest of the body stays code.
    if (t.starts_with("```")) {
      code = !code;
    } else if (t.empty()) {
      add("", regular, line_height, 2);
    } else if (code) {
      // The untrimmed line keeps the code's indentation.
      add(line, Font{font_size, FontWeight::kRegular, true}, line_height, 1);
    } else if (IsRule(t)) {
      // Tested before bullets, since "- - -" would pass as one too.
      add("────────────", regular, line_height, 4);
    } else if (int level = HeadingLevel(t, &rest); level > 0) {
      // With font size 12, level 1 gets 18 and level 6 gets 13.
      const double size = font_size + std::max(7 - level, 1);
      add(rest, Font{size, FontWeight::kBold, false}, line_height + 4, 6);
    } else if (IsBullet(t, &rest)) {
      add("• " + std::string(rest), regular, line_height, 2);
    } else {
      add(IsNumbered(t) ? t : line, regular, line_height, 2);
    }
  }
  // Happens only when every line was a fence.
  if (out.empty()) add("", regular, line_height, 0);
  return out;
}

double LayOutParagraphs(const TextMetrics& metrics, std::vector<Paragraph>& paragraphs,
                        double width) {
  double y = 0, bottom = 0;
  for (Paragraph& p : paragraphs) {
    std::string_view text = p.text;
    // The closing LF must not be measured as a further line.
    if (text.ends_with('\n')) text.remove_suffix(1);
    p.y = y;
    bottom = y + metrics.Measure(text.empty() ? " " : text, p.font, width, p.line_spacing).height;
    // y runs ahead of bottom by the gaps, so the gap after the last paragraph stays out of the
    // result.
    y = bottom + p.line_spacing + p.spacing_after;
  }
  return bottom;
}

double MeasureBody(const TextMetrics& metrics, std::string_view text, double width,
                   double font_size, double line_height) {
  if (text.empty()) return line_height;
  const double spacing = std::max(line_height - font_size - 2, 0.0);
  const TextSize size = metrics.Measure(text, Font{font_size}, width, spacing);
  // A measured height of 41.2 gives 42 + 8 = 50.
  return std::ceil(size.height) + 8;
}

}  // namespace korvalune::notification
