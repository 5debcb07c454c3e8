// A card request as the runtime and the shell make it, and the values the card host takes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvalune::notification {

// Kinds of notice; only these values are told apart.
inline constexpr std::int64_t kCardNeutral = 0;
inline constexpr std::int64_t kCardListening = 1;
inline constexpr std::int64_t kCardReply = 2;
inline constexpr std::int64_t kCardSuccess = 3;
inline constexpr std::int64_t kCardError = 4;

// Action ids with a meaning of their own.
inline constexpr std::string_view kActionCopy = "copy";
inline constexpr std::string_view kActionExpand = "expand";
inline constexpr std::string_view kActionContinue = "continue";
inline constexpr std::string_view kActionClose = "__close";

// Results the host gives instead of an action id.
inline constexpr std::string_view kResultUnavailable = "__korvalune_unavailable__";
inline constexpr std::string_view kResultInvalidLayout = "__korvalune_invalid_layout__";

struct CardAction {
  std::string label;
  std::string id;
  bool hidden = false;
};

struct CardOption {
  std::string title;
  std::string body;
  std::string full_body;  // the whole text behind "expand", and what "copy" copies when set
  std::int64_t card_type = kCardNeutral;
  std::int64_t duration_sec = 0;  // 0 or less: no time-out
  std::vector<CardAction> actions;
  std::string agent_name;
  std::string visual_path;
  std::string owner;
  std::string complete_owner;
  bool replace_active_live = false;
  bool update_active_window = false;
  bool no_activate = false;
  std::string layout;  // "", "status_fixed", "panel_auto", "reply" or "toast"
  bool level_meter = false;
};

// Layout kinds of the card host.
enum class LayoutKind : int { kStatus = 1, kPanel = 2, kReply = 3, kToast = 4 };

// One card as the host takes it: the eleven values of a showing, plus the owner it belongs
// to (streamed updates for another owner do not touch it).
struct NativeCard {
  int kind = 0;  // a LayoutKind value; anything else is refused by the host
  std::string visual;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string full_body;  // what "copy" copies
  std::string accent;
  std::string actions;  // "id\tlabel\n" per shown button
  std::int32_t duration_sec = 0;
  bool expanded = false;
  bool level_meter = false;
  std::string owner;
  std::uint64_t stream_ticket = 0;  // from CardHost::ExpectCard; 0 for none
};

// The common card: a title, a body, a kind and how long it stays (0 or less: until closed).
inline CardOption SimpleCard(std::string title, std::string body, std::int64_t card_type,
                             std::int64_t duration_sec) {
  CardOption opt;
  opt.title = std::move(title);
  opt.body = std::move(body);
  opt.card_type = card_type;
  opt.duration_sec = duration_sec;
  return opt;
}

// A short notice without a title that closes by itself after 3 s and leaves the focus where
// it is (the copy fallbacks' toasts).
inline CardOption ToastCardOption(std::string body) {
  CardOption opt;
  opt.body = std::move(body);
  opt.card_type = kCardError;
  opt.duration_sec = 3;
  opt.layout = "toast";
  opt.no_activate = true;
  return opt;
}

}  // namespace korvalune::notification
