/*
 * Checks how a CardLook becomes a CardScene, a tree of nodes with frames, texts, fonts and
 * colours. Fake text metrics keep the measured sizes independent of the fonts installed. The looks
 * in kScenes are compared as JSON with stored golden files, and further tests pick some of them by
 * index to check single rules, such as how a tall body is cut or where buttons sit. The last tests
 * cover the small helpers that parse accents and action lines and compute the level bars.
 */
#include "notification/card_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_text_metrics.h"

namespace korvalune::notification {
namespace {

// Env passes out a pointer to this object, so it must outlive the scene builds; at namespace scope
// it does.
const test::FakeTextMetrics kMetrics;

// A picture counts as loadable when its path ends in ".png", so the cases can name files that need
// not exist.
CardEnvironment Env() {
  CardEnvironment env;
  env.metrics = &kMetrics;
  env.image_loads = [](const std::string& path) { return path.ends_with(".png"); };
  return env;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Unlike an action in CardOption, a CardButton has its id first and its label second.
const std::vector<CardButton> kTwo = {{"copy", "复制内容"}, {"continue", "继续对话"}};
// 60 copies of an eight-character phrase, 480 characters, which is more than a panel can show at
// its full height of 300.
const std::string kLong = Repeat("一段很长的回答，", 60);

// The name also serves as the golden's file name, so it has to be unique and valid in a path.
struct SceneCase {
  const char* name;
  CardLook look;
  double width;
  double height;
};

// Other tests refer to these rows by position, for example 7 for the capped panel, 9 for the reply
// and 14 for the wide toast, so add new rows at the end. In a look, kind 1 is a status card, 2 a
// panel or, with the expanded flag, the large card, 3 a reply and 4 a toast.
const SceneCase kScenes[] = {
    {"status_listening", {1, "listening", "正在录音中...", "正在录音，松开按键发送"}, 360, 130},
    {"status_with_buttons_ignored",
     {1, "error", "出错了", "请重试", "", "#F07B73", {{"a", "b"}}},
     360,
     130},
    {"status_level_badge",
     {1, "listening", "正在录音中...", "", "", "#7D94F8", {}, 0, false, true},
     360,
     130},
    {"status_switch", {1, "switch", "智能体已切换", "智能体已切换到 Codex"}, 360, 130},
    {"status_thinking_image",
     {1, "image:/cache/thinking.png", "正在思考中...", "请稍候"},
     360,
     130},
    {"panel_short_one_button",
     {2,
      "default",
      "蓝牙权限",
      "",
      "蓝牙权限未开启，请到系统设置中打开后再试。",
      "#7D94F8",
      {{"settings", "打开设置"}}},
     360,
     212},
    {"panel_short_no_buttons", {2, "default", "提示", "", "短文本", "#7D94F8"}, 360, 184},
    {"panel_long_capped",
     {2, "error", "错误", "Codex", kLong, "#F07B73", {{"retry", "重试"}, {"cancel", "取消"}}},
     360,
     300},
    {"panel_picture_body",
     {2, "image:/cache/thinking.png", "思考", "", "text", "#7D94F8"},
     360,
     300},
    {"reply",
     {3,
      "default",
      "AI 回复",
      "Codex",
      "## 标题\n- 一点\n**粗** `码`",
      "#7D94F8",
      {{"expand", "展开 ↗"}, {"copy", "复制"}}},
     360,
     300},
    {"reply_long_title",
     {3, "default", Repeat("很长的标题", 6), "Codex", "x", "#7D94F8", {{"copy", "复制"}}},
     360,
     300},
    {"expanded_short",
     {2, "default", "AI 回复", "Codex", "短", "#7D94F8", kTwo, 0, true},
     520,
     366},
    {"expanded_long",
     {2, "default", "AI 回复", "", Repeat(kLong, 3), "#7D94F8", kTwo, 0, true},
     520,
     480},
    {"toast_short", {4, "default", "", "", "ok", "#7D94F8", {}, 3}, 280, 44},
    {"toast_wide",
     {4, "default", "", "", Repeat("完整文字已复制到剪贴板", 5), "#F07B73", {}, 3},
     480,
     44},
};

// The build has to define the directory macro, as something a path can be made from.
std::filesystem::path GoldenPath(std::string_view name) {
  return std::filesystem::path(KORVALUNE_NOTIFICATION_GOLDEN_DIR) / (std::string(name) + ".json");
}

TEST(CardSceneTest, EveryCardKindMatchesItsGolden) {
  // Only the presence of the variable counts, so setting it to an empty value or to 0 also
  // rewrites the goldens.
  const bool update = std::getenv("KORVALUNE_UPDATE_GOLDENS") != nullptr;
  for (const SceneCase& c : kScenes) {
    SCOPED_TRACE(c.name);
    CardScene scene = BuildCardScene(c.look, Env());
    // These sizes are checked in update mode too. As EXPECTs they report a wrong size but do not
    // stop the file from being written.
    EXPECT_EQ(scene.width, c.width);
    EXPECT_EQ(scene.height, c.height);
    // The indent of 1 and the final newline are part of the compared text, so changing either one
    // makes the stored goldens differ.
    const std::string got = base::EncodeJSON(SceneToJson(scene), 1) + "\n";
    if (update) {
      std::filesystem::create_directories(GoldenPath(c.name).parent_path());
      // The stream is a temporary, so it is flushed and closed at the end of this statement.
      std::ofstream(GoldenPath(c.name)) << got;
      continue;
    }
    std::ifstream in(GoldenPath(c.name));
    // ASSERT leaves the test at once: after one missing golden the rows behind it are not
    // compared.
    ASSERT_TRUE(in) << "missing golden " << GoldenPath(c.name)
                    << " (KORVALUNE_UPDATE_GOLDENS=1 writes it)";
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

TEST(CardSceneTest, FramesOfTheFixedLayouts) {
  // The scene is kept in a local because Find returns pointers into it.
  CardScene reply = BuildCardScene(kScenes[9].look, Env());
  const Node* body = reply.content.Find("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->frame.w, 308);
  EXPECT_EQ(body->frame.h, 180);
  EXPECT_EQ(reply.content.Find("body_box")->frame.y, 50);

  // The panel header: subtitle after the title label's frame width (N - 142).
  CardScene panel = BuildCardScene(kScenes[7].look, Env());
  // 324 - 142 = 182. This title has only two characters, so the numbers also show that the frame
  // is not fitted to the text.
  EXPECT_EQ(panel.content.Find("title")->frame.w, 182);
  EXPECT_EQ(panel.content.Find("separator")->frame.x, 202);
  EXPECT_EQ(panel.content.Find("subtitle")->frame.x, 220);

  // A reply title that does not fit leaves the subtitle its width, down to 36 for the title.
  CardScene crowded = BuildCardScene(kScenes[10].look, Env());
  const Node* title = crowded.content.Find("title");
  const Node* subtitle = crowded.content.Find("subtitle");
  // Title and subtitle share a row of 300, so whatever width the subtitle keeps is taken from the
  // title.
  EXPECT_EQ(title->frame.w + subtitle->frame.w, 300);

  // The wide toast's label is cut at the group width less the dot: 414.
  CardScene toast = BuildCardScene(kScenes[14].look, Env());
  EXPECT_EQ(toast.content.Find("text")->frame.w, 414);
}

// The body box of a card cut to its maximum height keeps the card's bottom margin, and the body
// inside it keeps the box's insets and the button row; its text scrolls, with a fade where the
// view cuts it.
TEST(CardSceneTest, CappedCardsCutTheirBodyBox) {
  struct Case {
    const char* name;
    CardLook look;
    // The distance the box must keep from the card's lower edge: 18 for a panel, 24 for the
    // expanded card.
    double margin;
    bool cut;
  } cases[] = {
      {"panel with buttons", kScenes[7].look, 18, true},
      {"panel without buttons", {2, "default", "t", "", kLong, "#7D94F8"}, 18, true},
      {"expanded", kScenes[12].look, 24, true},
      {"panel short", kScenes[5].look, 18, false},
      {"expanded short", kScenes[11].look, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CardScene scene = BuildCardScene(c.look, Env());
    const Node* box = scene.content.Find("body_box");
    const Node* body = box->Find("body");
    ASSERT_NE(body, nullptr);
    // The upper bound holds for short cards as well, so the box may end higher but never lower.
    EXPECT_LE(box->frame.y + box->frame.h, scene.height - c.margin);
    const double inset = c.look.expanded ? 20 : 16;
    // The lowest point that the body or a button reaches, plus the inset, in the box's own
    // coordinates. It must not pass the height of the box, or the content would stick out of it.
    double bottom = body->frame.y + body->frame.h + inset;
    for (const Node& n : box->children) {
      if (n.role != "button") continue;
      bottom = std::max(bottom, n.frame.y + n.frame.h + inset);
      // Buttons start below the visible part of the body, so scrolled text does not run under
      // them.
      EXPECT_GE(n.frame.y, body->frame.y + body->frame.h);
    }
    EXPECT_LE(bottom, box->frame.h);
    // The fade is tied to the cut in both directions: a capped body must have one and a short body
    // must not.
    EXPECT_EQ(body->Find("fade_bottom") != nullptr, c.cut);
    // content_height is the height of the whole text and frame.h that of the visible part; the
    // text needs scrolling only when the first is larger.
    EXPECT_EQ(body->content_height > body->frame.h, c.cut);
  }
}

// Paragraphs sit at least as far apart as wrapped lines: the line gap, then the paragraph's own
// spacing after it.
TEST(CardSceneTest, ParagraphsAreSpacedAtLeastLikeLines) {
  const CardScene scene =
      BuildCardScene({2, "default", "t", "", "第一段\n第二段\n\n## 标题\n末段"}, Env());
  const Node* body = scene.content.Find("body");
  // The blank line counts as a paragraph of its own, which makes five instead of four. The assert
  // also guards the indexing below.
  ASSERT_EQ(body->paragraphs.size(), 5u);
  for (std::size_t i = 1; i < body->paragraphs.size(); ++i) {
    const Paragraph& prev = body->paragraphs[i - 1];
    // Rounded up to a whole number: a font of size 12 would give ceil(14.4) = 15.
    const double line = std::ceil(1.2 * prev.font.size);  // the fake metric's line
    EXPECT_EQ(body->paragraphs[i].y - prev.y, line + prev.line_spacing + prev.spacing_after)
        << "paragraph " << i;
    // Together with the equation above, this means that spacing_after may be zero but not
    // negative.
    EXPECT_GE(body->paragraphs[i].y - prev.y - line, prev.line_spacing);
  }
}

// However long the labels, every button stays inside the card: the row first shrinks its
// labels (down to 11), then cuts them with "…".
TEST(CardSceneTest, ButtonRowsKeepTheCardsWidth) {
  const std::string long_label = Repeat("很长的按钮文字", 6);
  struct Case {
    const char* name;
    CardLook look;
    bool cut;
    double font;
  } cases[] = {
      {"panel, long labels",
       {2, "default", "t", "", "b", "", {{"a", long_label}, {"b", "取消"}}},
       true,
       8},
      {"expanded, a little too long",
       {2,
        "default",
        "t",
        "",
        "b",
        "",
        {{"a", Repeat("继续", 10)}, {"b", Repeat("复制", 5)}},
        0,
        true},
       false,
       11.5},
      {"expanded, long labels",
       {2, "default", "t", "", "b", "", {{"a", long_label}, {"b", long_label}}, 0, true},
       true,
       11},
      {"reply, long labels",
       {3, "default", "t", "", "b", "", {{"a", long_label}, {"c", "复制"}}},
       true,
       11},
      {"reply, many buttons",
       {3,
        "default",
        "t",
        "",
        "b",
        "",
        {{"a", "一"}, {"b", "二"}, {"c", "三"}, {"d", "四"}, {"e", "五"}, {"f", "六"}}},
       false,
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CardScene scene = BuildCardScene(c.look, Env());
    const Node* box = scene.content.Find("body_box");
    // A reply has its buttons directly in the content, the other kinds used here have them in the
    // body box. Frames are relative to the parent, so the x of the box is added before comparing
    // with the card's width.
    const bool in_box = c.look.kind != 3;
    const double origin = in_box ? box->frame.x : 0;
    const auto& nodes = in_box ? box->children : scene.content.children;
    int buttons = 0;
    bool cut = false;
    for (const Node& n : nodes) {
      if (n.role != "button") continue;
      ++buttons;
      EXPECT_GE(origin + n.frame.x, 0) << n.action_id;
      EXPECT_LE(origin + n.frame.x + n.frame.w, scene.width) << n.action_id;
      // One size is expected for the whole row, so a short label shrinks along with its long
      // neighbour.
      EXPECT_EQ(n.font.size, c.font);
      // One shortened label is enough to set this; a short one such as "取消" may stay whole beside
      // it.
      cut = cut || n.text.ends_with("…");
    }
    // No button may be dropped to make the row fit.
    EXPECT_EQ(buttons, static_cast<int>(c.look.buttons.size()));
    EXPECT_EQ(cut, c.cut);
  }
}

TEST(CardSceneTest, TitlesShowLineBreaksAsSpaces) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    const CardScene scene =
        BuildCardScene({kind, "default", "第一行\n第二行\r\n三", "副\r标题", "b"}, Env());
    // "\r\n" turns into a single space, not two.
    EXPECT_EQ(scene.content.Find("title")->text, "第一行 第二行 三");
    // A reply puts "·" before its subtitle.
    EXPECT_EQ(scene.content.Find("subtitle")->text, kind == 3 ? "·副 标题" : "副 标题");
  }
}

TEST(CardSceneTest, CloseButtonBySize) {
  struct Case {
    CardLook look;
    Rect frame;
    double glyph;
    Color color;
  };
  // The gap to the right edge depends on the card: expanded 520 - (473 + 26) = 21, panel 360 -
  // (326 + 16) = 18, status and reply 360 - (338 + 14) = 8.
  const Case cases[] = {
      {{2, "default", "t", "", "b", "", {}, 0, true}, {473, 18, 26, 26}, 16, colors::kCloseLilac},
      {{2, "default", "t", "", "b"}, {326, 15, 16, 16}, 16, colors::kCloseLilac},
      {{1, "default", "t", "", ""}, {338, 5, 14, 14}, 12, colors::kInk},
      {{3, "default", "t", "", "b"}, {338, 5, 14, 14}, 12, colors::kInk},
  };
  for (const Case& c : cases) {
    const CardScene scene = BuildCardScene(c.look, Env());
    const Node* close = scene.content.Find("close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->frame.x, c.frame.x);
    EXPECT_EQ(close->frame.y, c.frame.y);
    EXPECT_EQ(close->frame.w, c.frame.w);
    EXPECT_EQ(close->font.size, c.glyph);
    EXPECT_EQ(close->text_color.r, c.color.r);
  }
  // A toast has no close button; it goes away by its duration.
  EXPECT_EQ(BuildCardScene(kScenes[13].look, Env()).content.Find("close"), nullptr);
}

TEST(CardSceneTest, PlacementAndFadeStart) {
  struct Case {
    CardLook look;
    Rect start;
    Rect final_frame;
  };
  // The expanded card and the toast are centred on the same x: 460 + 260 and 580 + 140 both give
  // 720. The status card sits at the side and ends at 1062 + 360 = 1422. The start y is smaller
  // than the final one by 18, 12 and 28, and may be negative.
  const Case cases[] = {
      {{2, "default", "t", "", "b", "", kTwo, 0, true}, {460, 249, 520, 366}, {460, 267, 520, 366}},
      {{4, "default", "", "", "ok", "", {}, 3}, {580, 52, 280, 44}, {580, 64, 280, 44}},
      {{1, "default", "t", "", ""}, {1062, -6, 360, 130}, {1062, 22, 360, 130}},
  };
  for (const Case& c : cases) {
    CardScene s = BuildCardScene(c.look, Env());
    EXPECT_EQ(s.final_frame.x, c.final_frame.x);
    EXPECT_EQ(s.final_frame.y, c.final_frame.y);
    EXPECT_EQ(s.start_frame.y, c.start.y);
    EXPECT_EQ(s.fade_in.duration, 0.2);
  }
}

TEST(CardSceneTest, ButtonsFirstPrimaryOthersSecondary) {
  CardScene s = BuildCardScene({2, "default", "t", "", "b", "#f07b73", kTwo}, Env());
  // These pointers lead into s, so s must stay alive and unchanged while they are used.
  std::vector<const Node*> buttons;
  for (const Node& n : s.content.Find("body_box")->children) {
    if (n.role == "button") buttons.push_back(&n);
  }
  ASSERT_EQ(buttons.size(), 2u);
  // 0xF0 is 240, and 240 / 255 = 0.941.
  EXPECT_NEAR(buttons[0]->fill->r, 0.941, 0.001);  // accent #F07B73
  EXPECT_EQ(buttons[0]->text_color.r, 1);
  EXPECT_EQ(buttons[1]->fill->r, 1);
  EXPECT_EQ(buttons[1]->border->g, colors::kSecondaryBorder.g);
  EXPECT_EQ(buttons[0]->font.size, 8);  // panel buttons are titled at 8
  // Right-aligned inside the box: the last button ends at N - right inset.
  EXPECT_EQ(buttons[1]->frame.x + buttons[1]->frame.w, 324 - 18);
  EXPECT_EQ(buttons[0]->frame.x + buttons[0]->frame.w + 8, buttons[1]->frame.x);
}

TEST(AccentTest, ParsesSixHexDigitsElseDefault) {
  struct Case {
    const char* in;
    Color want;
  };
  // Leading "#" signs are optional and may repeat; after them exactly six hex digits are needed.
  // So the three-digit "#fff" is not widened but gives the default. For the valid rows, 0x7b is
  // 123 / 255 = 0.482 and 0x73 is 115 / 255 = 0.451.
  const Case cases[] = {
      {"#f07b73", {0.941, 0.482, 0.451}},  {"F07B73", {0.941, 0.482, 0.451}},
      {"##f07b73", {0.941, 0.482, 0.451}}, {"blue", colors::kDefaultAccent},
      {"#fff", colors::kDefaultAccent},    {"#GGGGGG", colors::kDefaultAccent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Color got = ParseAccent(c.in);
    EXPECT_NEAR(got.r, c.want.r, 0.001);
    EXPECT_NEAR(got.g, c.want.g, 0.001);
    EXPECT_NEAR(got.b, c.want.b, 0.001);
  }
}

TEST(ParseActionsTest, DropsMalformedLines) {
  // A line is split at its first tab, so a later tab stays in the label. Lines with no tab, no id
  // or no label are skipped, which leaves "a" and "c".
  std::vector<CardButton> got = ParseActions("a\tA\nno tab\n\tempty id\nb\t\nc\tC\td\n\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].label, "C\td");
}

TEST(LevelBarTest, Heights) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(LevelBarHeight(0.0, 12.3, true, i), 4);  // reduced motion, silence: flat
    // Near silence the bars still move a little, within 2.5 above the flat height of 4.
    const double idle = LevelBarHeight(0.01, 12.3, false, i);
    EXPECT_GE(idle, 4);
    EXPECT_LE(idle, 6.5);
    EXPECT_LE(LevelBarHeight(1.0, 0.0, false, i), 30);
  }
  // The middle bar at full level and sin = 1 would be 30 + ... : clamped to 30.
  EXPECT_EQ(LevelBarHeight(5.0, 0.0, false, 2), 30);
  // 4 + 26 * 0.5 * 1 * (0.8 + 0.2 * sin(0)) at t = 0 for the middle bar... sin(1.7*2) != 0;
  // at t = 0 the first bar has sin(0) = 0: 4 + 26 * 0.5 * 0.55 * 0.8.
  EXPECT_NEAR(LevelBarHeight(0.5, 0.0, false, 0), 4 + 26 * 0.5 * 0.55 * 0.8, 1e-9);
}

}  // namespace
}  // namespace korvalune::notification
