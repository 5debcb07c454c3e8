// Helpers shared by the configuration tests: a temporary home, file writes and reads, and a
// settled file (what a current build writes) with chosen changes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "config/testing/hermetic_home.h"

namespace korvalune::test {

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_FALSE(base::WriteFileAtomic(path, text, 0600));
}

inline std::string ReadText(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<unreadable>");
}

// The file a current build of the distribution writes for its defaults, changed by edit.
inline std::string SettledFile(std::string_view distribution,
                               const std::function<void(base::Json&)>& edit = {}) {
  base::Json j = config::ToJson(config::DefaultConfigFor(distribution));
  if (edit) edit(j);
  return base::EncodeJSON(j, 2);
}

}  // namespace korvalune::test
