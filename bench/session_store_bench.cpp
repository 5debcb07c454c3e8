// The session store with many conversations: reading the file and writing it again. Both should
// grow in proportion to the number of conversations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/session_store.h"
#include "base/file.h"

namespace {

using namespace korvalune;

class StoreFile {
 public:
  explicit StoreFile(std::int64_t keys) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "korvalune-store-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in tmpl with the name it picked, so dir_ may be set only
    // after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::map<std::string, agent::SessionData, std::less<>> sessions;
    for (std::int64_t i = 0; i < keys; ++i) {
      sessions["codex:slot_" + std::to_string(i)] = {"thread-" + std::to_string(i), i};
    }
    // A returned error converts to true, so a failed write ends the run instead of leaving a
    // benchmark to time a missing store.
    if (base::WriteFileAtomic(Path(), agent::SessionStore::Encode(sessions, {}, ""), 0600)) {
      std::abort();
    }
  }
  ~StoreFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path Path() const { return dir_ / "sessions.json"; }

 private:
  std::filesystem::path dir_;
};

void BM_LoadStore(benchmark::State& state) {
  StoreFile file(state.range(0));
  for (auto _ : state) {
    // A new store on each pass keeps the file read inside the timed loop; slot_0 exists for any
    // count above zero.
    agent::SessionStore store(file.Path());
    benchmark::DoNotOptimize(store.Get("codex:slot_0"));
  }
  state.SetComplexityN(state.range(0));
}
// The sizes are 1024, 4096, 16384 and 65536 conversations, and Complexity fits the times against
// them.
BENCHMARK(BM_LoadStore)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void BM_SaveStore(benchmark::State& state) {
  StoreFile file(state.range(0));
  agent::SessionStore store(file.Path());
  std::int64_t turn = 0;
  // The turn number rises on each pass, so no two saves in a run carry equal data.
  for (auto _ : state) store.Save("codex", {"thread", ++turn});
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SaveStore)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace

BENCHMARK_MAIN();
