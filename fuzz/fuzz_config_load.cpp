// Loads arbitrary bytes as config.json, for both distributions. A load must never crash or
// hang, must always give a usable record, and what it saves must load back unchanged
// without another save.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "log/plain.h"

namespace {

using korvalune::config::Config;
using korvalune::config::LoadReport;

class Discard final : public korvalune::log::Output {
 public:
  void Write(std::string_view) override {}
};

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

const std::filesystem::path& Dir() {
  // Never destroyed, so the clean-up at exit can still use it.
  static const std::filesystem::path* dir = [] {
    // Memory-backed when there is such a folder: every load syncs the file it saves.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "fuzz-config-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    korvalune::log::SetOutput(std::make_shared<Discard>());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Dir(), ignored);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = Dir() / "config.json";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* distribution : {"domestic", "global"}) {
    Check(!korvalune::base::WriteFileAtomic(path, input, 0600), "write input");
    LoadReport first;
    const Config c = korvalune::config::LoadFrom(path, distribution, &first);
    Check(c.distribution == distribution, "distribution follows the build");
    Check(c.button.side_buttons.size() == 2, "two side buttons");
    Check(c.button.b_key_click_threshold_ms > 0, "click threshold");
    Check(korvalune::base::DecodeJSON(korvalune::config::EncodeConfig(c)).has_value(),
          "encodes as JSON");
    if (first.backup) std::filesystem::remove(*first.backup);

    if (!first.saved) continue;
    LoadReport second;
    const Config again = korvalune::config::LoadFrom(path, distribution, &second);
    Check(again == c, "a saved file loads back the same");
    Check(!second.saved, "a saved file is settled");
  }
  return 0;
}
