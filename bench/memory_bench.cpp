// The resident memory of the embedded runtime after large request bodies: the built program,
// `korvalune start --embedded`, in a fresh temporary HOME with its control API on a free
// loopback port. Once it answers /status and has sat idle for a while its resident size is the
// start figure; then it is sent a number of request bodies of 1 MB (PUT /mouse/config with the
// token: each is read whole and refused as a payload), sits idle for 5 s and its resident size
// is read again. SIGTERM then ends it, which must give exit status 0.
//
// Arguments: the number of bodies (200 by default).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace korvalune;
namespace fs = std::filesystem;

constexpr std::string_view kStartedLine = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
constexpr std::string_view kToken = "memory-bench-token-0123456789abcdef";
constexpr std::size_t kBodyBytes = 1000000;

int g_bodies = 200;

// VmRSS of the process in bytes; 0 when it cannot be read.
std::uint64_t ResidentBytes(pid_t pid) {
  const std::string status = test::ReadAll("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

void BM_ResidentAfterLargeBodies(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir home("korvalune-memory-bench");
    base::ProcessOptions o;
    o.argv = {KORVALUNE_EXE, "start", "--embedded"};
    o.env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
             "KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0",
             "KORVALUNE_RUNTIME_TOKEN=" + std::string(kToken)};
    auto proc = base::Process::Start(std::move(o));
    if (!proc) return state.SkipWithError("the program did not start");
    const pid_t pid = (*proc)->Pid();

    std::uint16_t port = 0;
    for (int i = 0; i < 300 && port == 0; ++i) {
      const std::string log = test::ReadAll(home.path() / ".korvalune" / "korvalune.log");
      if (const auto at = log.find(kStartedLine); at != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(log.substr(at + kStartedLine.size())));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (port == 0) return state.SkipWithError("no control API address in the log");
    if (!test::RawExchange(port, test::RawRequest("GET", "/status", {}, {}, true))) {
      return state.SkipWithError("/status did not answer");
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::uint64_t before = ResidentBytes(pid);

    const std::string body = "{\"x\":\"" + std::string(kBodyBytes - 8, 'a') + "\"}";
    const std::vector<std::string> headers = {
        "X-Korvalune-Runtime-Token: " + std::string(kToken), "Content-Type: application/json"};
    std::uint64_t peak = 0;
    int answered = 0;
    test::RawConnection conn(port);
    for (int i = 0; i < g_bodies; ++i) {
      if (!conn.Send(test::RawRequest("PUT", "/mouse/config", headers, body))) break;
      auto r = conn.Read(std::chrono::seconds(30));
      if (!r) break;
      ++answered;
      if (i % 20 == 0) peak = std::max(peak, ResidentBytes(pid));
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::uint64_t after = ResidentBytes(pid);

    ::kill(pid, SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto status = (*proc)->Wait(ctx);
    cancel();
    if (answered != g_bodies) return state.SkipWithError("a body was not answered");
    if (!status || status->code != 0) return state.SkipWithError("exit status was not 0");

    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["bodies"] = answered;
    state.counters["rss_start_MiB"] = static_cast<double>(before) / kMiB;
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["rss_after_5s_MiB"] = static_cast<double>(after) / kMiB;
    state.counters["growth_MiB"] = (static_cast<double>(after) - static_cast<double>(before)) / kMiB;
  }
}
BENCHMARK(BM_ResidentAfterLargeBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) g_bodies = std::atoi(argv[1]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
