#include "core/tasks/codex_task.h"

#include <unicode/uchar.h>

#include <array>

#include "agent/codex_agent.h"
#include "base/context.h"
#include "base/text.h"
#include "log/plain.h"
#include "platform/programs.h"

namespace korvalune::core {

namespace {

constexpr std::array<std::string_view, 5> kNewTaskPrefixes = {
    "新任务", "开一个新任务", "开个新任务", "新建任务", "新开一个任务",
};

// The text from its first character that is not a separator.
std::string_view DropLeadingSeparators(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const base::DecodedRune r = base::DecodeRune(s, pos);
    if (!IsCodexPrefixSeparator(r.rune)) break;
    pos += r.size;
  }
  return s.substr(pos);
}

// The text without its trailing Unicode white space.
std::string_view DropTrailingWhiteSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character: a
    // trailing U+3000 is E3 80 80, so start becomes end - 3.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const base::DecodedRune r = base::DecodeRune(s, start);
    // A decoded size that differs from the span means the tail is not one whole character; it is
    // kept and trimming stops.
    if (r.size != end - start || !u_isUWhiteSpace(static_cast<UChar32>(r.rune))) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

base::Hook<base::Error(const std::string&)> CodexLinkOpenerHook([](const std::string& target) {
  // The deadline keeps a hanging opener from holding the caller beyond about ten seconds; cancel
  // runs before the result is tested, so both outcomes release the context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto ran = platform::RunProgram(ctx, "open", {target});
  cancel();
  if (!ran) return base::Errorf("打开目标失败: %w", ran.error());
  return base::Error();
});

bool IsCodexPrefixSeparator(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_isUWhiteSpace(cp)) return true;
  switch (u_charType(cp)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// For " 新任务：修复登录。 " the leading space goes, "新任务" matches, then "：" and the last space are
// dropped, giving "修复登录。". Punctuation at the end stays. A bare phrase still counts as a request,
// with an empty body.
CodexNewTask CodexNewTaskText(std::string_view text) {
  const std::string_view rest = DropLeadingSeparators(text);
  for (std::string_view prefix : kNewTaskPrefixes) {
    if (rest.starts_with(prefix)) {
      return {
          std::string(DropTrailingWhiteSpace(DropLeadingSeparators(rest.substr(prefix.size())))),
          true};
    }
  }
  return {};
}

std::string CodexThreadLink(std::string_view thread_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "codex://threads/";
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char and index
  // outside kHex. "/" (0x2F) becomes "%2F".
  for (unsigned char c : thread_id) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Falls through to the latest thread when there is no active slot or it has no stored Codex
// session. That fallback reports held as false without asking a runner.
CodexThreadChoice CodexThreadToOpen(const agent::Manager* manager,
                                    const agent::SessionStore* store) {
  if (manager != nullptr && store != nullptr) {
    const std::string active = manager->GetActiveSessionID();
    if (!active.empty()) {
      auto data = store->Get("codex:" + active);
      if (data && !data->session_id.empty()) {
        auto* runner = dynamic_cast<agent::CodexAgent*>(manager->SessionRunner(active).get());
        return {data->session_id, runner != nullptr && runner->HoldsThreadWriter(), true};
      }
    }
  }
  std::string latest = agent::LatestCodexThreadID(store);
  return {latest, false, !latest.empty()};
}

void OpenLatestCodexTask(const agent::Manager* manager, const agent::SessionStore* store,
                         CardService& cards) {
  const CodexThreadChoice choice = CodexThreadToOpen(manager, store);
  if (!choice.found) {
    log::Print("打开最近的 Codex 任务: 还没有记录");
    cards.ShowAsync(notification::SimpleCard(
        "还没有 Codex 任务",
        "还没有通过鼠标发给 Codex 的任务。用「AI 助手」说出任务并发给 Codex "
        "后，就能在这里打开。",
        notification::kCardNeutral, 4));
    return;
  }
  if (choice.held) {
    log::Printf("打开最近的 Codex 任务: 跳过，Korvalune 正在跑该任务 thread=%s", choice.thread_id);
    cards.ShowAsync(notification::SimpleCard("Codex 还在做这条任务",
                                             "做完会弹出结果，那时再打开就能在 Codex "
                                             "里接着聊。现在打开，桌面端会锁住这条任务的输入框。",
                                             notification::kCardNeutral, 4));
    return;
  }
  log::Printf("打开最近的 Codex 任务: thread=%s", choice.thread_id);
  if (base::Error err = CodexLinkOpenerHook(CodexThreadLink(choice.thread_id))) {
    log::Printf("打开 Codex 任务失败: %v", err);
    ShowCodexOpenFailureCard(cards, err);
  }
}

void ShowCodexOpenFailureCard(CardService& cards, const base::Error& err) {
  std::string body = "没有成功打开 Codex 桌面端。请确认已安装并登录 ChatGPT 桌面端。";
  // A blank message would leave the "错误：" label with nothing after it, so it is left out.
  if (err && !base::TrimSpace(err.Message()).empty()) body += "\n\n错误：" + err.Message();
  cards.ShowAsync(
      notification::SimpleCard("Codex 打开失败", std::move(body), notification::kCardError, 4));
}

}  // namespace korvalune::core
