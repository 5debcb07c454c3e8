/*
 * Tries out agents, keys and notifications from a terminal. RunTest picks an agent and sends it
 * one message or a line at a time, both through SendOnce, which carries the companion's
 * conversation from one message to the next in a session file. RunTestKeys presses simulated keys
 * for set times and reports which callbacks came. RunTestNotify shows toasts and cards; when the
 * process has no card host it installs one with a loop thread of its own for as long as the test
 * runs.
 */
#include "cmd/dev_test.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "cmd/dev_common.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/translation/screenshots.h"
#include "device/key_state_machine.h"
#include "notification/card_host.h"
#include "notification/card_renderer.h"
#include "notification/card_window.h"
#include "notification/cards.h"
#include "notification/toast.h"
#include "platform/x11/x11_display.h"

namespace korvalune::cmd {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCompanion = "mavlin";

void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Gives "[a b]" for two agents and "[]" for none, for the message that lists what can be chosen.
std::string Names(const std::vector<agent::AgentInfo>& agents) {
  std::string out = "[";
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) out += ' ';
    out += agents[i].name;
  }
  return out + "]";
}

// Gives nothing without a config home. SendOnce then still talks to the agent and only warns that
// the conversation cannot be saved.
std::optional<std::filesystem::path> SessionFile() {
  const auto home = config::ConfigHome();
  if (!home) return std::nullopt;
  return *home / "session.json";
}

// One exchange under a limit of 300 s: the companion's agent with the conversation id as its
// session, or a Codex agent that is closed afterwards.
base::Result<std::string> ChatWithSession(const agent::AgentInfo& info, std::string_view text,
                                          const SessionState& state) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300s);
  std::unique_ptr<ChatAgent> chat = CreateChatAgent(info, state.session_id);
  agent::ChatResult r;
  {
    // A signal ends the exchange with the agent (and a Codex child) closed.
    SignalCleanup on_signal([agent = chat.get()] { agent->Close().IgnoreError(); });
    // The block ends with the turn, so the clean-up is unregistered before the agent is closed
    // below and destroyed on return; its raw pointer never outlives the agent.
    r = chat->Chat(ctx, text);
  }
  if (info.name != kCompanion) chat->Close().IgnoreError();  // the turn's result is what counts
  cancel();
  if (r.error) return std::unexpected(r.error);
  return r.reply;
}

base::Error SendOnce(const agent::AgentInfo& info, const std::string& message) {
  const std::optional<std::filesystem::path> file = SessionFile();
  // A missing or malformed file is treated like no conversation at all, so it leads to a new one
  // and not to an error.
  std::optional<SessionState> state = file ? ReadSessionState(*file) : std::nullopt;
  const bool trigger = IsNewSessionTrigger(message);
  // A conversation goes on only for the companion, with a saved state of its own and no keyword in
  // the message. A Codex message takes the other branch and stores a state under its own name, so
  // the next message to the companion starts afresh.
  const bool keep = info.name == kCompanion && state && state->agent == info.name && !trigger;
  std::string text = message;
  if (keep) {
    // The saved count covers finished turns: with 2 in the file this announces turn 3.
    Outf("[继续会话] ID: %s (第 %d 轮)\n", state->session_id, state->turns + 1);
  } else {
    const std::string now = LocalRFC3339(std::chrono::system_clock::now());
    state = SessionState{NewUUID(), info.name, now, now, 0};
    if (trigger) {
      text = StripNewSessionKeyword(message);
      // A message made up of the keyword alone leaves nothing to send, so a fixed greeting opens
      // the new conversation.
      if (text.empty()) text = "你好，我准备开始一个新任务";
    }
    if (info.name == kCompanion) {
      Outf("[新会话] ID: %s\n", state->session_id);
    } else {
      Outf("[新会话] %s 每次新开一条线程，不续接上次对话\n", info.name);
    }
  }
  Outf("目标智能体: %s\n", info.name);
  Outf("发送消息: %s\n", text);
  Out("---\n");

  base::Result<std::string> reply = ChatWithSession(info, text, *state);
  // Returns before the state is written. After a failed turn the file still describes the
  // conversation before it, and the turn is not counted.
  if (!reply) return base::Errorf("通信失败: %w", reply.error());
  state->turns += 1;
  state->last_used = LocalRFC3339(std::chrono::system_clock::now());
  base::Error err =
      file ? WriteSessionState(*file, *state) : base::Error("no home directory for session.json");
  // The reply has already arrived, so a failed save is only a warning: the reply is still printed
  // and the call succeeds.
  if (err) Outf("警告: 保存会话状态失败: %v\n", err);
  Outf("智能体回复:\n%s\n", *reply);
  return {};
}

