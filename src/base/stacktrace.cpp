#include "base/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace korvalune::base {

std::string CurrentStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": demangle the name between '(' and '+'.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += fmt::format("\t{}\n", line);
  }
  return out;
}

}  // namespace korvalune::base
