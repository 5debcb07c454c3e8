// The general pasteboard: one plain-text item and a change count that every clear and write
// advances. In-process on Linux; shared by the clipboard write and the card's copy button.
//
// Threads: any; each call is atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hook.h"
#include "base/mutex.h"

namespace korvalune::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Empties the pasteboard; returns the new change count.
  virtual std::int64_t ClearContents();
  // Stores text as the plain-string type; true when stored.
  virtual bool SetString(std::string_view text);
  // The plain string, or nothing when the pasteboard holds none.
  virtual std::optional<std::string> GetString() const;
  std::int64_t ChangeCount() const;

 protected:
  mutable base::Mutex mu_;  // a leaf lock
  std::optional<std::string> text_ KORVALUNE_GUARDED_BY(mu_);
  std::int64_t change_count_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

// The pasteboard every platform call uses; tests replace it for a scope.
extern base::Hook<Pasteboard&()> GeneralPasteboard;

}  // namespace korvalune::platform
