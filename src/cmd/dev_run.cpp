/*
 * Runs the developer command in one of two modes. The hardware mode starts the App, blocks until a
 * signal sets an event and then shuts the App down. The command-line mode settles on one
 * discovered agent and loops over input lines, each of which names an action or is sent as if it
 * had been spoken. Messages to the agent go through SendAndShow, which waits for the reply, prints
 * it and leaves the card to a worker. When the user switches agents, the agent object, its index
 * and its signal clean-up have to change together.
 */
#include "cmd/dev_run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/sequence.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/blocking_pool.h"
#include "cmd/dev_common.h"
#include "cmd/pid_file.h"
#include "cmd/signals.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/app/app.h"
#include "core/translation/screenshots.h"
#include "log/plain.h"
#include "notification/cards.h"
#include "platform/dbus/bluetooth_central.h"

namespace korvalune::cmd {

namespace {

// Reads the resident instance's pid file without changing it.
void NoteResidentInstance() {
  const auto home = config::ConfigHome();
  if (!home) return;
  base::Result<std::string> text = base::ReadFile(*home / "korvalune.pid", 64);
  if (!text) return;
  const std::string_view digits = base::TrimSpace(*text);
  pid_t pid = 0;
  for (char c : digits) {
    // The bound is tested before the multiplication, so pid is at most 10,000,000 there and the
    // result at most 100,000,009, which fits a 32-bit pid_t. A byte that is not a digit drops the
    // whole file.
    if (c < '0' || c > '9' || pid > 10'000'000) return;
    pid = pid * 10 + (c - '0');
  }
  // An empty file leaves pid at 0. A live process is not proof enough, as the system may have
  // given the number of an ended instance to another program, so the process must also be
  // identified as Korvalune.
  if (pid <= 0 || pid == ::getpid() || !IsProcessAlive(pid) || !IsKorvaluneProcess(pid)) return;
  log::Printf("检测到常驻实例正在运行 (pid=%d)，run 不会改动它的 PID 文件", pid);
}

// Shows the reply card on a worker of its own, not awaited.
void ShowReplyCard(const std::string& reply, const std::string& agent) {
  static auto* const workers = new base::BlockingPool();  // may still run when the process ends
  // Both strings are captured by copy, since the caller's may be gone before the worker gets to
  // the card.
  workers->Post([reply, agent] { notification::ShowResult(reply, agent); });
}

void SendAndShow(ChatAgent& agent, const std::string& text) {
  Outf("  发送给 %s...\n", agent.Name());
  // No time limit is set here, so a slow turn holds up the command loop. A signal can still end it
  // through the clean-up RunCLIMode registers, which closes the agent from outside.
  agent::ChatResult r = agent.Chat(base::Context::Background(), text);
  if (r.error) {
    Outf("  通信失败: %v\n", r.error);
    return;
  }
  Outf("  AI 回复:\n%s\n", r.reply);
  ShowReplyCard(r.reply, agent.Name());
}

void DoScreenshot(ChatAgent& agent) {
  base::Result<std::string> path = core::TakeScreenshot();
  if (!path) {
    Outf("  截屏失败: %v\n", path.error());
    return;
  }
  Outf("  截屏已保存: %s\n", *path);
  // The agent receives the path of the picture as text, not the picture, so it has to be able to
  // open the file itself.
  SendAndShow(agent, base::Sprintf("请查看截屏并分析: %s", *path));
}

void DoVoiceInput(ChatAgent& agent, const std::string& text) {
  Outf("  [语音] %s\n", text);
  auto [id, turns] = agent.GetSession();
  if (id.empty() || turns == 0) {
    Out("  [新会话]\n");
  } else {
    // The count covers finished turns, so the one about to be sent is one higher: after 3 turns
    // this prints "#4". Eight characters of the id are enough to recognise it.
    Outf("  [会话 #%d] %s\n", turns + 1, FirstChars(id, 8));
  }
  SendAndShow(agent, text);
}

void CancelPopup() {
  notification::CardOption opt;
  opt.title = "取消任务";
  opt.body = "确定要取消当前正在执行的任务吗？";
  opt.card_type = 4;
  opt.actions = {{"确认取消", "cancel"}, {"继续执行", "continue"}};
  // Blocks until the card is answered or closes. No turn can be running meanwhile, because
  // SendAndShow waits for Chat before the loop reads another command, so each outcome only prints
  // a line.
  const std::string id = notification::ShowCardWithActions(opt);
  if (id == "cancel") {
    Out("  → 已取消任务\n");
  } else if (id == "continue") {
    Out("  → 继续执行\n");
  } else {
    Out("  → 超时/关闭\n");
  }
}

// Turns an answer counted from 1 into an index counted from 0. With a count of 3, "2" gives 1 and
// "03" gives 2, while "0", "4", "-1" and an empty answer give nothing.
std::optional<std::size_t> ParseIndex(std::string_view s, std::size_t count) {
  // Nine digits make at most 999,999,999, so the sum below cannot overflow even a 32-bit size_t.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > count) return std::nullopt;
  return n - 1;
}

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// Takes the central's first state report; every other event is of no interest here.
class StateProbe final : public platform::BluetoothCentralDelegate {
 public:
  std::optional<platform::CentralState> Wait(std::chrono::milliseconds limit) {
    if (!reported_.WaitFor(limit)) return std::nullopt;
    return state_.load();
  }
  void DidUpdateState(platform::CentralState state) override {
    // Stored before the event is set, so a waiter that wakes reads a reported state and not the
    // initial one.
    state_.store(state);
    reported_.Set();
  }
  void DidDiscover(const std::string&, const std::optional<std::string>&,
                   const std::string&) override {}
  void DidConnect(const std::string&) override {}
  void DidFailToConnect(const std::string&, const platform::BleResult&) override {}
  void DidDisconnect(const std::string&, const platform::BleResult&) override {}
  void DidDiscoverServices(const std::string&, const std::vector<std::string>&,
                           const platform::BleResult&) override {}
  void DidDiscoverCharacteristics(const std::string&, const std::string&,
                                  const std::vector<platform::CharacteristicInfo>&,
                                  const platform::BleResult&) override {}
  void DidUpdateValue(const std::string&, const std::string&, const std::string&,
                      const platform::Bytes&, const platform::BleResult&) override {}
  void DidUpdateNotificationState(const std::string&, const std::string&, bool,
                                  const platform::BleResult&) override {}
  void DidWriteWithResponse(const std::string&, const std::string&,
                            const platform::BleResult&) override {}
  void IsReadyToSendWriteWithoutResponse(const std::string&) override {}

