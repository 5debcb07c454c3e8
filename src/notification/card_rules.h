// The rules that turn a card request into what the card host shows: layout, picture,
// display texts, copy text, accent and buttons. Pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "notification/card_option.h"

namespace korvalune::notification {

inline constexpr std::string_view kAccentError = "#F07B73";
inline constexpr std::string_view kAccentDefault = "#7D94F8";

// More than 96 code points, or a LF, after trimming.
bool IsLongBody(std::string_view body);
// The layout name: explicit, else "reply", "panel_auto" or "status_fixed".
std::string CardLayout(const CardOption& opt);
// Empty when the explicit layout is acceptable.
base::Error ExplicitLayoutError(const CardOption& opt);
base::Error ToastContractError(const CardOption& opt);

// Returns the path of a built-in pop-up picture by name, or an error.
using PopupPathFn = std::function<base::Result<std::string>(std::string_view name)>;
std::string StatusVisual(const CardOption& opt, const PopupPathFn& popup_path);

struct CardDisplay {
  std::string title;
  std::string subtitle;
  std::string body;
};
CardDisplay StatusDisplayText(std::string_view title, std::string_view body);
std::string NormalizeAgentSwitchSubtitle(std::string_view body);
CardDisplay DisplayFor(const CardOption& opt, std::string_view layout, bool expanded);
// Markdown links to web pages replaced by their text.
std::string StripWebLinks(std::string_view body);

// The shown buttons as "id\tlabel\n" lines.
std::string ActionBlob(const std::vector<CardAction>& actions);

// Layout name to host kind; 0 for an unknown name.
int LayoutKindFor(std::string_view layout);

// Everything of one showing except the level-meter decision's record. An unknown layout
// (a guard: the rules never produce one) is an error carrying the layout.
base::Result<NativeCard> BuildNativeCard(const CardOption& opt, bool expanded,
                                         const PopupPathFn& popup_path);

// Nothing to show: title, subtitle and body blank, no button shown, and not a status card
// (whose picture alone tells something).
bool IsBlankCard(const NativeCard& card);

// The first max_bytes bytes of text, never splitting a character, and "..." when cut.
std::string CutBytes(std::string_view text, std::size_t max_bytes);

}  // namespace korvalune::notification