base::Error RunInteractive(const agent::AgentInfo& info) {
  Out("=== 交互模式 ===\n模拟语音输入，直接输入文字发送给智能体\n"
      "输入 '新任务' 或 'new task' 开启新会话\n输入 'quit' 或 'exit' 退出\n================\n\n");
  for (;;) {
    Out("🎤 语音输入> ");
    std::optional<std::string> line = ReadInputLine(stdin);
    if (!line) return {};
    const std::string text(base::TrimSpace(*line));
    if (text.empty()) continue;
    if (text == "quit" || text == "exit") {
      Out("退出交互模式\n");
      return {};
    }
    // Each line goes through the session file again, which is what links the turns, as SendOnce
    // creates a new agent object every time. A failed message is reported and the loop goes on.
    if (base::Error err = SendOnce(info, text)) Outf("错误: %v\n", err);
    Out("\n");
  }
}

// --- test keys ---

void TestAIClick() {
  Out("[1/4] AI 键单击 → 截屏\n  模拟: 截取当前屏幕...\n");
  base::Result<std::string> path = core::TakeScreenshot();
  if (!path) {
    Outf("  ✗ 截屏失败: %v\n", path.error());
    return;
  }
  notification::Toast("Korvalune", "📸 截屏测试完成");
  Outf("  ✓ 截屏已保存: %s\n", *path);
}

void TestAILongPress() {
  Out("[2/4] AI 键长按 → 语音输入\n  模拟: 按下 AI 键 1.5 秒后松开\n");
  // Atomic because the callbacks may run on another thread while this one sleeps. Declared outside
  // the block, so they outlive the key whose callbacks refer to them, and are read only after it
  // is destroyed.
  std::atomic<bool> started{false}, ended{false};
  {
    device::KeyStateMachine key(500, 1000);
    key.SetLongPressEnabled(true);
    key.OnLongPressStart([&started] {
      started = true;
      Out("  → 长按触发: 开始录音\n");
      notification::ToastRecording();
    });
    key.OnLongPressEnd([&ended] {
      ended = true;
      Out("  → 松开: 停止录音\n");
    });
    // Only prints; the verdict below rests on the two flags.
    key.OnClick([] { Out("  → 意外触发了单击（不应出现）\n"); });
    key.HandlePress();
    // The 1500 ms must be long enough to count as a long press, just as the 200 ms in TestBClick
    // must be short enough to count as a click.
    Sleep(1500ms);
    key.HandleRelease();
    // Leaves time for callbacks that follow the release before the key is destroyed.
    Sleep(100ms);
  }
  if (started && ended) {
    Out("  ✓ 长按 → 录音 → 松开 流程正确\n");
  } else {
    Outf("  ✗ 状态异常: started=%t, ended=%t\n", started.load(), ended.load());
  }
}

