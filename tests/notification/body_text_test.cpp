#include "notification/body_text.h"

#include <gtest/gtest.h>

#include "support/fake_text_metrics.h"

namespace korvalune::notification {
namespace {

TEST(BodyTextTest, MarkdownSubset) {
  struct Case {
    const char* line;
    const char* text;  // without the LF
    double size;
    FontWeight weight;
    bool mono;
    double after;
  };
  const Case cases[] = {
      {"a **bold** and `code` __u__", "a bold and code u", 12, FontWeight::kRegular, false, 2},
      {"## Title", "Title", 17, FontWeight::kBold, false, 6},
      {"####### seven", "####### seven", 12, FontWeight::kRegular, false, 2},
      {"- item", "• item", 12, FontWeight::kRegular, false, 2},
      {"-x", "-x", 12, FontWeight::kRegular, false, 2},
      {"  3) step  ", "3) step", 12, FontWeight::kRegular, false, 2},
      {"***", "────────────", 12, FontWeight::kRegular, false, 4},
      {"- - -", "────────────", 12, FontWeight::kRegular, false, 4},
      {"**", "", 12, FontWeight::kRegular, false, 2},
      {"  plain  ", "  plain  ", 12, FontWeight::kRegular, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Paragraph> ps = RenderBody(c.line, colors::kBodyInk, 12, 20);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].text, std::string(c.text) + "\n");
    EXPECT_EQ(ps[0].font.size, c.size);
    EXPECT_EQ(ps[0].font.weight, c.weight);
    EXPECT_EQ(ps[0].font.mono, c.mono);
    EXPECT_EQ(ps[0].spacing_after, c.after);
  }
}

TEST(BodyTextTest, CodeBlockKeepsIndentAndHeadingSpacing) {
  std::vector<Paragraph> ps =
      RenderBody("# H\n```\n  keep  \n```\nafter", colors::kBodyInk, 12, 20);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].line_spacing, 24 - 18 - 2);  // heading: line height + 4, size 12 + 6
  EXPECT_EQ(ps[1].text, "  keep  \n");
  EXPECT_TRUE(ps[1].font.mono);
  EXPECT_EQ(ps[1].spacing_after, 1);
  EXPECT_EQ(ps[2].line_spacing, 6);
  // Only a fence: nothing produced, one empty paragraph without spacing.
  std::vector<Paragraph> fence = RenderBody("```", colors::kBodyInk, 12, 20);
  ASSERT_EQ(fence.size(), 1u);
  EXPECT_EQ(fence[0].spacing_after, 0);
}

TEST(BodyTextTest, Measure) {
  test::FakeTextMetrics m;
  EXPECT_EQ(MeasureBody(m, "", 288, 12, 20), 20);
  // One line of 15 px (ceil(1.2 * 12)) plus 8.
  EXPECT_EQ(MeasureBody(m, "short", 288, 12, 20), 23);
  // 30 wide characters at 12 in 288: 24 per line, two lines with 6 spacing.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "字";
  EXPECT_EQ(MeasureBody(m, wide, 288, 12, 20), 15 * 2 + 6 + 8);
}

}  // namespace
}  // namespace korvalune::notification
