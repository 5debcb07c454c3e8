/*
 * Takes card requests, checks them against the gate and hands them to the one installed host.
 * ShowOnce is the path each card takes: build it, drop it if blank, mark it as the level-meter
 * card, then stay in the host's ShowCard until that returns a result. Asynchronous and streaming
 * requests run the same path on a worker pool, so their callers do not wait. A streaming card is
 * first announced to the host on the caller's thread, and later updates reach it by its trimmed
 * owner rather than by a handle.
 */
#include "notification/cards.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/blocking_pool.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "notification/card_host.h"
#include "notification/card_rules.h"
#include "notification/popup_assets.h"

namespace korvalune::notification {

namespace {

std::atomic<CardHost*> g_host{nullptr};

std::string ExecutableName() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
}

bool ThisIsTestExecutable() {
  static const bool test = IsTestExecutableName(ExecutableName());
  return test;
}

// Starts open in a normal program and closed in a test executable; SetUIEnabled changes it later.
std::atomic<bool>& Gate() {
  static std::atomic<bool> gate{!ThisIsTestExecutable()};
  return gate;
}

// Which card accepts level-meter updates: the newest card's decision.
struct LevelCard {
  base::Mutex mu;  // a leaf lock
  std::uint64_t generation KORVALUNE_GUARDED_BY(mu) = 0;
  bool active KORVALUNE_GUARDED_BY(mu) = false;
  std::string owner KORVALUNE_GUARDED_BY(mu);
};
LevelCard& Level() {
  static LevelCard* card = new LevelCard();
  return *card;
}

// Runs for cards without a meter too: with active false it stops the level updates meant for the
// card before. The number returned is the card's key for EndLevelCard.
std::uint64_t BeginLevelCard(bool active, std::string owner) {
  LevelCard& l = Level();
  base::MutexLock lock(l.mu);
  l.active = active;
  l.owner = std::move(owner);
  return ++l.generation;
}

void EndLevelCard(std::uint64_t generation) {
  LevelCard& l = Level();
  base::MutexLock lock(l.mu);
  // A replaced card can end after its successor began. If the first card got 1 and the next 2,
  // EndLevelCard(1) finds 2 here and leaves the new card's state alone.
  if (l.generation != generation) return;
  l.active = false;
  l.owner.clear();
}

base::BlockingPool& Workers() {
  static base::BlockingPool* workers = new base::BlockingPool();  // cards may outlive main
  return *workers;
}

void StartWorker(std::function<void()> body) {
  Workers().Post([body = std::move(body)] { log::RunGuarded("notification card", body); }, "card");
}

base::Result<std::string> PopupPath(std::string_view name) { return PopupAssetPath(name); }

// The ticket is what ExpectCard gave a streaming card, or 0 when nothing was announced. The exits
// before ShowCard withdraw it, or the host would go on expecting a card that never comes.
std::string ShowOnce(const CardOption& opt, bool expanded, std::uint64_t ticket) {
  CardHost* host = g_host.load();
  base::Result<NativeCard> card = BuildNativeCard(opt, expanded, PopupPath);
  if (!card) {
    if (host) host->WithdrawCard(ticket);
    log::Printf("macOS 产品卡片拒绝未知布局: layout=%q title=%q", card.error().Message(),
                opt.title);
    return "";
  }
  if (IsBlankCard(*card)) {
    if (host) host->WithdrawCard(ticket);
    log::Print("空卡片未显示");
    return "";
  }
  card->stream_ticket = ticket;
  // Set before ShowCard, which holds this thread while the card is up: level updates arrive from
  // other threads during that call.
  const std::uint64_t generation = BeginLevelCard(card->level_meter, card->owner);
  std::optional<std::string> result;
  if (host) result = host->ShowCard(*card);
  EndLevelCard(generation);
  if (!result) {
    log::Printf("macOS 产品卡片创建失败: title=%q reason=nil_result", opt.title);
    return "";
  }
  if (*result == kResultUnavailable || *result == kResultInvalidLayout) {
    log::Printf("macOS 产品卡片创建失败: title=%q reason=%s", opt.title, *result);
    return "";
  }
  return *result;
}

// Trailing blanks go first so that the cursor follows the last word: "abc \n" becomes "abc ▍", and
// a text of blanks alone becomes the bare cursor.
std::string WithCursor(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                     text[end - 1] == '\n')) {
    --end;
  }
  if (end == 0) return "▍";
  return std::string(text.substr(0, end)) + " ▍";
}

}  // namespace

bool IsTestExecutableName(std::string_view exe_name) {
  const std::string lower = base::ToLowerASCII(exe_name);
  return lower.ends_with(".test") || lower.ends_with(".test.exe");
}

// A test executable needs both the open flag and one variable set to exactly "1";
// SetUIEnabled(true) alone shows nothing there.
bool GateReads(bool flag, bool test_executable) {
  if (!test_executable) return flag;
  if (!flag) return false;
  for (const char* name :
       {"KORVALUNE_ALLOW_TEST_UI", "KORVALUNE_POPUP_SMOKE", "KORVALUNE_TEXT_COMMAND_FLOW_SMOKE"}) {
    const char* v = std::getenv(name);
    if (v && std::string_view(v) == "1") return true;
  }
  return false;
}

