/*
 * Keeps recent launch events in a fixed ring and turns them, with facts about files and the bridge
 * gathered on the spot, into one text of mostly key=value lines. Recording holds the ring's lock
 * only to store the event and logs afterwards; the text is built from a copy of the ring, so
 * formatting, file checks and the bridge probe run without that lock. A section that fails adds an
 * error line and the later sections still follow.
 */
#include "agent/companion_diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/bridge.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "config/paths.h"
#include "log/plain.h"
#include "platform/system_info.h"
#include "product/build_identity.h"

namespace korvalune::agent {
namespace {

constexpr size_t kRing = 100;

// next is the slot the following event goes to. Until wrapped is set only the slots before next
// hold events; afterwards all 100 do, and next is also the oldest.
struct Ring {
  base::Mutex mu;  // guards everything below; a leaf
  std::array<MavlinDiagnosticEvent, kRing> events KORVALUNE_GUARDED_BY(mu);
  size_t next KORVALUNE_GUARDED_BY(mu) = 0;
  bool wrapped KORVALUNE_GUARDED_BY(mu) = false;
};

Ring& TheRing() {
  static Ring ring;
  return ring;
}

// The path line goes out before the check, so the text shows what was looked for even when stat
// fails. stat follows symbolic links: a link whose target is gone reads as exists=false.
void AppendFile(std::string& out, std::string_view name, const std::string& path) {
  out += base::Sprintf("%s.path=%s\n", name, path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out += base::Sprintf("%s.exists=false error=stat %s: %s\n", name, path, std::strerror(errno));
    return;
  }
  base::WallTime mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  out += base::Sprintf("%s.exists=true isDir=%t size=%d modified=%s\n", name, S_ISDIR(st.st_mode),
                       static_cast<std::int64_t>(st.st_size),
                       base::FormatTime(mtime, "2006-01-02 15:04:05", false));
}

std::string PayloadExeName() {
  std::string n(product::build::kBundledPayloadExeName);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

}  // namespace

void RecordMavlinCompanionEventText(std::string text) {
  Ring& r = TheRing();
  {
    base::MutexLock lock(r.mu);
    r.events[r.next] = MavlinDiagnosticEvent{base::RealClock().WallNow(), text};
    r.next = (r.next + 1) % kRing;
    // next comes back to 0 when the 100th event fills slot 99, so the flag is set with that event
    // and not with the 101st.
    if (r.next == 0) r.wrapped = true;
  }
  // Logged after the lock is released, because mu is a leaf and nothing else may be locked under
  // it.
  log::Printf("Mavlin companion 诊断: %s", text);
}

std::vector<MavlinDiagnosticEvent> MavlinDiagnosticEventsSnapshot() {
  Ring& r = TheRing();
  base::MutexLock lock(r.mu);
  std::vector<MavlinDiagnosticEvent> out;
  // Once wrapped, the older part runs from next to the end. After 103 events next is 3: slots 3 to
  // 99 come first, then 0 to 2 from the insert below.
  if (r.wrapped) out.insert(out.end(), r.events.begin() + r.next, r.events.end());
  out.insert(out.end(), r.events.begin(), r.events.begin() + r.next);
  return out;
}

base::Hook<base::Result<std::string>()>& SelfExecutableHook() {
  static base::Hook<base::Result<std::string>()> hook([]() -> base::Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(base::Error("readlink /proc/self/exe: " + ec.message()));
    return p.string();
  });
  return hook;
}

std::string BuildMavlinCompanionDiagnostics(std::string_view reason) {
  std::string out = base::Sprintf("=== Mavlin companion 启动诊断快照开始: %s ===\n", reason);
  // The system and machine as the kernel names them, as in every other diagnostic record.
  const platform::SystemInfo& system = platform::RunningSystem();
  out += base::Sprintf(
      "time=%s os=%s arch=%s\n",
      base::FormatTime(base::RealClock().WallNow(), "2006-01-02 15:04:05.000", false), system.os,
      system.arch);
  out +=
      "scope=本快照仅包含 Korvalune 侧拉起与 bridge 健康检查；Mavlin "
      "自身日志由反馈导出流程另行收集\n";

  if (auto exe = SelfExecutableHook()(); !exe) {
    out +=
        base::Sprintf("bundled.executable.error=获取 Korvalune 可执行文件失败: %v\n", exe.error());
  } else {
    out += base::Sprintf("korvalune.executable=%s\n", *exe);
    std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
    // The same path as the last candidate the launcher tries, so a missing payload shows up here.
    AppendFile(
        out, "bundled.executable",
        (dir / std::string(product::build::kBundledPayloadDirName) / PayloadExeName()).string());
  }

  // A variable that is unset and one that holds only white space both come back empty, so neither
  // is reported as set.
  auto env = [](std::string_view name) {
    auto v = BridgeEnvHook(name);
    return v ? std::string(base::TrimSpace(*v)) : std::string();
  };
  // Only the presence of the two variables is written, not their values: this text goes to the
  // log.
  if (!env("MAVLIN_BRIDGE_ADDR").empty()) out += "bridge.env.addr.set=true\n";
  if (!env("MAVLIN_BRIDGE_TOKEN").empty()) out += "bridge.env.token.present=true\n";
  if (auto home = config::UserHomeHook(); !home) {
    out += "bridge.config.error=获取用户目录失败: $HOME is not defined\n";
  } else {
    AppendFile(out, "bridge.config", (*home / ".mavlin/mavlin-bridge.json").string());
    MavlinBridgeConfig cfg = ReadMavlinBridgeConfig();
    if (cfg.error) {
      out += base::Sprintf("bridge.read.error=%v\n", cfg.error);
    } else {
      // The variable named base does not hide the namespace: a name before :: is looked up among
      // namespaces and types only.
      std::string base = NormalizeMavlinBaseURL(cfg.addr);
      out += base::Sprintf("bridge.addr=%s\nbridge.token.present=%t\n", base, !cfg.token.empty());
      // The probe needs both address and token. Without them there is no health line at all, so
      // its absence means not tried, not unreachable.
      if (!base.empty() && !cfg.token.empty()) {
        out += base::Sprintf(
            "bridge.health.reachable=%t\n",
            MavlinEndpointReachableWithToken(base + std::string(kMavlinChatPath), cfg.token));
      }
    }
  }

  std::vector<MavlinDiagnosticEvent> events = MavlinDiagnosticEventsSnapshot();
  // The count includes events with an empty text, which the loop skips, so it can exceed the
  // number of lines below.
  out += base::Sprintf("mavlin.launch.recent.events=%d\n", events.size());
  for (const MavlinDiagnosticEvent& e : events) {
    if (e.text.empty()) continue;
    out += base::Sprintf("mavlin.launch.recent[%s] %s\n",
                         base::FormatTime(e.at, "15:04:05.000", false), e.text);
  }
  out += base::Sprintf("=== Mavlin companion 启动诊断快照结束: %s ===", reason);
  return out;
}

void DumpMavlinCompanionDiagnostics(std::string_view reason) {
  log::Print(BuildMavlinCompanionDiagnostics(reason));
}

}  // namespace korvalune::agent
