#pragma once
#include "base/hook.h"
namespace korvalune::base {
// Without the namespace's prefix inside base: both are declarations.
Hook<void(std::string_view where)>& UncaughtTaskHook();
extern Hook<int()> BareInBase;
}  // namespace korvalune::base