 private:
  // Atomic because the delegate call that writes it and the waiter that reads it may be on
  // different threads.
  std::atomic<platform::CentralState> state_{platform::kCentralUnknown};
  base::OneShotEvent reported_;
};

// True when the system has no Bluetooth at all (the central reports "unsupported").
bool BluetoothUnsupported() {
  auto probe = std::make_shared<StateProbe>();
  auto queue = std::make_shared<base::Sequence>("bluetooth-probe");
  std::shared_ptr<platform::BluetoothCentral> central = platform::NewBluetoothCentral(probe, queue);
  // Without a central nothing is known about the hardware, which is not the same as "unsupported",
  // so the user gets no message.
  if (!central) return false;
  const std::optional<platform::CentralState> state = probe->Wait(std::chrono::seconds(2));
  // Closing happens on the queue the central was given, and Sync waits for it, so the central is
  // closed before the probe and the queue are released here.
  queue->Sync([&central] { central->Close(); });
  // After a timeout the optional is empty and compares unequal, so silence for two seconds also
  // counts as not unsupported.
  return state == platform::kCentralUnsupported;
}

}  // namespace

base::Error RunHardwareMode(SignalWatcher& signals) {
  NoteResidentInstance();
  base::OneShotEvent stop;
  // Installed before the App is built, so a signal that comes during the start is not lost: the
  // event is already set when Wait is reached.
  signals.SetHandler([&stop](int) { stop.Set(); });
  core::AppOptions options;  // no pid file: a resident instance's stays as it is
  std::shared_ptr<core::App> app = core::App::NewAppWithOptions(std::move(options));
  // Kept until the process ends, as the start sequence does.
  static const auto* const process_app = new std::shared_ptr<core::App>(app);
  static_cast<void>(process_app);
  app->Start();
  if (BluetoothUnsupported()) Out("此系统不支持蓝牙，仅可连接 2.4G 接收器\n");
  Out("=== 硬件模式 ===\n按键映射:\n"
      "  AI 键按下       → 开始录音\n"
      "  AI 键长按松开   → 停止录音并发送给当前智能体\n"
      "  AI 键短按松开   → 取消本次录音\n"
      "  B 键按下/松开   → 语音输入到当前光标位置\n"
      "\n等待鼠标连接... (Ctrl+C 退出)\n");
  stop.Wait();
  Out("\n正在停止...\n");
  app->BeginShutdown();
  app->Shutdown();
  // The handler refers to the local event, so it has to be removed before this function returns.
  signals.SetHandler(nullptr);
  return {};
}

base::Error RunCLIMode(const std::string& agent_name) {
  Out("正在检测已安装的智能体...\n");
  // Discovered once for the whole command. The chosen index and the switching menu both refer to
  // this list, so it must not be reordered, and an agent that starts later does not appear in it.
  const std::vector<agent::AgentInfo> agents = DiscoverAgentsHook()();
  if (agents.empty()) return base::Error("未发现任何智能体，请先安装 Codex 或启动 Mavlin");
  Outf("发现 %d 个智能体:\n", agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    Outf("  [%d] %s (%s)\n", i + 1, agents[i].name, AgentSource(agents[i]));
  }
  Out("\n");

  std::size_t chosen = 0;
  // A name from the command line must match exactly and is an error otherwise, whereas a name
  // typed at the prompt below ignores ASCII letter case and falls back to the default.
  if (!agent_name.empty()) {
    std::size_t i = 0;
    while (i < agents.size() && agents[i].name != agent_name) ++i;
    if (i == agents.size()) return base::Errorf("未找到智能体: %s", agent_name);
    chosen = i;
  } else if (agents.size() > 1) {
    const config::Config cfg = config::Load();
    // The first agent stands in when the configured default is not among those discovered.
    std::size_t def = 0;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (agents[i].name == cfg.default_agent) {
        def = i;
        break;
      }
    }
    Outf("请选择智能体 [1-%d] (默认 %d=%s): ", agents.size(), def + 1, agents[def].name);
    chosen = def;
    // The answer is tried as a number, then as a name. With three agents "9" is no valid index and
    // is looked up as a name; if nothing matches, or input has ended, the default chosen above
    // stands.
    if (std::optional<std::string> line = ReadInputLine(stdin)) {
      const std::string input(base::TrimSpace(*line));
      if (auto n = ParseIndex(input, agents.size())) {
        chosen = *n;
      } else if (!input.empty()) {
        for (std::size_t i = 0; i < agents.size(); ++i) {
          if (base::EqualFoldASCII(agents[i].name, input)) {
            chosen = i;
            break;
          }
        }
      }
    }
  }

