// The idle resident cost of the embedded runtime: the built program, `korvalune start
// --embedded`, in a fresh temporary HOME with the default configuration, no mouse (no receiver
// on the HID bus, no Bluetooth on this platform) and its control API on a free loopback port.
// Once it answers /status it sits idle for a while; then, over a measuring window, the bench
// counts its wake-ups (context switches of all its threads, short-lived workers included), the
// CPU time it used and the log bytes it wrote, and reads its resident size and thread count at
// the window's end. SIGTERM then ends it, which must give exit status 0.
//
// Arguments: idle seconds before the window, window seconds. The window's figures per thread go
// to standard error, busiest first, by the threads' names.
//
// A second case measures the same program with a receiver connected and idle: the App as the
// embedded start builds it, in this process, over the scripted receiver (the end-to-end world).
// Only the program's threads count: those that came up while the world started it (with the
// workers they start), not the bench's own nor the world's fakes, which were there before.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#ifdef KORVALUNE_IDLE_RECEIVER
#include "e2e/e2e_world.h"
#endif

namespace {

using namespace korvalune;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStartedLine = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kExitLimit = std::chrono::seconds(30);

std::string ReadFile(const fs::path& p) { return test::ReadAll(p); }

// One thread's counts over the window.
struct TaskCounts {
  std::uint64_t switches = 0;  // context switches: each one ends a stretch on a CPU
  std::uint64_t cpu_ns = 0;    // time on a CPU
};

std::uint64_t StatusField(const std::string& status, std::string_view name) {
  const std::string key = std::string(name) + ":";
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
}

std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base::Sprintf("/proc/%d/task", pid), ec)) {
    out.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return out;
}

// Which threads a window counts.
using Keep = std::function<bool(pid_t tid)>;

std::string ThreadName(pid_t pid, pid_t tid) {
  std::string name = ReadFile(base::Sprintf("/proc/%d/task/%d/comm", pid, tid));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name.empty() ? "?" : name;
}

// The live threads' counts from /proc; a thread that ends while it is read is left out.
std::map<pid_t, TaskCounts> ProcCounts(pid_t pid, const Keep& keep) {
  std::map<pid_t, TaskCounts> out;
  for (const pid_t tid : Threads(pid)) {
    if (!keep(tid)) continue;
    const fs::path dir = base::Sprintf("/proc/%d/task/%d", pid, tid);
    std::istringstream sched(ReadFile(dir / "schedstat"));
    TaskCounts c;
    if (!(sched >> c.cpu_ns)) continue;
    const std::string status = ReadFile(dir / "status");
    c.switches = StatusField(status, "voluntary_ctxt_switches") +
                 StatusField(status, "nonvoluntary_ctxt_switches");
    out.emplace(tid, c);
  }
  return out;
}

// Software perf counters (context switches, task clock) on every thread of a process, each
// inherited by the threads that thread starts: a short-lived worker's counts end up in the
// counter of the thread that started it, where /proc forgets them when the worker ends. Opening
// them can be refused (perf_event_paranoid); Ok() tells.
class PerfCounters {
 public:
  PerfCounters(pid_t pid, const Keep& keep) {
    // Threads started while the list is read are picked up by a second pass.
    for (int pass = 0; pass < 2; ++pass) {
      for (const pid_t tid : Threads(pid)) {
        if (fds_.contains(tid) || !keep(tid)) continue;
        auto cs = Open(tid, PERF_COUNT_SW_CONTEXT_SWITCHES);
        auto clock = cs ? Open(tid, PERF_COUNT_SW_TASK_CLOCK) : std::nullopt;
        if (!clock) {
          if (errno == ESRCH) continue;  // ended meanwhile
          fds_.clear();
          return;
        }
        fds_.emplace(tid, std::pair(std::move(*cs), std::move(*clock)));
      }
    }
  }
  bool Ok() const { return !fds_.empty(); }

  std::map<pid_t, TaskCounts> Read() const {
    std::map<pid_t, TaskCounts> out;
    for (const auto& [tid, fds] : fds_) out[tid] = {Value(fds.first), Value(fds.second)};
    return out;
  }

