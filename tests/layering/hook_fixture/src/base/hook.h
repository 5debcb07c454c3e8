// Hook<Sig>: the hook type itself declares no hook.
#pragma once
namespace korvalune::base {
template <class Sig>
class Hook;
template <class R, class... Args>
class Hook<R(Args...)> {
 public:
  class Override;
};
}  // namespace korvalune::base
