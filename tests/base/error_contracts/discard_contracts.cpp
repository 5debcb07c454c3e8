// Compiled by clang with -Xclang -verify: every dropped error below must draw the warning its
// line names, and the deliberate discards must pass without a word. If Error or Result ever
// lose [[nodiscard]], the warnings go missing and this fails.
#include <functional>

#include "base/error.h"

// The expected diagnostics must stay on the line they belong to.
// clang-format off

namespace korvalune::base {

Error Close();
Result<int> Read();
Result<bool> Flag();

struct Port {
  virtual ~Port() = default;
  virtual Error Send() = 0;
};

void Dropped(Port& port, const std::function<Result<int>()>& next) {
  Close();     // expected-warning {{ignoring return value of function declared with 'nodiscard' attribute}}
  Read();      // expected-warning {{ignoring return value of function declared with 'nodiscard' attribute}}
  port.Send(); // expected-warning {{ignoring return value of function declared with 'nodiscard' attribute}}
  next();      // expected-warning {{ignoring return value of function declared with 'nodiscard' attribute}}
  [] { return Error("lambda"); }();  // expected-warning {{ignoring return value of function declared with 'nodiscard' attribute}}
}

int Deliberate(Port& port) {
  Close().IgnoreError();
  port.Send().IgnoreError();
  Flag().IgnoreError();
  if (Error e = Close()) return -1;
  Result<int> r = Read();
  return r ? *r : 0;
}

}  // namespace korvalune::base
