#include "base/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvalune::base {
namespace {

constexpr std::size_t kMaxFrames = 64;

void IgnoreError(void*, const char*, int) {}

// Read once from the running binary and the libraries it loaded; safe for any thread.
backtrace_state* State() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The functions at one code address from the line tables: the inlined ones first, the one
// that holds them last.
struct Place {
  std::string function;
  std::string file;
  int line = 0;
};

// The symbol-table entry holding pc: its mangled name, which names the function in full
// where the line tables give only its short name.
struct Symbol {
  std::string name;
  std::uintptr_t offset = 0;
  bool found = false;
};

Symbol SymbolAt(backtrace_state* state, std::uintptr_t pc) {
  Symbol sym;
  backtrace_syminfo(
      state, pc,
      [](void* data, std::uintptr_t pc, const char* name, std::uintptr_t start, std::uintptr_t) {
        if (!name) return;
        auto& s = *static_cast<Symbol*>(data);
        s = {Demangle(name), pc - start, true};
      },
      IgnoreError, &sym);
  return sym;
}

}  // namespace

// Not inlined: the frame it skips is its own.
[[gnu::noinline]] std::string CurrentStack() {
  backtrace_state* state = State();
  if (!state) return {};
  std::vector<std::uintptr_t> pcs;
  backtrace_simple(
      state, 1,
      [](void* data, std::uintptr_t pc) {
        auto& v = *static_cast<std::vector<std::uintptr_t>*>(data);
        if (pc != UINTPTR_MAX) v.push_back(pc);  // UINTPTR_MAX: past the outermost frame
        return v.size() < kMaxFrames ? 0 : 1;
      },
      IgnoreError, &pcs);

  // One line per frame, inlined calls included: "\t<function> at <file>:<line>" from the line
  // tables, "\t<function>+0x<offset>" from the symbol table, "\t0x<pc>" when neither knows it.
  // Line tables without function names (clang's -g1) take the name from the symbol table.
  std::string out;
  for (const std::uintptr_t pc : pcs) {
    std::vector<Place> places;
    backtrace_pcinfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          if (function || file) {
            static_cast<std::vector<Place>*>(data)->push_back(
                {function ? function : "", file ? file : "", line});
          }
          return 0;
        },
        IgnoreError, &places);
    const Symbol sym = SymbolAt(state, pc);
    if (places.empty()) {
      out += sym.found ? fmt::format("\t{}+{:#x}\n", sym.name, sym.offset)
                       : fmt::format("\t{:#x}\n", pc);
      continue;
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Place& p = places[i];
      const bool outer = i + 1 == places.size();
      std::string name;
      if (p.function.empty()) {
        name = outer && sym.found ? sym.name : fmt::format("{:#x}", pc);
      } else {
        name = outer && sym.found && !p.function.starts_with("_Z") ? sym.name
                                                                     : Demangle(p.function.c_str());
      }
      out += p.file.empty() ? fmt::format("\t{}\n", name)
                            : fmt::format("\t{} at {}:{}\n", name, p.file, p.line);
    }
  }
  return out;
}

}  // namespace korvalune::base
