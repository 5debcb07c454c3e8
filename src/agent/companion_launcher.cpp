/*
 * Finds the companion's executable relative to this program's own, runs it as a child process and
 * polls until a bridge is found. The free functions at the end work through one process-wide
 * Launcher, which keeps a shared record for each child; a watcher task reaps the child, stores its
 * status and then wakes those who wait. Ensuring a bridge reuses a child that still runs, while
 * opening the workspace starts a new one when no window could be shown. The control address and
 * token must be set before a start, since the child's environment is built then.
 */
#include "agent/companion_launcher.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "agent/companion_diagnostics.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/blocking_pool.h"
#include "log/plain.h"
#include "product/build_identity.h"

namespace korvalune::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the launcher's list, the watcher task and waiting callers, so a record stays valid
// after it leaves the list.
struct Companion {
  std::unique_ptr<base::Process> proc;
  pid_t pid = 0;
  // Set for children started to open the workspace; it makes Watch record an unsuccessful exit.
  bool workspace = false;
  base::OneShotEvent exited;
  base::ExitStatus status;  // written once before `exited` is set
};

// Starting, signalling and waiting for a child's exit are done without mu_. Watch needs mu_ before
// it can set exited, so a thread that waited for exited while holding mu_ would never wake.
class Launcher {
 public:
  // The order matters: a watcher returns only when its child has ended, so joining before the kill
  // would wait for as long as a companion runs.
  ~Launcher() {
    StopAll();
    watchers_.Join();
  }

  void SetControl(std::string addr, std::string token) {
    base::MutexLock lock(mu_);
    addr_ = std::move(addr);
    token_ = std::move(token);
  }

  base::Result<std::shared_ptr<Companion>> Start(const std::string& exe, bool workspace) {
    base::ProcessOptions opts;
    opts.argv = {exe, "--korvalune-managed"};
    opts.dir = fs::path(exe).parent_path().string();
    {
      // Held just long enough to read the address and token; the process start below runs
      // unlocked.
      base::MutexLock lock(mu_);
      opts.env = MavlinManagedEnv(base::CurrentEnv(), addr_, token_);
    }
    auto proc = base::Process::Start(std::move(opts));
    if (!proc) return std::unexpected(proc.error());
    auto c = std::make_shared<Companion>();
    c->pid = (*proc)->Pid();
    c->proc = std::move(*proc);
    c->workspace = workspace;
    // One lock covers both listing the child and posting its watcher. StopAll waits for exited,
    // which only the watcher sets, so it must not find a listed child without one.
    base::MutexLock lock(mu_);
    // Ended records are dropped here, at the next start, rather than when the child ends.
    Prune();
    companions_.push_back(c);
    // The captured c keeps the record alive for the watcher, and this stays valid because the
    // destructor joins the pool.
    watchers_.Post([this, c] { Watch(c); });
    return c;
  }

  // A companion this process started that still runs.
  std::shared_ptr<Companion> Alive() {
    base::MutexLock lock(mu_);
    for (auto& c : companions_) {
      if (!c->exited.IsSet()) return c;
    }
    return nullptr;
  }

  void SetManaged(const std::shared_ptr<Companion>& c) {
    base::MutexLock lock(mu_);
    if (!c->exited.IsSet()) managed_ = c;
  }
  // 0 means that no child is managed.
  pid_t ManagedPID() {
    base::MutexLock lock(mu_);
    return managed_ ? managed_->pid : 0;
  }

  // Returns true when nothing is managed. wait=false returns right after a successful signal and
  // leaves the reaping to the watcher.
  bool Stop(base::Duration timeout, bool wait) {
    std::shared_ptr<Companion> c;
    {
      base::MutexLock lock(mu_);
      c = managed_;
    }
    if (!c) return true;
    // Through the child's own handle: once it is reaped, nothing is sent to its old pid.
    if (base::Error e = c->proc->Signal(SIGKILL)) {
      RecordMavlinCompanionEvent("停止 managed workspace 进程失败: pid=%d error=%v", c->pid, e);
      // Waits even when wait is false: a failed signal may mean that the child is just ending, and
      // only managed_ being cleared shows that.
      return WaitCleared(c, timeout);
    }
    RecordMavlinCompanionEvent("已停止 managed workspace 进程: pid=%d", c->pid);
    if (!wait) {
      base::MutexLock lock(mu_);
      // Cleared here so that ManagedPID gives 0 at once. The comparison keeps a newer child that
      // became managed in the meantime.
      if (managed_ == c) managed_.reset();
      return true;
    }
    return WaitCleared(c, timeout);
  }

