// When a recording's key went down: what the key binding hands the recording it starts.
//
// Threads: any; nothing here holds state.
#pragma once

#include "base/clock.h"

namespace korvalune::core {

// When the key went down and, for a long press, when the long press began (zero otherwise).
struct RecordingTiming {
  base::SteadyTime button_pressed_at{};
  base::SteadyTime long_press_triggered_at{};
  bool continuous = false;
};

}  // namespace korvalune::core