  std::unique_ptr<ChatAgent> agent = CreateChatAgent(agents[chosen], "cli");
  // A signal ends the command with the agent in use (and a Codex child) closed.
  auto closer = [](ChatAgent* a) { return [a] { a->Close().IgnoreError(); }; };
  // Declared after the agent, so it is destroyed before it: the closure holds a raw pointer that
  // must not outlive the object.
  std::optional<SignalCleanup> on_signal(std::in_place, closer(agent.get()));
  Outf("\n=== 命令行模式 [%s] ===\n", agents[chosen].name);
  Out("操作指令:\n"
      "  s / screenshot  → 截屏发给智能体\n"
      "  v / voice       → 输入文字（模拟语音）发给智能体\n"
      "  c / confirm     → 确认/发送\n"
      "  x / cancel      → 取消任务弹窗\n"
      "  n / new         → 开启新会话\n"
      "  agent           → 切换智能体\n"
      "  status          → 查看当前状态\n"
      "  q / quit        → 退出\n"
      "  直接输入文字    → 当作语音输入发送\n"
      "================\n\n");

  for (;;) {
    Outf("[%s] > ", agents[chosen].name);
    std::optional<std::string> line = ReadInputLine(stdin);
    if (!line) return {};  // end of input: the agent is left as it is
    const std::string text(base::TrimSpace(*line));
    if (text.empty()) continue;
    // The folded copy serves only to recognise commands; what goes to the agent is the text as
    // typed.
    const std::string cmd = Lower(text);
    if (cmd == "q" || cmd == "quit" || cmd == "exit") {
      Out("退出\n");
      agent->Close().IgnoreError();  // the command ends either way
      return {};
    }
    if (cmd == "s" || cmd == "screenshot") {
      DoScreenshot(*agent);
    } else if (cmd == "v" || cmd == "voice") {
      Out("  输入内容: ");
      if (std::optional<std::string> said = ReadInputLine(stdin)) {
        const std::string t(base::TrimSpace(*said));
        if (!t.empty()) DoVoiceInput(*agent, t);
      }
    } else if (cmd == "c" || cmd == "confirm") {
      Out("  ✓ 已确认\n");
    } else if (cmd == "x" || cmd == "cancel") {
      CancelPopup();
    } else if (cmd == "n" || cmd == "new") {
      agent->NewSession();
      Out("  已开启新会话\n");
    } else if (cmd == "agent") {
      Out("可用智能体:\n");
      for (std::size_t i = 0; i < agents.size(); ++i) {
        Outf("  %s[%d] %s\n", i == chosen ? "*" : " ", i + 1, agents[i].name);
      }
      Outf("选择 [1-%d]: ", agents.size());
      if (std::optional<std::string> pick = ReadInputLine(stdin)) {
        // An answer that is no valid number keeps the present agent. Picking the present agent's
        // own number still closes it and creates a new one.
        if (auto n = ParseIndex(base::TrimSpace(*pick), agents.size())) {
          // The old clean-up must go first: reset waits if a signal is running it, and its pointer
          // would dangle once the assignment below destroys the old agent. The new one is
          // registered as soon as the new agent exists.
          on_signal.reset();
          agent->Close().IgnoreError();  // the old agent is dropped either way
          chosen = *n;
          agent = CreateChatAgent(agents[chosen], "cli");
          on_signal.emplace(closer(agent.get()));
          Outf("  已切换到: %s\n", agents[chosen].name);
        }
      }
    } else if (cmd == "status") {
      Outf("  智能体: %s\n", agent->Name());
      Outf("  来源:   %s\n", agents[chosen].command);
      auto [id, turns] = agent->GetSession();
      if (!id.empty()) {
        Outf("  会话:   %s\n", FirstChars(id, 8));
        Outf("  轮数:   %d\n", turns);
      } else {
        Out("  会话:   未开始\n");
      }
    } else if (IsNewSessionTrigger(text)) {
      agent->NewSession();
      Out("  已开启新会话\n");
      const std::string rest = StripNewSessionKeyword(text);
      if (!rest.empty()) DoVoiceInput(*agent, rest);
    } else {
      DoVoiceInput(*agent, text);
    }
    Out("\n");
  }
}

}  // namespace korvalune::cmd