  void StopAll() {
    std::vector<std::shared_ptr<Companion>> all;
    {
      base::MutexLock lock(mu_);
      all = std::move(companions_);
      // A moved-from vector has an unspecified content, so it is emptied explicitly before its
      // next use.
      companions_.clear();
      managed_.reset();
    }
    // Every child is signalled before the first wait, so they end side by side and not one after
    // another.
    for (auto& c : all) {
      if (base::Error e = c->proc->Signal(SIGKILL))
        log::Printf("停止 companion 失败: pid=%d error=%v", c->pid, e);
    }
    for (auto& c : all) c->exited.Wait();
  }

 private:
  void Watch(const std::shared_ptr<Companion>& c) {
    auto st = c->proc->Wait(base::Context::Background());
    // Stored before exited is set; that order lets WaitEndpoint read status without a lock once it
    // sees the event. A failed wait stores a default status.
    c->status = st ? *st : base::ExitStatus{};
    // The exit of a child started only for its bridge is not recorded here; WaitEndpoint reports
    // it to the caller that is waiting.
    if (c->workspace && !c->status.Success()) {
      RecordMavlinCompanionEvent("bundled workspace 进程退出: pid=%d error=%v", c->pid,
                                 c->status.String());
    }
    {
      base::MutexLock lock(mu_);
      if (managed_ == c) managed_.reset();
    }
    c->exited.Set();
    cv_.NotifyAll();
  }

  // Waits until managed_ is no longer c, which is also true when another child has taken its
  // place. A zero or negative timeout becomes 5 seconds.
  bool WaitCleared(const std::shared_ptr<Companion>& c, base::Duration timeout) {
    if (timeout <= base::Duration::zero()) timeout = 5s;
    base::MutexLock lock(mu_);
    if (cv_.WaitFor(mu_, timeout, [&]() KORVALUNE_REQUIRES(mu_) { return managed_ != c; })) {
      return true;
    }
    // Recording takes the event ring's lock and logs, so the leaf lock is given up first.
    lock.Unlock();
    RecordMavlinCompanionEvent("等待 managed workspace 退出超时: pid=%d timeout=%v", c->pid,
                               timeout);
    return false;
  }

  // Forgets the companions that ended.
  void Prune() KORVALUNE_REQUIRES(mu_) {
    std::erase_if(companions_,
                  [](const std::shared_ptr<Companion>& c) { return c->exited.IsSet(); });
  }

  // Guards companions_, managed_ and the control API; a leaf lock.
  base::Mutex mu_;
  base::CondVar cv_;  // managed_ changed
  std::vector<std::shared_ptr<Companion>> companions_ KORVALUNE_GUARDED_BY(mu_);
  // The workspace child that the stop functions act on; null when there is none.
  std::shared_ptr<Companion> managed_ KORVALUNE_GUARDED_BY(mu_);
  std::string addr_ KORVALUNE_GUARDED_BY(mu_);
  std::string token_ KORVALUNE_GUARDED_BY(mu_);
  // One watcher a companion, each reaping its child; last, so it is joined before the rest goes.
  base::BlockingPool watchers_;
};

Launcher& TheLauncher() {
  static Launcher launcher;
  return launcher;
}

// c may be null; then only the timeout ends an unsuccessful wait. Each round probes first and
// checks the deadline after, so there is at least one probe even for a tiny timeout. With 1.2s and
// instant probes they fall at 0, 0.5, 1.0 and 1.5s, and the last one ends the wait.
base::Result<MavlinEndpoint> WaitEndpoint(base::Duration timeout,
                                          const std::shared_ptr<Companion>& c) {
  if (timeout <= base::Duration::zero()) timeout = 15s;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = FindMavlinEndpoint();
    if (found) return found;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(base::Errorf("等待 Mavlin bridge 就绪超时: %w", found.error()));
    }
    // With a child the pause ends as soon as it exits. Without one the comma expression sleeps for
    // the same time and yields false.
    bool exited = c ? c->exited.WaitFor(500ms) : (std::this_thread::sleep_for(500ms), false);
    if (exited) {
      // An exit before the bridge answers is an error even with a successful status; only the
      // message differs.
      if (!c->status.Success()) {
        return std::unexpected(
            base::Errorf("Mavlin companion 进程提前退出: %w；最后一次 bridge 检查: %v",
                         base::Error(c->status.String()), found.error()));
      }
      return std::unexpected(
          base::Errorf("Mavlin companion 进程提前退出；最后一次 bridge 检查: %v", found.error()));
    }
  }
}

