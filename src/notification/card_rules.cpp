/*
 * Decides what a CardOption shows and packs it into a NativeCard. BuildNativeCard runs the chain:
 * the layout name, its host kind, the picture, the display texts and then the buttons as one
 * string. ExplicitLayoutError, IsBlankCard and CutBytes are not part of it and are left for
 * callers to apply. Several rules compare the trimmed title with fixed Chinese texts, so a caller
 * that words such a title differently gets the picture of the card type and its own texts.
 */
#include "notification/card_rules.h"

#include <re2/re2.h>

#include "agentcatalog/catalog.h"
#include "base/format.h"
#include "base/text.h"

namespace korvalune::notification {

namespace {

std::string WithoutSpaces(std::string_view s) { return base::ReplaceAll(s, " ", ""); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ReplaceFirst(std::string_view s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, at));
  out += to;
  out += s.substr(at + from.size());
  return out;
}

std::string OrDefault(std::string s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

// Tab and line feed separate fields and lines in ActionBlob's text, so inside an id or label they
// become spaces.
std::string Sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

bool IsLongBody(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  // Counts code points, not bytes: 40 Chinese characters are 120 bytes but still short, 97 letters
  // are long.
  return t.find('\n') != std::string_view::npos || base::RuneCount(t) > 96;
}

// The first rule that fits wins, so a card with an agent name is a reply even if it has buttons or
// a long body. An explicit name is passed on as it is; an unknown one ends as kind 0 in
// BuildNativeCard.
std::string CardLayout(const CardOption& opt) {
  std::string_view explicit_layout = base::TrimSpace(opt.layout);
  if (!explicit_layout.empty()) return std::string(explicit_layout);
  if (!opt.agent_name.empty() || opt.card_type == kCardReply) return "reply";
  if (!opt.actions.empty() || IsLongBody(opt.body)) return "panel_auto";
  return "status_fixed";
}

// The toast's scene has neither action buttons nor a close button, so actions could not be chosen,
// and without a time-out the card would stay with no button to close it.
base::Error ToastContractError(const CardOption& opt) {
  if (!opt.actions.empty()) {
    return base::Errorf("toast 布局不得携带按钮 actions=%d", opt.actions.size());
  }
  if (!base::TrimSpace(opt.agent_name).empty()) {
    return base::Errorf("toast 布局不得携带 AgentName=%q", opt.agent_name);
  }
  if (opt.duration_sec <= 0) {
    return base::Errorf("toast 布局必须自动消失 durationSec=%d", opt.duration_sec);
  }
  return {};
}

base::Error ExplicitLayoutError(const CardOption& opt) {
  std::string_view layout = base::TrimSpace(opt.layout);
  if (layout.empty() || layout == "reply" || layout == "panel_auto" || layout == "status_fixed") {
    return {};
  }
  if (layout == "toast") return ToastContractError(opt);
  return base::Errorf("未知显式布局 %q", layout);
}

std::string StatusVisual(const CardOption& opt, const PopupPathFn& popup_path) {
  std::string_view visual_path = base::TrimSpace(opt.visual_path);
  if (!visual_path.empty()) return "image:" + std::string(visual_path);
  // Falls back to the keyword when there is no lookup or the lookup fails. BuiltInPicture has no
  // drawing of its own for thinking, connected or disconnected and shows the AI disc for them.
  auto picture = [&](std::string_view name, std::string_view keyword) -> std::string {
    if (popup_path) {
      if (base::Result<std::string> path = popup_path(name); path) return "image:" + *path;
    }
    return std::string(keyword);
  };
  std::string_view title = base::TrimSpace(opt.title);
  if (title.find("思考") != std::string_view::npos) return picture("thinking.png", "thinking");
  if (title == "设备已连接") return picture("connected.png", "connected");
  if (title == "设备已断开") return picture("disconnected.png", "disconnected");
  if (title == "智能体已切换") return "switch";
  switch (opt.card_type) {
    case kCardError:
      return "error";
    case kCardListening:
      return "listening";
    case kCardSuccess:
      return "switch";
    default:
      return "default";
  }
}

// Brings the known wordings to one sentence: "A 已切换到 B" and "B 已上线" both give "智能体已切换到 B". Text
// that already starts that way is returned trimmed, and so is text in which no name is found.
std::string NormalizeAgentSwitchSubtitle(std::string_view body) {
  std::string_view b = base::TrimSpace(body);
  if (b.empty()) return "智能体已切换";
  if (b.starts_with("智能体已切换到")) return std::string(b);
  constexpr std::string_view kSwitchedTo = "已切换到";
  // The last match counts, so the agent switched to is taken and not one named before it.
  if (std::size_t at = b.rfind(kSwitchedTo); at != std::string_view::npos) {
    std::string_view rest = base::TrimSpace(b.substr(at + kSwitchedTo.size()));
    if (!rest.empty()) return "智能体已切换到 " + std::string(rest);
  }
  // "已上线" only counts after the first character: a name must come before it.
  const std::size_t first = base::DecodeRune(b).size;
  if (std::size_t at = b.find("已上线", first); at != std::string_view::npos) {
    std::string_view name = base::TrimSpace(b.substr(0, at));
    if (!name.empty()) return "智能体已切换到 " + std::string(name);
  }
  return std::string(b);
}

// Each result leaves body empty, because a status card draws only title and subtitle.
CardDisplay StatusDisplayText(std::string_view title_in, std::string_view body_in) {
  const std::string title(base::TrimSpace(title_in));
  const std::string_view body = base::TrimSpace(body_in);
  const std::string bare = WithoutSpaces(body);
  if (title == "录音中") return {"正在录音中...", OrDefault(bare, "正在录音，松开按键发送"), ""};
  if (title == "思考中" || title == "思考中...") {
    std::string headline = "正在思考中...";
    if (!body.empty()) {
      headline = ReplaceFirst(bare, "正在思考", "正在思考中");
      if (!EndsWith(headline, "...") && !EndsWith(headline, "…")) headline += "...";
    }
    return {headline, "我正在执行你的任务，请稍候...", ""};
  }
  if (title == "设备已断开") return {title, "AI鼠标已断开，正在尝试重新连接...", ""};
  if (title == "设备已连接") return {title, OrDefault(bare, "AI鼠标已连接"), ""};
  if (title == "流式输入中" || title == "语音输入中") {
    return {"正在流式输入...", OrDefault(bare, "识别文字会实时写入，松开按键结束"), ""};
  }
  if (title == "智能体已切换") return {title, NormalizeAgentSwitchSubtitle(body), ""};
  return {title, std::string(body), ""};
}

std::string StripWebLinks(std::string_view body) {
  // Compiled once, at the first call. Only http and https targets match; a link with another
  // target stays as it is.
  static const RE2 kLink(R"(\[([^\]\n]+)\]\((https?://[^)\s]+)\))");
  std::string out(body);
  RE2::GlobalReplace(&out, kLink, R"(\1)");
  return out;
}

CardDisplay DisplayFor(const CardOption& opt, std::string_view layout, bool expanded) {
  const std::string title(base::TrimSpace(opt.title));
  // Tested first because expanded overrides the layout; its body keeps the links that a reply card
  // drops.
  if (expanded) return {title, agentcatalog::DisplayName(opt.agent_name), opt.body};
  if (layout == "reply") {
    return {title, OrDefault(agentcatalog::DisplayName(opt.agent_name), "AI"),
            StripWebLinks(opt.body)};
  }
  if (layout == "status_fixed") return StatusDisplayText(opt.title, opt.body);
  return {title, "", opt.body};
}

std::string ActionBlob(const std::vector<CardAction>& actions) {
  std::string blob;
  for (const CardAction& a : actions) {
    if (a.hidden) continue;
    // Cleaned before blob is built, so each kept button is exactly one line with a first tab where
    // ParseActions splits it.
    std::string id = Sanitize(a.id);
    std::string label = Sanitize(a.label);
    if (id.empty() || label.empty()) continue;
    blob += id;
    blob += '\t';
    blob += label;
    blob += '\n';
  }
  return blob;
}

int LayoutKindFor(std::string_view layout) {
  if (layout == "status_fixed") return static_cast<int>(LayoutKind::kStatus);
  if (layout == "panel_auto") return static_cast<int>(LayoutKind::kPanel);
  if (layout == "reply") return static_cast<int>(LayoutKind::kReply);
  if (layout == "toast") return static_cast<int>(LayoutKind::kToast);
  return 0;
}

base::Result<NativeCard> BuildNativeCard(const CardOption& opt, bool expanded,
                                         const PopupPathFn& popup_path) {
  const std::string layout = expanded ? "panel_auto" : CardLayout(opt);
  NativeCard card;
  card.kind = LayoutKindFor(layout);
  if (card.kind == 0) return std::unexpected(base::Error(layout));
  card.visual = StatusVisual(opt, popup_path);
  CardDisplay shown = DisplayFor(opt, layout, expanded);
  card.title = std::move(shown.title);
  card.subtitle = std::move(shown.subtitle);
  card.body = std::move(shown.body);
  // Unless the card is expanded, this comes from opt and not from card.body, so copying from a
  // reply card keeps the links its shown text has lost.
  card.full_body = expanded ? card.body : (opt.full_body.empty() ? opt.body : opt.full_body);
  card.accent = std::string(opt.card_type == kCardError ? kAccentError : kAccentDefault);
  card.actions = ActionBlob(opt.actions);
  card.duration_sec = static_cast<std::int32_t>(opt.duration_sec);
  card.expanded = expanded;
  // The meter needs the built-in listening picture, as that is the one BuildCardScene marks for
  // it; with an image in its place there is none.
  card.level_meter =
      opt.level_meter && !expanded && layout == "status_fixed" && card.visual == "listening";
  card.owner = std::string(base::TrimSpace(opt.owner));
  return card;
}

bool IsBlankCard(const NativeCard& card) {
  return card.kind != LayoutKindFor("status_fixed") && base::TrimSpace(card.title).empty() &&
         base::TrimSpace(card.subtitle).empty() && base::TrimSpace(card.body).empty() &&
         card.actions.empty();
}

std::string CutBytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back: "复制" is 6 bytes, so max_bytes 4 gives a cut at 3 and "复...". The dots come on top of
  // max_bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace korvalune::notification
