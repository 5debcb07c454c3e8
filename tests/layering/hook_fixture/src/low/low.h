#pragma once
#include "base/hook.h"
namespace korvalune::low {
extern base::Hook<int()> PrefixedHook;
extern base::Hook<std::shared_ptr<int>(std::shared_ptr<int>,
                                       int)>
    Split;
base::Hook<auto()->int>& FunctionHook();
extern korvalune::base::Hook<void()> QualifiedHook;
using base::Hook;
inline Hook<int()> UsingHook{[] { return 1; }};
// None of these declares a hook: a parameter, a member's Override, comments, a literal.
void Use(base::Hook<int()>& param);
struct Holder {
  std::optional<base::Hook<void()>::Override> installed_;
};
// extern base::Hook<int()> InComment;
/* extern base::Hook<int()> InBlock; */
/*
extern base::Hook<int()> InLongerBlock;
*/
inline const char* kText = "extern base::Hook<int()> InLiteral;";
}  // namespace korvalune::low
