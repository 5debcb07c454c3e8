/*
 * Builds errors as shared nodes and searches their trees. Copies of an Error share one node, so
 * identity survives copying, while two errors built from equal text stay different.
 */
#include "base/error.h"

namespace korvalune::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr, nullptr})) {}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  Error e;
  // The node is created non-const because Typed() casts const away to fill in the payload; writing
  // to a const object would be undefined.
  e.node_ = std::make_shared<Node>(Node{std::move(message), std::move(causes), nullptr, nullptr});
  return e;
}

const std::string& Error::Message() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->message : nil;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> none;
  return node_ ? node_->causes : none;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::string message;
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) message += '\n';
    message += e.Message();
    kept.push_back(e);
  }
  // When all inputs are successes the result is empty too, so it tests as success.
  if (kept.empty()) return {};
  return Error::Wrap(std::move(message), std::move(kept));
}

}  // namespace korvalune::base