void InstallCardHost(CardHost* host) { g_host.store(host); }
bool CardHostInstalled() { return g_host.load() != nullptr; }

bool UIEnabled() { return GateReads(Gate().load(), ThisIsTestExecutable()); }
void SetUIEnabled(bool enabled) { Gate().store(enabled); }

std::string ShowCardWithActions(const CardOption& opt) {
  if (base::Error err = ExplicitLayoutError(opt)) {
    log::Printf("通知卡片拒绝渲染: %v title=%q", err, opt.title);
    return "";
  }
  if (!UIEnabled()) {
    log::Printf("通知卡片跳过: UI 已关闭 title=%q", opt.title);
    return "";
  }
  std::string result = ShowOnce(opt, false, 0);
  // Only a press on expand with a full text at hand opens the second card; the caller then gets
  // that card's result instead of the expand.
  if (result != kActionExpand || opt.full_body.empty()) return result;
  CardOption expanded = opt;
  expanded.body = opt.full_body;
  expanded.full_body.clear();
  expanded.actions = {{"复制内容", "copy"}, {"继续对话", "continue"}};
  return ShowOnce(expanded, true, 0);
}

void ShowCardAsync(const CardOption& opt) {
  if (!UIEnabled()) return;
  StartWorker([opt] { ShowCardWithActions(opt); });  // the result is dropped
}

std::string ShowResult(std::string_view text, std::string_view agent_id) {
  std::string body(base::TrimSpace(base::ReplaceAll(CutBytes(text, 150), "```", "")));
  CardOption opt;
  opt.title = "AI 回复";
  opt.body = std::move(body);
  opt.card_type = kCardReply;
  opt.agent_name = std::string(agent_id);
  opt.actions = {{"复制", "copy"}};
  // Lengths are bytes of the uncut text: 120 plain bytes need no full_body, 180 fill it without a
  // new button, and 260, or a ``` fence at any length, also add the expand button.
  if (text.size() > 200 || text.find("```") != std::string_view::npos) {
    opt.full_body = std::string(text);
    opt.actions = {{"展开 ↗", "expand"}, {"复制", "copy"}};
  } else if (text.size() > 150) {
    opt.full_body = std::string(text);  // the card shows a cut text; copy takes all of it
  }
  return ShowCardWithActions(opt);
}

bool ShowStreamingCardReplacingActive(std::string_view title, std::string_view agent_id,
                                      std::string_view text, std::string_view owner) {
  if (!UIEnabled()) return false;
  CardOption opt;
  opt.title = std::string(title);
  opt.body = text.empty() ? "▍" : std::string(text) + " ▍";
  opt.agent_name = std::string(agent_id);
  opt.card_type = kCardSuccess;
  opt.actions = {{"复制", "copy"}};
  opt.owner = std::string(owner);
  std::uint64_t ticket = 0;
  // Announced before the worker is queued, so an update sent right after this function returns
  // already finds its owner at the host.
  if (CardHost* host = g_host.load())
    ticket = host->ExpectCard(std::string(base::TrimSpace(owner)));
  StartWorker([opt, ticket] { ShowOnce(opt, false, ticket); });  // the result is dropped
  return true;
}

bool UpdateActiveCardForOwner(std::string_view owner, std::string_view text) {
  if (!UIEnabled()) return false;
  CardHost* host = g_host.load();
  return host && host->UpdateCard(base::TrimSpace(owner), WithCursor(text));
}

bool UpdateActiveCardFinalForOwner(std::string_view owner, std::string_view text) {
  if (!UIEnabled()) return false;
  CardHost* host = g_host.load();
  return host && host->UpdateCard(base::TrimSpace(owner), std::string(text));
}

bool UpdateActiveCardLevel(std::string_view owner, double level) {
  if (!UIEnabled()) return false;
  const std::string_view trimmed = base::TrimSpace(owner);
  // std::clamp would let a NaN through, as it compares false with both limits.
  if (std::isnan(level)) level = 0;
  level = std::clamp(level, 0.0, 1.0);
  {
    LevelCard& l = Level();
    base::MutexLock lock(l.mu);
    if (!l.active || l.owner != trimmed) return false;
  }
  CardHost* host = g_host.load();
  if (!host) return false;
  host->UpdateCardLevel(level);
  return true;
}

bool UpdateActiveCardStatusForOwner(std::string_view, std::string_view) { return UIEnabled(); }
bool SupportsLiveCardUpdates() { return UIEnabled(); }
void ReleaseLiveCardOwner(std::string_view) {}

void DismissActiveCard() {
  if (!UIEnabled()) return;
  if (CardHost* host = g_host.load()) host->DismissCard();
}
void DismissActiveCardForOwner(std::string_view) { DismissActiveCard(); }
void HideRecordingIndicator() { DismissActiveCard(); }

void WarmupCardEngine() { (void)UIEnabled(); }
void StopCardEngine() {}

void WaitForAsyncCards() { Workers().Join(); }

}  // namespace korvalune::notification
