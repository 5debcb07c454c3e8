/*
 * Checks the rules that turn a CardOption into what a card shows: the layout it gets, the explicit
 * layouts that are refused, the picture and texts of a status card, and the finished native card.
 * Most tests walk a table of cases and name the running row with SCOPED_TRACE, so a failure tells
 * which input broke. No card host or running loop is needed here, because the functions work on
 * values and the popup picture lookup is passed in as a function.
 */
#include "notification/card_rules.h"

#include <gtest/gtest.h>

namespace korvalune::notification {
namespace {

// n counts copies, not bytes: 96 copies of a three-byte character make 288 bytes. An n of zero or
// less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CardLayoutTest, ChoosesTheLayoutByTheRules) {
  struct Case {
    const char* name;
    CardOption opt;
    std::string want;
  };
  // The rows at 96 and 97 pin the length limit and show that it counts characters, since 96 of
  // them already take 288 bytes. A line break matters only inside the trimmed text. A hidden
  // action (third value true) gets no button, yet still moves the card to the panel layout.
  const Case cases[] = {
      {"agent makes a reply", {.title = "t", .agent_name = "codex"}, "reply"},
      {"reply type", {.title = "t", .card_type = kCardReply}, "reply"},
      {"96 wide characters are short", {.body = Repeat("字", 96)}, "status_fixed"},
      {"97 wide characters are long", {.body = Repeat("字", 97)}, "panel_auto"},
      {"inner LF is long", {.body = "a\nb"}, "panel_auto"},
      {"trailing LF is trimmed", {.body = "short\n"}, "status_fixed"},
      {"a hidden action counts", {.actions = {{"x", "y", true}}}, "panel_auto"},
      {"explicit layout trimmed", {.agent_name = "", .layout = " reply "}, "reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CardLayout(c.opt), c.want);
  }
}

TEST(CardLayoutTest, ExplicitLayoutErrors) {
  struct Case {
    CardOption opt;
    std::string want;  // "" for none
  };
  // The layout name is trimmed but its case must match, so " reply " passes and "Reply" does not.
  // A toast is refused for an action even when that action is hidden, and for an agent name that
  // is not blank; the message quotes the name untrimmed.
  const Case cases[] = {
      {{.layout = " reply "}, ""},
      {{.layout = "Reply"}, "未知显式布局 \"Reply\""},
      {{.duration_sec = 3, .actions = {{"a", "b", true}}, .layout = "toast"},
       "toast 布局不得携带按钮 actions=1"},
      {{.duration_sec = 3, .agent_name = " codex", .layout = "toast"},
       "toast 布局不得携带 AgentName=\" codex\""},
      {{.duration_sec = 3, .agent_name = "   ", .layout = "toast"}, ""},
      {{.duration_sec = 0, .layout = "toast"}, "toast 布局必须自动消失 durationSec=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt.layout);
    base::Error err = ExplicitLayoutError(c.opt);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(StatusVisualTest, PicksTheFirstRuleThatApplies) {
  // The table stores pointers to these two functions, so they are named variables that live as
  // long as it does. This one plays a lookup that fails, which leaves the bare picture name as the
  // result.
  PopupPathFn fails = [](std::string_view) -> base::Result<std::string> {
    return std::unexpected(base::Error("no cache"));
  };
  PopupPathFn works = [](std::string_view name) -> base::Result<std::string> {
    return "/cache/" + std::string(name);
  };
  struct Case {
    CardOption opt;
    const PopupPathFn* popup;
    std::string want;
  };
  // The order of precedence is a visual path that is not blank, then a known title, then the card
  // type. So the switch title wins over kCardError. Only title matches go through the lookup:
  // "error" and "listening" found by type stay bare names even with the working one.
  const Case cases[] = {
      {{.title = "思考中", .visual_path = " /x.png "}, &works, "image:/x.png"},
      {{.title = "思考中", .visual_path = "  "}, &works, "image:/cache/thinking.png"},
      {{.title = "正在思考"}, &fails, "thinking"},
      {{.title = " 设备已连接 "}, &works, "image:/cache/connected.png"},
      {{.title = "设备已断开"}, &fails, "disconnected"},
      {{.title = "智能体已切换", .card_type = kCardError}, &works, "switch"},
      {{.title = "x", .card_type = kCardError}, &works, "error"},
      {{.title = "x", .card_type = kCardListening}, &works, "listening"},
      {{.title = "x", .card_type = kCardSuccess}, &works, "switch"},
      {{.title = "x", .card_type = 7}, &works, "default"},
      // The English titles of the global edition get no status pictures.
      {{.title = "Mouse connected"}, &works, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt.title);
    EXPECT_EQ(StatusVisual(c.opt, *c.popup), c.want);
  }
}

TEST(StatusDisplayTest, StatusTable) {
  struct Case {
    const char* title;
    const char* body;
    const char* want_title;
    const char* want_subtitle;
  };
  // Body text can steer the title or the subtitle. "Codex 正在思考" puts the name into the title,
  // while another body such as "处理中…" becomes the title itself. A listening body loses its inner
  // spaces. For a switch, the name is taken from before "已上线"; with no name there, the body is
  // shown as it is. Unknown titles and bodies are only trimmed.
  const Case cases[] = {
      {"录音中", " ", "正在录音中...", "正在录音，松开按键发送"},
      {"录音中", "按 住 说话", "正在录音中...", "按住说话"},
      {"思考中...", "Codex 正在思考", "Codex正在思考中...", "我正在执行你的任务，请稍候..."},
      {"思考中", "", "正在思考中...", "我正在执行你的任务，请稍候..."},
      {"思考中", "处理中…", "处理中…", "我正在执行你的任务，请稍候..."},
      {"设备已断开", "whatever", "设备已断开", "AI鼠标已断开，正在尝试重新连接..."},
      {"设备已连接", "", "设备已连接", "AI鼠标已连接"},
      {"语音输入中", "", "正在流式输入...", "识别文字会实时写入，松开按键结束"},
      {"智能体已切换", "Codex 已上线", "智能体已切换", "智能体已切换到 Codex"},
      {"智能体已切换", "已切换到 Codex", "智能体已切换", "智能体已切换到 Codex"},
      {"智能体已切换", "智能体已切换到 X", "智能体已切换", "智能体已切换到 X"},
      {"智能体已切换", "已上线", "智能体已切换", "已上线"},
      {"智能体已切换", "", "智能体已切换", "智能体已切换"},
      {" Other ", " body ", "Other", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + "/" + c.body);
    CardDisplay d = StatusDisplayText(c.title, c.body);
    EXPECT_EQ(d.title, c.want_title);
    EXPECT_EQ(d.subtitle, c.want_subtitle);
  }
}

TEST(NativeCardTest, ReplyShowsLinkTextButCopiesTheLinks) {
  CardOption opt{.title = " 回复 ",
                 .body = "see [docs](https://example.com/a) and [x](ftp://h/y)",
                 .card_type = kCardReply};
  // The arguments after the option are the expanded flag and the popup lookup; these cards are
  // built with no lookup at all.
  base::Result<NativeCard> card = BuildNativeCard(opt, false, nullptr);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->kind, 3);
  EXPECT_EQ(card->title, "回复");
  // The option names no agent, so the subtitle falls back to "AI".
  EXPECT_EQ(card->subtitle, "AI");
  EXPECT_EQ(card->body, "see docs and [x](ftp://h/y)");
  EXPECT_EQ(card->full_body, opt.body);
  EXPECT_EQ(card->accent, "#7D94F8");
}

TEST(NativeCardTest, ExpandedShowsTheBodyAndCopiesIt) {
  CardOption opt{.title = "t",
                 .body = "whole",
                 .full_body = "ignored",
                 .card_type = kCardError,
                 .agent_name = "codex"};
  base::Result<NativeCard> card = BuildNativeCard(opt, true, nullptr);
  ASSERT_TRUE(card);
  // An agent name alone would give the reply layout, kind 3; asking for the expanded card takes
  // precedence and gives kind 2.
  EXPECT_EQ(card->kind, 2);
  EXPECT_TRUE(card->expanded);
  EXPECT_EQ(card->full_body, "whole");
  EXPECT_EQ(card->accent, "#F07B73");
  EXPECT_FALSE(card->subtitle.empty());
}

TEST(NativeCardTest, LevelMeterOnlyOnAListeningStatusCard) {
  struct Case {
    CardOption opt;
    bool expanded;
    bool want;
  };
  // The first row meets each condition and the others break one at a time: expanded, wrong card
  // type, an action that turns the card into a panel, and no level_meter flag.
  const Case cases[] = {
      {{.title = "录音中", .card_type = kCardListening, .level_meter = true}, false, true},
      {{.title = "录音中", .card_type = kCardListening, .level_meter = true}, true, false},
      {{.title = "录音中", .card_type = kCardNeutral, .level_meter = true}, false, false},
      {{.title = "x", .card_type = kCardListening, .actions = {{"a", "b"}}, .level_meter = true},
       false,
       false},
      {{.title = "录音中", .card_type = kCardListening}, false, false},
  };
  for (const Case& c : cases) {
    base::Result<NativeCard> card = BuildNativeCard(c.opt, c.expanded, nullptr);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->level_meter, c.want);
  }
}

// Each entry becomes id, tab, label, line feed, so tabs and line breaks inside a value are turned
// into spaces; otherwise they would split the entry when it is read back. Note the order: an
// action lists its label first, the blob its id first.
TEST(ActionBlobTest, SanitisesAndSkips) {
  EXPECT_EQ(ActionBlob({}), "");
  EXPECT_EQ(ActionBlob({{"Send\tnow", "send"},
                        {"hidden", "h", true},
                        {"no id", ""},
                        {"", "no-label"},
                        {"Line\nbreak", "a\rb"}}),
            "send\tSend now\na b\tLine break\n");
}

TEST(CutBytesTest, NeverSplitsACharacter) {
  const std::string ascii149 = Repeat("a", 149);
  EXPECT_EQ(CutBytes(Repeat("a", 150), 150), Repeat("a", 150));
  EXPECT_EQ(CutBytes(Repeat("a", 151), 150), Repeat("a", 150) + "...");
  // A three-byte character over bytes 149..151 falls back to byte 149.
  EXPECT_EQ(CutBytes(ascii149 + "字b", 150), ascii149 + "...");
  // 147 bytes and a three-byte character make exactly 150, so the character stays whole and only
  // the "b" is cut. The dots come on top of the limit.
  EXPECT_EQ(CutBytes(Repeat("a", 147) + "字b", 150), Repeat("a", 147) + "字...");
}

}  // namespace
}  // namespace korvalune::notification
