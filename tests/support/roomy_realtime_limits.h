// Limits for a test's realtime dictation client: the connection and the writes get room enough
// that a loaded machine (sanitizers, suites side by side) does not send the dictation to
// windows; the finish keeps the product's own bound. Header-only: the suites that include it
// link the speech layer.
#pragma once

#include <chrono>

#include "stt/realtime_dictation.h"

namespace korvalune::test {

inline stt::RealtimeLimits RoomyRealtimeLimits() {
  using namespace std::chrono_literals;
  return {.connect = 30s, .handshake = 30s, .write = 30s};
}

}  // namespace korvalune::test
