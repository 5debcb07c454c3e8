// The write guard of a test's own writes, which no user and no newer recording takes over: it
// lets every run through. Tests of the gates themselves build theirs from a WriteGate.
#pragma once

#include "base/error.h"
#include "core/text/typing.h"

namespace korvalune::test {

inline core::text::DictationWriteGuard OpenGuard() {
  return [] { return base::Error(); };
}

}  // namespace korvalune::test
