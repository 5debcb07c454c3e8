/*
 * Turns spoken words into a local action. TryExecute is the entry: Match compares the normalised
 * words with the configured phrases, Execute picks the action by the command's type, and the
 * outcome becomes a result card or, for text that lost its target, the copy fallback. Web
 * addresses and paths are checked before they reach OpenExternalTarget. The text branch works on a
 * target and a gate obtained by the caller beforehand, so both are handed down through every step
 * instead of being looked up at typing time.
 */
#include "core/voice/local_commands.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/keys/system_actions.h"
#include "core/text/typing.h"
#include "log/plain.h"
#include "net/url.h"
#include "notification/card_option.h"

namespace korvalune::core {

namespace {

constexpr std::u32string_view kTrimMarks = U" \t\r\n。.!！?？,，;；:：";

std::u32string Decode(std::string_view s) {
  std::u32string out;
  // The step is the size DecodeRune reports, so the loop ends only because that size is at least
  // one.
  for (std::size_t pos = 0; pos < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, pos);
    out.push_back(r.rune);
    pos += r.size;
  }
  return out;
}

}  // namespace

std::string NormalizeLocalCommandPhrase(std::string_view s) {
  std::u32string runes = Decode(s);
  // Lower-casing maps one code point to one code point, so the length stays the same and no locale
  // is involved.
  for (char32_t& r : runes) r = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
  auto trimmed = [](char32_t r) {
    return base::IsSpace(r) || kTrimMarks.find(r) != kTrimMarks.npos;
  };
  std::size_t begin = 0, end = runes.size();
  while (begin < end && trimmed(runes[begin])) ++begin;
  while (end > begin && trimmed(runes[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (!base::IsSpace(runes[i])) base::AppendRune(out, runes[i]);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The bound is inclusive so that the piece after the last slash is handled too; when it is
  // empty, as in "/a/", it is skipped like a doubled slash.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      // A ".." removes the part before it, so "/a/../b/./c" gives "/b/c". With nothing left to
      // remove, a rooted path drops it ("/../a" is "/a"), while a relative one keeps it ("../../a"
      // stays as it is). This works on the text alone: links are not consulted, so "/link/../x" is
      // "/x" wherever the link leads.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The leading slash is tested after trimming and before cleaning, so a success begins with "/".
// Nothing is expanded: a path starting with "~" is refused as relative.
base::Result<std::string> ValidateLocalCommandPath(std::string_view target) {
  std::string_view path = base::TrimSpace(target);
  if (path.empty()) return std::unexpected(base::Error("目标路径为空"));
  if (path.front() != '/') return std::unexpected(base::Error("目标路径必须是绝对路径"));
  return CleanPath(path);
}

namespace {

// The target's kind, following links as the opener does; the file-system error otherwise.
base::Result<std::filesystem::file_status> StatPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  // A missing path can be reported as a status rather than an error. Turning it into an error here
  // means that callers get a status only for something that exists.
  if (!ec && !std::filesystem::exists(st)) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return std::unexpected(base::Error("stat " + path + ": " + ec.message()));
  return st;
}

void ShowCommandCard(CardService& cards, std::string title, std::string body, std::int64_t type,
                     std::int64_t secs) {
  notification::CardOption card =
      notification::SimpleCard(std::move(title), std::move(body), type, secs);
  cards.ShowAsync(card);
}

}  // namespace

base::Error LocalCommands::OpenURL(std::string_view target) {
  std::string_view text = base::TrimSpace(target);
  std::optional<net::URL> url = net::ParseURL(text);
  // Only http and https with a host go on to the opener; other schemes, which could start other
  // handlers, are refused here.
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return base::Error("网址格式无效");
  }
  // The normal form writes the scheme in lower case.
  return OpenExternalTarget(url->scheme + std::string(text.substr(url->scheme.size())));
}

base::Error LocalCommands::OpenFile(std::string_view target) {
  base::Result<std::string> path = ValidateLocalCommandPath(target);
  if (!path) return path.error();
  base::Result<std::filesystem::file_status> st = StatPath(*path);
  if (!st) return base::Errorf("文件不存在: %w", st.error());
  // Everything but a directory passes here. Links were followed by the status call, so a link to a
  // folder counts as a folder.
  if (std::filesystem::is_directory(*st)) return base::Error("目标是文件夹，不是文件");
  return OpenExternalTarget(*path);
}

base::Error LocalCommands::OpenFolder(std::string_view target) {
  base::Result<std::string> path = ValidateLocalCommandPath(target);
  if (!path) return path.error();
  base::Result<std::filesystem::file_status> st = StatPath(*path);
  if (!st) return base::Errorf("文件夹不存在: %w", st.error());
  if (!std::filesystem::is_directory(*st)) return base::Error("目标是文件，不是文件夹");
  return OpenExternalTarget(*path);
}

// The reason for a failed capture is dropped. The empty result is what InsertTextAtTarget later
// turns into a target-changed error and a copy.
std::optional<text::TextTarget> LocalCommands::CaptureTarget() const {
  base::Result<text::TextTarget> front = typing_.CaptureTypingTarget();
  if (!front) return std::nullopt;
  return *std::move(front);
}

base::Error LocalCommands::InsertTextAtTarget(std::string_view text,
                                              const std::optional<text::TextTarget>& target,
                                              const text::WriteGate& gate) {
  log::Printf("文本本地指令进入安全写入当前光标路径");
  // The card goes first and the pause follows, because the focus needs a moment to return to the
  // target before the check that it is in front.
  cards_.DismissActive();
  typing_.Pause(std::chrono::milliseconds(80));
  base::Error err;
  if (!target) {
    err = text::ErrDictationFrozenTargetChanged();
  } else {
    // Typing into another application holds the dictation write lease, and the gate stops a
    // long text once shutting down has begun or the target was taken over.
    base::Result<DictationWriteAccess::Release> lease = gate.Acquire();
    if (lease) {
      DictationWriteAccess::Release release = std::move(*lease);
      // Into the target of the task's start itself, checked before every run.
      err = typing_.InsertTextAtPinnedTargetGuarded(text, *target, gate.Guard());
      // The lease is given back before the copy fallback below runs, so showing that card does not
      // hold up another writer.
      if (release) release();
    } else if (base::Is(lease.error(), text::ErrDictationInputHandedOff())) {
      err = lease.error();
    } else {
      // Any other refusal leaves here without the copy fallback; TryExecute then reports it with
      // the failure card.
      return lease.error();
    }
  }
  // The target is not in front (or there was none), or it was taken over: the words go to the
  // clipboard instead, never to the application in front now nor among the user's keys.
  if (text::ErrorsIsTargetChanged(err) || base::Is(err, text::ErrDictationInputHandedOff())) {
    copy_fallback_.ShowCopyFallback(text);
  }
  return err;
}

std::optional<config::LocalCommandConfig> LocalCommands::Match(std::string_view text) const {
  const std::string want = NormalizeLocalCommandPhrase(text);
  // Without this, silence or bare punctuation would match an enabled command whose own phrase
  // normalises to nothing.
  if (want.empty()) return std::nullopt;
  std::optional<std::vector<config::LocalCommandConfig>> commands =
      settings_.ConfiguredLocalCommands();
  if (!commands) return std::nullopt;
  for (config::LocalCommandConfig& cmd : *commands) {
    // The first enabled match in configured order wins, so a later duplicate phrase is not
    // reached. The list is a local copy, which is why the entry can be moved out.
    if (cmd.enabled && NormalizeLocalCommandPhrase(cmd.phrase) == want) return std::move(cmd);
  }
  return std::nullopt;
}

// Types are compared exactly, case included. An unknown type is an error, which TryExecute shows
// as a failed command.
base::Error LocalCommands::Execute(const config::LocalCommandConfig& cmd,
                                   const std::optional<text::TextTarget>& target,
                                   const text::WriteGate& gate) {
  if (cmd.type == "url") return OpenURL(cmd.target);
  if (cmd.type == "file") return OpenFile(cmd.target);
  if (cmd.type == "folder") return OpenFolder(cmd.target);
  if (cmd.type == "text") return InsertTextAtTarget(cmd.target, target, gate);
  return base::Errorf("unsupported local command type %q", cmd.type);
}

bool LocalCommands::TryExecute(std::string_view text, const std::optional<text::TextTarget>& target,
                               const text::WriteGate& gate) {
  std::optional<config::LocalCommandConfig> cmd = Match(text);
  if (!cmd) return false;
  // Done only after a match, since unmatched text still goes to the agent and needs the marker.
  thinking_card_.ClearPreShownThinkingCard();
  auto redact = [this](std::string_view s) { return settings_.RedactForLog(s); };
  // The phrase is what the user said: it is redacted like the target.
  log::Printf("本地指令命中: phrase=%q type=%s target=%s", redact(cmd->phrase), cmd->type,
              redact(cmd->target));
  // An error tests true when it holds a failure, so this branch is the failed one. Both branches
  // end in true, because a matched phrase must not be sent to an agent as well.
  if (base::Error err = Execute(*cmd, target, gate)) {
    log::Printf("本地指令执行失败: phrase=%q type=%s err=%v", redact(cmd->phrase), cmd->type, err);
    // A text whose target left the front is on the clipboard, and its toast says so: no card
    // of the command's own replaces it.
    if (text::ErrorsIsTargetChanged(err) || base::Is(err, text::ErrDictationInputHandedOff())) {
      return true;
    }
    ShowCommandCard(cards_, "本地指令执行失败",
                    base::Sprintf("“%s”没有成功执行。请检查目标是否仍然可用。", cmd->phrase),
                    notification::kCardError, 5);
  } else {
    ShowCommandCard(cards_, "本地指令已执行", base::Sprintf("已执行“%s”。", cmd->phrase),
                    notification::kCardSuccess, 3);
  }
  return true;
}

}  // namespace korvalune::core