 private:
  // The counter, or nothing with errno set.
  static std::optional<base::UniqueFd> Open(pid_t tid, std::uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = config;
    attr.inherit = 1;
    const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return base::UniqueFd(static_cast<int>(fd));
  }
  static std::uint64_t Value(const base::UniqueFd& fd) {
    std::uint64_t v = 0;
    return ::read(fd.Get(), &v, sizeof v) == sizeof v ? v : 0;
  }

  std::map<pid_t, std::pair<base::UniqueFd, base::UniqueFd>> fds_;
};

// The process's user + system CPU time (all its threads, ended ones included; clock ticks).
std::chrono::nanoseconds ProcessCPU(pid_t pid) {
  const std::string stat = ReadFile(base::Sprintf("/proc/%d/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 2));  // field 3 on
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000ULL / ticks);
}

std::string RandomToken() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 32; ++i) t += "0123456789abcdef"[rd() % 16];
  return t;
}

// The port named by the start line of the log, once it is there.
std::optional<std::uint16_t> StartedPort(const fs::path& log) {
  const std::string text = ReadFile(log);
  const auto at = text.find(kStartedLine);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text.find('\n', at);
  if (end == std::string::npos) return std::nullopt;  // the line is still being written
  return static_cast<std::uint16_t>(
      std::stoi(text.substr(at + kStartedLine.size(), end - at - kStartedLine.size())));
}

std::string LogTail(const fs::path& log) {
  const std::string text = ReadFile(log);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// The figures of one window: the per-thread deltas, busiest first, and their sum.
struct Window {
  double seconds = 0;
  bool perf = false;  // else /proc: threads that ended in the window are not counted
  std::vector<std::pair<pid_t, TaskCounts>> threads;
  std::map<pid_t, std::string> names;
  TaskCounts total;
  std::uint64_t log_bytes = 0;
};

// Counts the kept threads of pid over length; log (when given) is the program's log file. The
// process's CPU time stands in for the threads' when perf counters are refused and every thread
// is kept.
Window Measure(pid_t pid, const fs::path* log, std::chrono::seconds length, const Keep& keep,
               bool whole_process) {
  Window w;
  PerfCounters perf(pid, keep);
  w.perf = perf.Ok();
  auto sample = [&] { return w.perf ? perf.Read() : ProcCounts(pid, keep); };
  const auto before = sample();
  const auto cpu_before = ProcessCPU(pid);
  const auto log_before = log ? fs::file_size(*log) : 0;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  const auto after = sample();
  const auto cpu_after = ProcessCPU(pid);
  const auto log_after = log ? fs::file_size(*log) : 0;
  w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& [tid, a] : after) {
    TaskCounts d = a;  // a thread born in the window counts whole
    if (auto it = before.find(tid); it != before.end()) {
      d.switches -= it->second.switches;
      d.cpu_ns -= it->second.cpu_ns;
    }
    w.total.switches += d.switches;
    w.total.cpu_ns += d.cpu_ns;
    w.threads.emplace_back(tid, d);
  }
  for (const auto& [tid, counts] : after) w.names.emplace(tid, ThreadName(pid, tid));
  std::sort(w.threads.begin(), w.threads.end(),
            [](const auto& a, const auto& b) { return a.second.switches > b.second.switches; });
  // Without perf, the process's own CPU time counts the ended threads too (in clock ticks).
  if (!w.perf && whole_process) {
    w.total.cpu_ns = static_cast<std::uint64_t>((cpu_after - cpu_before).count());
  }
  w.log_bytes = log_after >= log_before ? log_after - log_before : 0;
  return w;
}

void Report(benchmark::State& state, const Window& w, double rss_kib, double threads) {
  state.counters["wakeups_per_s"] = static_cast<double>(w.total.switches) / w.seconds;
  state.counters["cpu_ms_per_s"] = static_cast<double>(w.total.cpu_ns) / 1e6 / w.seconds;
  state.counters["rss_MiB"] = rss_kib / 1024;
  state.counters["threads"] = threads;
  state.counters["log_B_per_s"] = static_cast<double>(w.log_bytes) / w.seconds;

  if (!w.perf) state.SetLabel("no perf counters: threads that ended in the window are missing");

  std::fprintf(stderr, "per thread over %.1f s%s (thread: wake-ups/s, CPU µs/s):\n", w.seconds,
               w.perf ? ", with the workers it started" : "");
  for (const auto& [tid, d] : w.threads) {
    if (d.switches == 0) continue;
    std::fprintf(stderr, "  %s (tid %d): %.2f, %.1f\n", w.names.at(tid).c_str(), tid,
                 static_cast<double>(d.switches) / w.seconds,
                 static_cast<double>(d.cpu_ns) / 1e3 / w.seconds);
  }
}

