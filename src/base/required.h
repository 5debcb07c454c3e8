// A collaborator a component cannot do without: a function value with no empty state. It has no
// default constructor and refuses nullptr, so a record of them given to a constructor does not
// compile when one is left out, and the component never checks for a missing one at run time.
//
//   struct Wires { base::Required<void()> sync; };
//   Component c(Wires{.sync = [] { ... }});   // leaving out .sync is a compile error
#pragma once

#include <concepts>
#include <functional>
#include <utility>

namespace korvalune::base {

template <class Signature>
class Required;

template <class R, class... Args>
class Required<R(Args...)> {
 public:
  Required() = delete;
  Required(std::nullptr_t) = delete;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Required> &&
             !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<R, F&, Args...>)
  Required(F&& f)  // NOLINT(google-explicit-constructor): given as a designated field
      : fn_(std::forward<F>(f)) {}

  R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }
  const std::function<R(Args...)>& Function() const { return fn_; }

 private:
  std::function<R(Args...)> fn_;
};

}  // namespace korvalune::base
