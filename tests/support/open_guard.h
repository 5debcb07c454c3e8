// The write guard of a test's own writes, which no user and no newer recording takes over: it
// lets every run through. Tests of the gates themselves build theirs from a WriteGate. And the
// target in front as a key press captures it, for a channel a test opens itself.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "core/text/typing.h"

namespace korvalune::test {

inline core::text::DictationWriteGuard OpenGuard() {
  return [] { return base::Error(); };
}

// The target in front now; none when it cannot be typed into (nothing in front, or this program).
inline std::optional<core::text::TextTarget> TargetInFront(const core::text::TextInput& typing) {
  base::Result<core::text::TextTarget> t = typing.CaptureTypingTarget();
  if (!t) return std::nullopt;
  return *std::move(t);
}

}  // namespace korvalune::test
