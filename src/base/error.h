// Errors as values: a message, the errors it wraps, and an optional typed payload.
//
// An empty Error means success. Two errors are the same error only when they are the same
// object (sentinels compare by identity); Is() and As() search the whole wrapped tree.
//
// Neither an Error nor a Result can be dropped silently: both are [[nodiscard]] types, so every
// function returning one is checked by the compiler. A deliberate discard is written as
// `.IgnoreError()`, never as a cast to void.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace korvalune::base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with its own identity (errors.New).
  explicit Error(std::string message);
  // A new error that wraps causes; the message is already formatted.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A typed error: the payload can be found again with As<T>().
  template <class T>
  static Error Typed(std::string message, T value, std::vector<Error> causes = {}) {
    Error e = Wrap(std::move(message), std::move(causes));
    auto node = std::const_pointer_cast<Node>(e.node_);
    node->payload = std::make_shared<const T>(std::move(value));
    node->type = &typeid(T);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  // Drops this error on purpose: the caller has nothing to do when the operation failed.
  void IgnoreError() const {}
  bool ok() const { return node_ == nullptr; }
  // The message; "<nil>" for the empty error, as Go prints a nil error.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  // Identity: the same error object (copies of one Error are the same error).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The payload of this error itself (not of its causes), when it has type T.
  template <class T>
  const T* Payload() const {
    if (!node_ || !node_->type || *node_->type != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  std::shared_ptr<const Node> node_;
};

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's tree (depth first, err itself first).
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// errors.Join: nullptr-free list of the non-empty errors, messages joined by line feeds.
Error Join(const std::vector<Error>& errs);

// The result type of operations that can fail: std::expected with an Error, which the caller
// must look at (or drop on purpose with IgnoreError()).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT

  // Drops the value or error on purpose.
  void IgnoreError() const {}
};

}  // namespace korvalune::base