// Must give the same name as the helper in the diagnostics, or the snapshot would describe a path
// the launcher does not try.
std::string PayloadName() {
  std::string n(product::build::kBundledPayloadExeName);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

}  // namespace

void SetCompanionControlAPI(std::string addr, std::string token) {
  TheLauncher().SetControl(std::move(addr), std::move(token));
}

// For /A/K.app/Contents/MacOS/k and a payload named m, the first entry is
// /A/K.app/Contents/Resources/m.app/Contents/MacOS/m. The payload directory beside the executable
// comes last and is listed for every layout.
std::vector<std::string> BundledMavlinExecutableCandidatesFrom(std::string_view exe) {
  std::vector<std::string> out;
  const std::string n = PayloadName();
  fs::path p(exe);
  fs::path macos = p.parent_path();
  fs::path contents = macos.parent_path();
  fs::path root = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      root.filename().string().ends_with(".app")) {
    out.push_back((root / "Contents/Resources" / (n + ".app") / "Contents/MacOS" / n).string());
  }
  out.push_back(
      (p.parent_path() / std::string(product::build::kBundledPayloadDirName) / n).string());
  return out;
}

base::Result<std::string> BundledMavlinExecutableFrom(std::string_view exe) {
  if (exe.empty()) return std::unexpected(base::Error("Korvalune 可执行文件路径为空"));
  // Overwritten by each candidate that fails, so the caller sees the reason for the last one.
  base::Error last;
  for (const std::string& c : BundledMavlinExecutableCandidatesFrom(exe)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0) {
      last = base::Error(base::Sprintf("stat %s: %s", c, std::strerror(errno)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      last = base::Error(base::Sprintf("Mavlin companion 不是可执行文件: %s", c));
      continue;
    }
    return c;
  }
  return std::unexpected(last ? last : base::Error("未找到 Mavlin companion"));
}

base::Result<std::string> BundledMavlinExecutable() {
  auto exe = SelfExecutableHook()();
  if (!exe) return std::unexpected(exe.error());
  return BundledMavlinExecutableFrom(*exe);
}

// An empty env gains the two fixed entries. {"A=1", "MAVLIN_KORVALUNE_MANAGED=0"} without address
// and token keeps A=1, turns the second entry into =1 and gets MAVLIN_KORVALUNE_RUNTIME_DISABLED=1
// appended.
std::vector<std::string> MavlinManagedEnv(std::vector<std::string> env, std::string_view addr,
                                          std::string_view token) {
  std::vector<std::pair<std::string, std::string>> forced = {
      {"MAVLIN_KORVALUNE_MANAGED", "1"}, {"MAVLIN_KORVALUNE_RUNTIME_DISABLED", "1"}};
  if (!addr.empty()) forced.emplace_back("KORVALUNE_RUNTIME_ADDR", addr);
  if (!token.empty()) forced.emplace_back("KORVALUNE_RUNTIME_TOKEN", token);
  std::vector<bool> seen(forced.size());
  for (std::string& kv : env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    for (size_t i = 0; i < forced.size(); ++i) {
      if (kv.compare(0, eq, forced[i].first) == 0 && eq == forced[i].first.size()) {
        // The loop goes on after a match, so repeated entries of one name are all replaced and no
        // old value is left for the child to pick up.
        kv = forced[i].first + "=" + forced[i].second;
        seen[i] = true;
      }
    }
  }
  for (size_t i = 0; i < forced.size(); ++i) {
    if (!seen[i]) env.push_back(forced[i].first + "=" + forced[i].second);
  }
  return env;
}

base::Result<MavlinEndpoint> EnsureBundledMavlinBridge(base::Duration timeout) {
  auto found = FindMavlinEndpoint();
  if (found) {
    RecordMavlinCompanionEvent("bridge 已存在，无需拉起 companion: endpoint=%s", found->endpoint);
    return found;
  }
  // A bridge that was configured explicitly is not replaced by the bundled one; its failure goes
  // back to the caller.
  if (ExplicitMavlinBridgeConfigured()) {
    RecordMavlinCompanionEvent("显式 bridge 配置不可用，不拉起 bundled companion: %v",
                               found.error());
    return std::unexpected(base::Errorf("Mavlin bridge 不可用: %w", found.error()));
  }
  Launcher& l = TheLauncher();
  std::shared_ptr<Companion> c = l.Alive();
  if (c) {
    // One that is merely slow to open its bridge keeps running; no second one is started.
    RecordMavlinCompanionEvent("bundled companion 仍在运行，等待其 bridge: pid=%d", c->pid);
  } else {
    RecordMavlinCompanionEvent("bridge 不可用，准备拉起 bundled companion: %v", found.error());
    auto exe = BundledMavlinExecutable();
    if (!exe) {
      RecordMavlinCompanionEvent("定位 bundled companion 失败: %v", exe.error());
      return std::unexpected(base::Errorf("未找到 bundled Mavlin companion: %w", exe.error()));
    }
    const std::string cwd = fs::path(*exe).parent_path().string();
    // Not marked as workspace and not made managed, so the workspace stop functions leave this
    // child alone; StopAll still ends it.
    auto started = l.Start(*exe, false);
    if (!started) {
      RecordMavlinCompanionEvent("启动 bundled companion 失败: exe=%s cwd=%s error=%v", *exe, cwd,
                                 started.error());
      return std::unexpected(base::Errorf("启动 Mavlin companion 失败: %w", started.error()));
    }
    c = *started;
    RecordMavlinCompanionEvent("已拉起 bundled companion: exe=%s cwd=%s pid=%d", *exe, cwd, c->pid);
    log::Printf("已启动 Mavlin companion: %s (pid=%d)", *exe, c->pid);
  }
  auto ready = WaitEndpoint(timeout, c);
  // The child is not killed on a failure here. If it still runs, the next call finds it through
  // Alive and waits again.
  if (!ready) {
    RecordMavlinCompanionEvent("等待 bundled companion bridge 失败: pid=%d error=%v", c->pid,
                               ready.error());
    return ready;
  }
  RecordMavlinCompanionEvent("bundled companion bridge 已就绪: endpoint=%s", ready->endpoint);
  return ready;
}

base::Error OpenBundledMavlinWorkspace() {
  // Stays true only when no bridge was found. It turns false when one answered but its window
  // could not be shown, which makes the start below a second launch.
  bool first = true;
  if (auto found = FindMavlinEndpoint()) {
    base::Error e = ShowMavlinWindow(found->endpoint, found->token);
    if (!e) {
      RecordMavlinCompanionEvent("bridge 已可达，已请求显示现有 Mavlin 工作台: endpoint=%s",
                                 found->endpoint);
      return {};
    }
    RecordMavlinCompanionEvent(
        "bridge 已可达但显示现有 Mavlin 工作台失败，回退到二次启动: endpoint=%s error=%v",
        found->endpoint, e);
    first = false;
  } else if (ExplicitMavlinBridgeConfigured()) {
    RecordMavlinCompanionEvent("显式 bridge 配置不可用，不回退到 bundled workspace: %v",
                               found.error());
    return base::Errorf("Mavlin bridge 不可用: %w", found.error());
  }
  auto exe = BundledMavlinExecutable();
  if (!exe) {
    RecordMavlinCompanionEvent("定位 bundled workspace 失败: %v", exe.error());
    return base::Errorf("未找到 bundled Mavlin workspace: %w", exe.error());
  }
  const std::string cwd = fs::path(*exe).parent_path().string();
  auto started = TheLauncher().Start(*exe, true);
  if (!started) {
    RecordMavlinCompanionEvent("启动 bundled workspace 失败: exe=%s cwd=%s error=%v", *exe, cwd,
                               started.error());
    return base::Errorf("启动 Mavlin workspace 失败: %w", started.error());
  }
  // A second launch is not made managed, so the stop functions do not take it for the workspace
  // itself. It is still listed, and StopAll reaches it.
  if (first) TheLauncher().SetManaged(*started);
  RecordMavlinCompanionEvent("已拉起 bundled workspace: exe=%s cwd=%s pid=%d", *exe, cwd,
                             (*started)->pid);
  // Success means that the process was started; its bridge may not answer yet.
  return {};
}

base::Result<MavlinEndpoint> WaitForMavlinEndpoint(base::Duration timeout) {
  return WaitEndpoint(timeout, nullptr);
}

// The zero timeout matters only when the signal fails; the wait that follows then uses the default
// of 5 seconds.
bool StopBundledMavlinWorkspace() { return TheLauncher().Stop(base::Duration::zero(), false); }
bool StopBundledMavlinWorkspaceAndWait(base::Duration timeout) {
  return TheLauncher().Stop(timeout, true);
}
pid_t ManagedMavlinPIDSnapshot() { return TheLauncher().ManagedPID(); }
void StopAllBundledMavlinCompanions() { TheLauncher().StopAll(); }

}  // namespace korvalune::agent