void TestBClick() {
  Out("[3/4] B 键单击 → 确认\n  模拟: 快速按下松开 B 键\n");
  std::atomic<bool> clicked{false};
  {
    device::KeyStateMachine key(500, 1000);
    key.SetLongPressEnabled(true);
    key.OnClick([&clicked] {
      clicked = true;
      Out("  → 单击触发: 确认/发送\n");
      notification::Toast("Korvalune", "✓ 已确认");
    });
    key.OnLongPress([] { Out("  → 意外触发了长按（不应出现）\n"); });
    key.HandlePress();
    Sleep(200ms);
    key.HandleRelease();
    Sleep(100ms);
  }
  Out(clicked ? "  ✓ 单击确认流程正确\n" : "  ✗ 单击未触发\n");
}

notification::CardOption CancelTaskCard() {
  notification::CardOption opt;
  opt.title = "取消任务";
  opt.body = "确定要取消当前正在执行的任务吗？";
  opt.card_type = notification::kCardError;
  opt.actions = {{"确认取消", "cancel"}, {"继续执行", "continue"}};
  return opt;
}

void TestBLongPress() {
  Out("[4/4] B 键长按 → 取消任务弹窗\n  模拟: 弹出取消确认卡片\n");
  const std::string id = notification::ShowCardWithActions(CancelTaskCard());
  if (id == "cancel") {
    Out("  → 用户选择: 确认取消\n");
    notification::ToastTaskCancelled();
  } else if (id == "continue") {
    Out("  → 用户选择: 继续执行\n");
  } else {
    Out("  → 超时/关闭\n");
  }
  // Printed for each outcome, a timeout included: it says that the card came back, not what was
  // chosen.
  Out("  ✓ 取消弹窗流程完成\n");
}

// --- test notify ---

constexpr std::string_view kLongReply =
    "# CSV 处理脚本\n"
    "\n"
    "下面的脚本读取 CSV 文件，清洗空行并输出每一列的统计信息：\n"
    "\n"
    "```python\n"
    "import csv\n"
    "import sys\n"
    "\n"
    "def main(path):\n"
    "    with open(path, newline='', encoding='utf-8') as f:\n"
    "        rows = [r for r in csv.reader(f) if any(r)]\n"
    "    header, body = rows[0], rows[1:]\n"
    "    for i, name in enumerate(header):\n"
    "        print(name, len([r for r in body if r[i]]))\n"
    "\n"
    "if __name__ == '__main__':\n"
    "    main(sys.argv[1])\n"
    "```\n"
    "\n"
    "## 使用方法\n"
    "\n"
    "1. 保存为 `process_csv.py`\n"
    "2. 运行 `python3 process_csv.py data.csv`\n"
    "\n"
    "## 功能\n"
    "\n"
    "- 跳过空行\n"
    "- 统计每一列的非空值数量\n"
    "- 支持 UTF-8 编码的文件\n"
    "- 列名取自第一行，缺少表头时按列号命名\n"
    "- 结果按列名逐行输出，方便复制到报告或表格中继续整理\n"
    "- 适用 Python 3+\n"
    "- 只用标准库，无需额外依赖。\n";
// Counts bytes of UTF-8, not characters, so an edit to the text must change this number too.
// TestCards relies on the text being long enough for a card that can be expanded.
static_assert(kLongReply.size() == 825);

