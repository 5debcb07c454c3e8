// Renders every card kind in both languages to PNG (and its scene to JSON) under the build
// folder for a person to look at, and probes a few pixels away from any glyph.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "notification/card_renderer.h"
#include "notification/card_rules.h"
#include "notification/popup_assets.h"

namespace korvalune::notification {
namespace {

struct GalleryCard {
  const char* name;
  CardOption opt;
  bool expanded = false;
};

std::vector<GalleryCard> Cards(bool zh) {
  const std::string long_reply =
      zh ? "## 结果\n已完成以下步骤：\n- 读取配置文件\n- 更新 **三个** 模块\n1. 运行 `make test`\n"
           "---\n```\n  int main() { return 0; }\n```\n详情见 [文档](https://example.com/docs)。"
         : "## Result\nDone these steps:\n- read the config file\n- updated **three** modules\n"
           "1. ran `make test`\n---\n```\n  int main() { return 0; }\n```\nSee "
           "[the docs](https://example.com/docs).";
  std::vector<GalleryCard> out = {
      {"status_recording",
       {.title = zh ? "录音中" : "Recording", .card_type = kCardListening, .level_meter = true}},
      {"status_thinking",
       {.title = zh ? "思考中..." : "Thinking...",
        .body = zh ? "Codex 正在思考" : "Codex is thinking"}},
      {"status_connected",
       {.title = zh ? "设备已连接" : "Mouse connected", .card_type = kCardSuccess}},
      {"status_disconnected",
       {.title = zh ? "设备已断开" : "Mouse disconnected", .card_type = kCardError}},
      {"status_switched",
       {.title = zh ? "智能体已切换" : "Agent switched",
        .body = zh ? "Codex 已上线" : "Codex is online",
        .card_type = kCardSuccess}},
      {"status_error",
       {.title = zh ? "识别失败" : "Recognition failed",
        .body = zh ? "网络不可用" : "The network is unavailable",
        .card_type = kCardError}},
      {"panel_question",
       {.title = zh ? "发送这段文字？" : "Send this text?",
        .body = zh ? "帮我把明天上午十点的会议改到下午三点，并通知所有参会人。"
                   : "Move tomorrow's 10 am meeting to 3 pm and tell everyone invited.",
        .actions = {{zh ? "发送" : "Send", "send"}, {zh ? "取消" : "Cancel", "cancel"}}}},
      {"panel_error",
       {.title = zh ? "蓝牙权限" : "Bluetooth permission",
        .body = zh ? "蓝牙权限未开启，请到系统设置中打开后再试。"
                   : "Bluetooth access is off. Turn it on in System Settings and try again.",
        .card_type = kCardError,
        .actions = {{zh ? "打开设置" : "Open Settings", "settings"}}}},
      {"reply",
       {.title = zh ? "AI 回复" : "AI reply",
        .body = long_reply,
        .card_type = kCardReply,
        .actions = {{zh ? "展开 ↗" : "Expand ↗", "expand"}, {zh ? "复制" : "Copy", "copy"}},
        .agent_name = "codex"}},
      {"panel_long_text",
       {.title = zh ? "发送这段文字？\n（较长）" : "Send this text?\n(long)",
        .body =
            [&] {
              std::string body;
              while (body.size() < 2000) {
                body += zh ? "这是一段很长的口述文字，用来看正文超出卡片时的样子。"
                           : "This is a long dictated text, to see a body taller than its card. ";
              }
              return body;
            }(),
        .actions = {{zh ? "发送" : "Send", "send"}, {zh ? "取消" : "Cancel", "cancel"}}}},
      {"panel_long_buttons",
       {.title = zh ? "选择操作" : "Choose an action",
        .body = zh ? "按钮文字很长时，按钮仍留在卡片里。"
                   : "Buttons with long labels stay inside the card.",
        .actions = {{zh ? "把这段文字发送给当前选中的智能体并等待回复"
                        : "Send this text to the selected agent and wait for its reply",
                     "send"},
                    {zh ? "取消" : "Cancel", "cancel"}}}},
      {"toast",
       {.title = "",
        .body = zh ? "完整文字已复制到剪贴板" : "The whole text is on the clipboard",
        .duration_sec = 3,
        .layout = "toast"}},
      {"toast_error",
       {.body = zh ? "发送失败" : "Sending failed",
        .card_type = kCardError,
        .duration_sec = 3,
        .layout = "toast"}},
  };
  GalleryCard expanded{"expanded",
                       {.title = zh ? "AI 回复" : "AI reply",
                        .body = long_reply + "\n" + long_reply,
                        .actions = {{zh ? "复制内容" : "Copy all", "copy"},
                                    {zh ? "继续对话" : "Continue", "continue"}},
                        .agent_name = "codex"},
                       true};
  out.push_back(expanded);
  return out;
}

CardScene SceneFor(const CardOption& opt, bool expanded, const TextMetrics& metrics) {
  base::Result<NativeCard> card = BuildNativeCard(opt, expanded, PopupAssetPath);
  EXPECT_TRUE(card);
  CardLook look{card->kind,
                card->visual,
                card->title,
                card->subtitle,
                card->body,
                card->accent,
                ParseActions(card->actions),
                card->duration_sec,
                card->expanded,
                card->level_meter};
  CardEnvironment env{&metrics, {0, 0, 1440, 900}, PngLoads};
  return BuildCardScene(look, env);
}

struct Pixel {
  int r, g, b, a;
};

Pixel At(const std::string& png, double x, double y) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const auto* p = reinterpret_cast<const std::uint32_t*>(data + static_cast<int>(y * 2) * stride) +
                  static_cast<int>(x * 2);
  const std::uint32_t v = *p;  // premultiplied ARGB
  Pixel px{static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
           static_cast<int>(v & 255), static_cast<int>(v >> 24)};
  cairo_surface_destroy(s);
  return px;
}

void ExpectColor(const Pixel& p, const Color& c) {
  EXPECT_EQ(p.a, 255);
  EXPECT_NEAR(p.r, c.r * 255, 2);
  EXPECT_NEAR(p.g, c.g * 255, 2);
  EXPECT_NEAR(p.b, c.b * 255, 2);
}

class CardGalleryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pop-up pictures go to a cache of this run.
    home_ = std::filesystem::temp_directory_path() / ("card-gallery-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(home_); }
  static inline std::filesystem::path home_;
  PangoTextMetrics metrics_;
};

TEST_F(CardGalleryTest, WritesEveryCardKindInBothLanguages) {
  const std::filesystem::path dir = KORVALUNE_CARD_GALLERY_DIR;
  std::filesystem::create_directories(dir);
  for (bool zh : {true, false}) {
    for (const GalleryCard& c : Cards(zh)) {
      SCOPED_TRACE(c.name);
      const std::string stem = (dir / (std::string(zh ? "zh-" : "en-") + c.name)).string();
      CardScene scene = SceneFor(c.opt, c.expanded, metrics_);
      ASSERT_FALSE(RenderCardPng(scene, stem + ".png"));
      std::ofstream(stem + ".json") << base::EncodeJSON(SceneToJson(scene), 1) << "\n";
      EXPECT_TRUE(PngLoads(stem + ".png"));
    }
  }
}

TEST_F(CardGalleryTest, PixelProbesAwayFromGlyphs) {
  const std::filesystem::path png = home_ / "probe.png";
  // A status error card: the background, and the red disc left of its "!".
  CardScene status = SceneFor({.title = "x", .card_type = kCardError}, false, metrics_);
  ASSERT_FALSE(RenderCardPng(status, png));
  ExpectColor(At(png, 30, 120), {0.898, 0.918, 0.965});
  ExpectColor(At(png, 163 + 17 - 7, 24 + 17), colors::kAlertRed);
  EXPECT_EQ(At(png, 0.2, 0.2).a, 0) << "outside the rounded corner is transparent";

  // A panel card: its fill below the box; the first button in the accent.
  CardScene panel =
      SceneFor({.title = "t", .body = "b", .card_type = kCardError, .actions = {{"Go", "go"}}},
               false, metrics_);
  ASSERT_FALSE(RenderCardPng(panel, png));
  ExpectColor(At(png, 8, 150), {0.933, 0.945, 0.984});
  const Node* button = panel.content.Find("body_box")->Find("button");
  const Rect box = panel.content.Find("body_box")->frame;
  ExpectColor(At(png, box.x + button->frame.x + 3, box.y + button->frame.y + 14),
              colors::kAlertRed);

  // A toast: white, with its dot in the accent.
  CardScene toast = SceneFor({.body = "ok", .duration_sec = 3, .layout = "toast"}, false, metrics_);
  ASSERT_FALSE(RenderCardPng(toast, png));
  const Rect dot = toast.content.Find("dot")->frame;
  ExpectColor(At(png, dot.x + 4, dot.y + 4), ParseAccent("#7D94F8"));
  ExpectColor(At(png, 4, 22), colors::kWhite);
}

TEST_F(CardGalleryTest, PangoMeasuresThePanelCardOfTheLook) {
  // The one-line question fits the minimum body: the panel is 360 x 212.
  CardScene panel = SceneFor({.title = "蓝牙权限",
                              .body = "蓝牙权限未开启，请到系统设置中打开后再试。",
                              .actions = {{"打开设置", "settings"}}},
                             false, metrics_);
  EXPECT_EQ(panel.width, 360);
  EXPECT_EQ(panel.height, 212);
  CardScene toast = SceneFor(
      {.body = "完整文字已复制到剪贴板", .duration_sec = 3, .layout = "toast"}, false, metrics_);
  EXPECT_EQ(toast.width, 280);
}

// A title's frame is the width it is drawn with, at the gallery's scale too: no ellipsis with
// room to spare, and the subtitle starts after the title's last glyph.
TEST_F(CardGalleryTest, ReplyTitlesFitTheWidthTheyAreDrawnWith) {
  for (const char* title : {"AI reply", "AI 回复", "Agent answer", "智能体回复"}) {
    SCOPED_TRACE(title);
    CardScene reply =
        SceneFor({.title = title, .body = "x", .agent_name = "codex"}, false, metrics_);
    const Node* t = reply.content.Find("title");
    const Node* sub = reply.content.Find("subtitle");
    ASSERT_NE(sub, nullptr);
    for (double scale : {1.0, 2.0}) {
      const double drawn = DrawnTextWidth(title, t->font, scale);
      EXPECT_GE(t->frame.w, drawn) << "scale " << scale;
      EXPECT_GE(sub->frame.x, t->frame.x + drawn) << "scale " << scale;
    }
  }
}

TEST_F(CardGalleryTest, SnapshotsFollowACardsLife) {
  const std::filesystem::path dir = home_ / "snapshots";
  auto write = SnapshotWriter(dir);
  CardScene toast = SceneFor({.body = "ok", .duration_sec = 3, .layout = "toast"}, false, metrics_);
  write(toast, "build");
  write(toast, "close");
  EXPECT_TRUE(PngLoads((dir / "0001-toast-build.png").string()));
  EXPECT_TRUE(std::filesystem::exists(dir / "0002-toast-close.json"));
}

}  // namespace
}  // namespace korvalune::notification
