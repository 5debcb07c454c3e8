// The answer of a diagnostics export asked for through the control API.
#pragma once

#include <string>

namespace korvalune::core {

struct DiagnosticExportResult {
  bool ok = false;
  std::string file_path;  // the feedback file, on success
  std::string message;    // the error's text, on failure
};

}  // namespace korvalune::core