// Zero or a negative interval means no pause.
void Wait(std::int64_t seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void TestToasts(std::int64_t interval) {
  struct Entry {
    std::string_view label;
    void (*show)();
  };
  // The size must equal the number of entries: a larger one would leave entries whose show is
  // null, and the loop calls it unchecked. The lambdas capture nothing, which is what lets them
  // convert to plain function pointers.
  const std::array<Entry, 8> entries = {{
      {"Toast: 设备连接", [] { notification::ToastDeviceConnected(); }},
      {"Toast: 录音中", [] { notification::ToastRecording(); }},
      {"Toast: 转写结果", [] { notification::ToastTranscription("帮我写个Python脚本", "codex"); }},
      {"Toast: 任务执行中", [] { notification::ToastTaskRunning("codex"); }},
      {"Toast: 任务完成", [] { notification::ToastTaskCompleted(); }},
      {"Toast: 任务失败",
       [] { notification::ToastTaskFailed("连接超时：智能体未在 60 秒内响应"); }},
      {"Toast: 任务已取消", [] { notification::ToastTaskCancelled(); }},
      {"Toast: 新会话", [] { notification::ToastNewSession(); }},
  }};
  Outf("Toast 通知测试，共 %d 种\n===\n", entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Outf("[%d/%d] %s\n", i + 1, entries.size(), entries[i].label);
    entries[i].show();
    // No pause after the last entry: with an interval of 3 the eight toasts take seven pauses, 21
    // seconds.
    if (i + 1 < entries.size()) Wait(interval);
  }
}

void TestCopyFallbackToast() {
  constexpr std::string_view kText = "验收测试：完整文字已复制到剪贴板";
  // Stops before the toast on failure, since the toast tells the user that the text was copied.
  if (base::Error err = notification::SetClipboardText(kText)) {
    Outf("   → 剪贴板写入失败: %v\n", err);
    return;
  }
  Outf("   → 剪贴板已写入: %s\n", kText);
  notification::ShowCardWithActions(notification::ToastCardOption(
      "完整文字已复制到剪贴板"));  // no buttons: only that it closed matters
  Out("   → toast 已自动关闭\n");
}

void TestCards(std::int64_t interval) {
  Out("悬浮卡片测试（含展开功能）\n===\n");
  auto step = [interval](std::string_view label, const std::function<std::string()>& show) {
    Outf("%s\n", label);
    // The label is printed before show() runs, because show() returns only with the card's result
    // and the user needs to know what is on the screen. The pause follows the answer.
    Outf("   → %s\n\n", DescribeResult(show()));
    Wait(interval);
  };
  auto card = [](notification::CardOption opt) {
    // The option is captured by copy, so the closure does not depend on the caller's variable.
    return [opt] { return notification::ShowCardWithActions(opt); };
  };
  notification::CardOption preview;
  preview.title = "语音识别";
  preview.body = "「帮我写个 Python 脚本读取 CSV 文件」\n\n→ 即将发送给 Codex";
  preview.card_type = notification::kCardListening;
  preview.actions = {{"发送 ✓", "send"}, {"取消 ✕", "cancel"}};
  step("[1/5] 转写预览（发送/取消）", card(preview));
  step("[2/5] AI 短回复（不可展开）", [] {
    return notification::ShowResult("好的，Hello World 脚本已写好：print(\"Hello, World!\")",
                                    "codex");
  });
  step("[3/5] AI 长回复（点击「展开」查看完整 Markdown 渲染）",
       [] { return notification::ShowResult(kLongReply, "codex"); });
  notification::CardOption done =
      notification::SimpleCard("任务完成", "文件已保存到 process_csv.py\n\n已通过所有测试用例 ✓",
                               notification::kCardSuccess, 15);
  done.actions = {{"打开文件", "open_file"}, {"关闭", "close"}};
  step("[4/5] 任务完成（打开文件/关闭）", card(done));
  notification::CardOption failed;
  failed.title = "任务失败";
  failed.body =
      "智能体执行出错：\n\nFileNotFoundError: 找不到 'data.csv'\n\n建议：确认文件路径是否正确";
  failed.card_type = notification::kCardError;
  failed.actions = {{"重试", "retry"}, {"关闭", "close"}};
  step("[5/6] 错误（重试/关闭）", card(failed));
  Out("[6/6] 语音复制兜底 toast（底部居中，3s 自动消失，无按钮）\n");
  TestCopyFallbackToast();
}

}  // namespace

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal. Only what
    // arrived is added, and the next call continues from there until all 16 bytes are filled.
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Marks a version 4 (random) UUID: the upper half of byte 6 becomes 4, so 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, the standard variant: 0x12 turns into 0x92 and 0xFF
  // into 0xBF, so the first digit of the fourth group is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string LocalRFC3339(base::WallTime t) {
  return base::FormatTime(t, "2006-01-02T15:04:05Z07:00", false);
}