void BM_IdleEmbeddedRuntime(benchmark::State& state) {
  const auto idle = std::chrono::seconds(state.range(0));
  const auto window_length = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    test::TempDir home("korvalune-idle");
    const fs::path log = home.path() / ".korvalune" / "korvalune.log";
    const std::string token = RandomToken();
    base::ProcessOptions o;
    o.argv = {KORVALUNE_EXE, "start", "--embedded"};
    // The whole environment: no proxy, no display, nothing of the caller's.
    o.env = std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                     "KORVALUNE_RUNTIME_ADDR=127.0.0.1:0",
                                     "KORVALUNE_RUNTIME_TOKEN=" + token};
    auto started = base::Process::Start(std::move(o));
    if (!started) {
      state.SkipWithError(("start: " + started.error().Message()).c_str());
      return;
    }
    base::Process& proc = **started;

    // Started: the log names the port and /status answers with the token.
    std::optional<std::uint16_t> port;
    for (const auto limit = Clock::now() + kStartLimit; !port && Clock::now() < limit;) {
      if (proc.TryWait()) break;
      port = StartedPort(log);
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto status =
        port ? test::RawExchange(
                   *port, test::RawRequest("GET", "/status",
                                           {"X-Korvalune-Runtime-Token: " + token}, {}, true))
             : std::nullopt;
    if (!status || status->status != 200) {
      state.SkipWithError(("the runtime did not come up:\n" + LogTail(log)).c_str());
      return;
    }

    std::this_thread::sleep_for(idle);
    if (auto early = proc.TryWait()) {
      state.SkipWithError(("ended while idle: " + early->String() + "\n" + LogTail(log)).c_str());
      return;
    }
    const Window w = Measure(
        proc.Pid(), &log, window_length, [](pid_t) { return true; }, true);
    const std::string proc_status = ReadFile(base::Sprintf("/proc/%d/status", proc.Pid()));
    const double rss_kib = static_cast<double>(StatusField(proc_status, "VmRSS"));
    const double threads = static_cast<double>(StatusField(proc_status, "Threads"));

    if (base::Error err = proc.Signal(SIGTERM)) {
      state.SkipWithError(("SIGTERM: " + err.Message()).c_str());
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitLimit);
    const auto exit = proc.Wait(ctx);
    cancel();
    if (!exit || !exit->Success()) {
      const std::string how = exit ? exit->String() : "still running after SIGTERM";
      state.SkipWithError((how + "\n" + LogTail(log)).c_str());
      return;
    }

    Report(state, w, rss_kib, threads);
  }
}
BENCHMARK(BM_IdleEmbeddedRuntime)
    ->Args({10, 10})
    ->ArgNames({"idle_s", "window_s"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

#ifdef KORVALUNE_IDLE_RECEIVER
void BM_IdleConnectedReceiver(benchmark::State& state) {
  const auto idle = std::chrono::seconds(state.range(0));
  const auto window_length = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    test::WorldOptions options;
    options.cards = false;  // the embedded start, as shipped
    options.link = test::MouseLink::kReceiver;
    test::E2EWorld world(options);
    const pid_t pid = ::getpid();
    const std::vector<pid_t> around = Threads(pid);
    const std::set<pid_t> others(around.begin(), around.end());
    if (!world.Start()) {
      state.SkipWithError("the program did not come up with the receiver");
      return;
    }
    std::this_thread::sleep_for(idle);
    const Window w = Measure(
        pid, nullptr, window_length, [&](pid_t tid) { return !others.contains(tid); }, false);
    std::size_t threads = 0;
    for (const pid_t tid : Threads(pid)) threads += others.contains(tid) ? 0 : 1;
    const std::string status = ReadFile(base::Sprintf("/proc/%d/status", pid));
    Report(state, w, static_cast<double>(StatusField(status, "VmRSS")),
           static_cast<double>(threads));
    if (world.QuitThroughAPI() != 0) state.SkipWithError("the runtime did not end with 0");
  }
}
BENCHMARK(BM_IdleConnectedReceiver)
    ->Args({10, 10})
    ->ArgNames({"idle_s", "window_s"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
