// GET /status against the control API server on 127.0.0.1 with 1, 16 and 100 concurrent
// keep-alive clients (p50/p99 per request), and the time from starting the server to its
// first /status answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "cmd/control_api.h"
#include "support/raw_http_client.h"

namespace {

using namespace korvalune;
using Clock = std::chrono::steady_clock;

// A runtime with a configuration and no agents, mouse, permissions or issues.
class BenchStatusSource final : public core::RuntimeStatusSource {
 public:
  std::shared_ptr<device::MouseDevice> CurrentDevice() const override { return nullptr; }
  std::string NoDeviceReadiness() const override { return "disconnected"; }
  std::optional<ConfigFacts> Config() const override { return ConfigFacts{"global", "en-US"}; }
  std::optional<AgentFacts> Agents() const override { return AgentFacts{}; }
  core::PermissionRegistry* Permissions() const override { return nullptr; }
  base::Json DeviceIssues() const override { return base::Json::array(); }
  std::optional<base::Json> VoiceTarget() const override { return std::nullopt; }
  std::string RedactId(std::string_view id) const override { return std::string(id); }
};

cmd::ControlHandlers Handlers() {
  // Static because the handler runs on behalf of the server after this function has returned, and
  // it keeps using the source's address.
  static const BenchStatusSource source;
  cmd::ControlHandlers h;
  h.status = [] { return core::BuildRuntimeStatus(&source, "1.0.0", {}); };
  h.token = "bench-token";
  return h;
}

std::uint16_t PortOf(const cmd::ControlServer& s) {
  return static_cast<std::uint16_t>(std::stoi(s.Address().substr(10)));
}

void BM_StatusKeepAlive(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // Port 0 lets the system pick a free port, which PortOf then reads back.
  auto server = cmd::StartControlServer("127.0.0.1:0", cmd::NewControlRouter(Handlers()));
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::uint16_t port = PortOf(**server);
  const std::string request = test::RawRequest("GET", "/status");
  constexpr int kPerClient = 200;
  std::vector<double> latencies;
  std::int64_t requests = 0;
  for (auto _ : state) {
    // Each client thread appends only to its own vector, so no lock is needed. The outer vector
    // has its full size before the threads start, and it is read only after they are joined.
    std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        // Connecting happens before the first clock reading, so it counts toward the iteration's
        // time but not toward the request latencies.
        test::RawConnection conn(port);
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = Clock::now();
          // A failed exchange ends this client early. Only answered requests leave a latency, and
          // the request count is taken from those.
          if (!conn.Send(request) || !conn.Read()) return;
          per[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& v : per) {
      requests += static_cast<std::int64_t>(v.size());
      latencies.insert(latencies.end(), v.begin(), v.end());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // Percentiles are read by index from the sorted list: 200 latencies give entries 100 and 198.
    // The p99 index stays below the size for any non-empty list.
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  static_cast<void>((*server)->Shutdown(std::chrono::seconds(2)));  // measured, not checked
}
// Real time matters here because the main thread mostly waits in join, and its CPU time would
// inflate the request rate.
BENCHMARK(BM_StatusKeepAlive)
    ->Arg(1)
    ->Arg(16)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ColdStartToFirstStatus(benchmark::State& state) {
  const std::string request = test::RawRequest("GET", "/status", {}, {}, true);
  for (auto _ : state) {
    auto server = cmd::StartControlServer("127.0.0.1:0", cmd::NewControlRouter(Handlers()));
    if (!server || !test::RawExchange(PortOf(**server), request)) {
      state.SkipWithError("no answer");
      return;
    }
    // Stopping and destroying the server are not part of a start, so the clock is paused. Each
    // iteration then begins with no server left from the one before.
    state.PauseTiming();
    static_cast<void>((*server)->Shutdown(std::chrono::seconds(2)));
    server->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartToFirstStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