std::string EncodeSessionState(const SessionState& s) {
  // The keys must stay the same as those ReadSessionState looks up, or a saved conversation would
  // not be found again.
  base::Json j = base::Json::object();
  j["session_id"] = s.session_id;
  j["agent"] = s.agent;
  j["created_at"] = s.created_at;
  j["last_used"] = s.last_used;
  j["turns"] = s.turns;
  return base::EncodeJSON(j, 2);
}

std::optional<SessionState> ReadSessionState(const std::filesystem::path& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return std::nullopt;
  base::Result<base::Json> j = base::DecodeJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  SessionState s;
  // Pairs each key with the field it fills. A value of the wrong type discards the whole state,
  // including fields already filled, while a missing or null one just leaves its field at the
  // default.
  for (auto [key, field] :
       {std::pair{"session_id", &s.session_id}, std::pair{"agent", &s.agent},
        std::pair{"created_at", &s.created_at}, std::pair{"last_used", &s.last_used}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = j->find("turns"); it != j->end() && !it->is_null()) {
    // A count written as text or with a fraction makes the file count as unreadable.
    if (!it->is_number_integer()) return std::nullopt;
    s.turns = it->get<std::int64_t>();
  }
  return s;
}

base::Error WriteSessionState(const std::filesystem::path& path, const SessionState& s) {
  // The folder may not exist yet on a first run. The file gets mode 0600, so only its owner can
  // read the conversation.
  if (base::Error err = base::MakeDirs(path.parent_path(), 0755)) return err;
  return base::WriteFileAtomic(path, EncodeSessionState(s), 0600);
}

base::Error RunTest(const TestOptions& options) {
  const config::Config cfg = config::Load();
  // The option wins over the configured default, and only when both are empty does the first
  // discovered agent step in.
  std::string name = !options.agent.empty() ? options.agent : cfg.default_agent;
  if (name.empty()) {
    const std::vector<agent::AgentInfo> found = DiscoverAgentsHook()();
    if (found.empty()) return base::Error("未发现任何智能体，请先运行 korvalune setup");
    name = found.front().name;
    Outf("未配置默认智能体，自动选择: %s\n", name);
  }
  // The name is looked up in a new discovery whatever its source, so a configured agent that is
  // not present now ends in the error below with the list of those that are.
  const std::vector<agent::AgentInfo> agents = DiscoverAgentsHook()();
  // Points into agents, which must stay unchanged until the call at the end has returned.
  const agent::AgentInfo* info = nullptr;
  for (const agent::AgentInfo& a : agents) {
    if (a.name == name) {
      info = &a;
      break;
    }
  }
  if (!info) return base::Errorf("未找到智能体: %s\n可用智能体: %s", name, Names(agents));
  return options.interactive ? RunInteractive(*info) : SendOnce(*info, options.message);
}

void RunTestKeys(const TestKeysOptions& o) {
  // No flag at all means all four tests; otherwise only the flagged ones run, still in this order.
  const bool all = !o.ai_click && !o.ai_long && !o.b_click && !o.b_long;
  if (all || o.ai_click) {
    TestAIClick();
    // Keeps this test's toast and output apart from the next one's; the last test needs no pause.
    Sleep(2s);
  }
  if (all || o.ai_long) {
    TestAILongPress();
    Sleep(2s);
  }
  if (all || o.b_click) {
    TestBClick();
    Sleep(2s);
  }
  if (all || o.b_long) TestBLongPress();
  Out("\n=== 按键测试完成 ===\n");
}

namespace {

// The cards of a command that runs without the resident program: a card host of its own on a
// loop thread, installed while the command runs. Its cards are drawn in windows when an X server
// answers; without one nobody can answer a card, so each closes as soon as it is built.
class CommandCardHost {
 public:
  // Members are built in the order they are declared. Options() runs while host_ is being built
  // and reads window_, so window_ has to come before it. Installing comes last, so that no card
  // reaches the host before the loop thread has been started.
  CommandCardHost()
      : window_(notification::CardWindow::Open(platform::X11Connection::Shared())),
        host_(loop_, Options()) {
    // The window and the host need each other; the host takes the window through Options(), and
    // this call closes the circle.
    if (window_) window_->SetHost(&host_);
    thread_ = base::NamedThread("card-loop", [this] { loop_.Run(); });
    notification::InstallCardHost(&host_);
  }
  ~CommandCardHost() {
    // The order matters. Dismissing the open card keeps the wait from depending on a user's
    // answer, and the wait needs the loop still running. Only then is the host taken out of use
    // and detached from the window. The loop is stopped and its thread joined last, before the
    // members that thread uses are destroyed.
    notification::DismissActiveCard();
    notification::WaitForAsyncCards();
    notification::InstallCardHost(nullptr);
    if (window_) window_->SetHost(nullptr);
    loop_.Stop();
    thread_.Join();
  }
  // The callbacks, the loop thread and the installed pointer all hold this object's address, so it
  // must not be copied.
  CommandCardHost(const CommandCardHost&) = delete;
  CommandCardHost& operator=(const CommandCardHost&) = delete;

 private:
  notification::CardHostOptions Options() {
    notification::CardHostOptions o;
    o.metrics = &metrics_;
    o.image_loads = notification::PngLoads;
    // Set only with a window; without one the host gets no frame function that would follow a null
    // pointer.
    if (window_) o.current_visible_frame = [this] { return window_->VisibleFrame(); };
    o.on_scene = [this](const notification::CardScene& scene, std::string_view event) {
      if (window_) {
        window_->OnScene(scene, event);
      } else if (event == "build") {
        host_.CloseWindow();
      }
    };
    return o;
  }

  // The host keeps a pointer to this, so it is declared earlier and destroyed later than host_.
  notification::PangoTextMetrics metrics_;
  std::unique_ptr<notification::CardWindow> window_;  // null without a display
  platform::MainLoop loop_{base::RealClock()};
  notification::CardHost host_;
  base::NamedThread thread_;  // the loop's, while the command runs
};

// How long a command that ends right after its toasts waits for them to be sent.
constexpr auto kToastsSentLimit = 3s;

}  // namespace

void RunTestNotify(const TestNotifyOptions& o) {
  // A host the process already has (a test's) keeps the cards.
  std::optional<CommandCardHost> cards;
  // The optional lives to the end of the function, so the host stays installed through the tests
  // and the wait for the toasts.
  if (!notification::CardHostInstalled()) cards.emplace();
  // The toast flag overrides the others and runs only the clipboard toast. Otherwise card alone
  // gives the cards, all gives the cards and then the toasts, and no flag gives just the toasts.
  if (o.toast) {
    TestCopyFallbackToast();
  } else {
    if (o.card || o.all) TestCards(o.interval_s);
    if (!o.card || o.all) TestToasts(o.interval_s);
  }
  // The process ends right after the last toast: the toasts still on their way to the desktop's
  // service get a few seconds to arrive, a service that never answers no more.
  notification::WaitToastsSent(kToastsSentLimit);
  Out("===\n测试完成。\n");
}

std::string DescribeResult(std::string_view id) {
  if (id.empty()) return "关闭/超时";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLabels = {{
      {"send", "发送"},
      {"cancel", "取消"},
      {"copy", "复制内容"},
      {"close", "关闭"},
      {"expand", "展开（已自动打开完整窗口）"},
      {"continue", "继续对话"},
      {"open_file", "打开文件"},
      {"retry", "重试"},
  }};
  for (const auto& [key, label] : kLabels) {
    // "retry" becomes "重试 (id=retry)". An id outside the table is returned as it is, so a new
    // action shows up in the output even before it has a label.
    if (key == id) return base::Sprintf("%s (id=%s)", label, id);
  }
  return std::string(id);
}

}  // namespace korvalune::cmd
