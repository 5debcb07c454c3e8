// Replays what the recording's finaliser does with a dictation at key release, in order: the
// release mark and the frozen target, the hand-off baseline, the release flush and the early
// calibration flight, the tail fed after release, CloseAndWait, and the trace's completion
// with the copy card when the text could not be written. A late final pass leaves both to the
// session's background finaliser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "core/dictation/stream_session.h"
#include "core/dictation/engine_host.h"
#include "core/trace/voice_trace.h"

namespace korvalune::test {

struct DictationRelease {
  core::DictationStreamResult result;
  // The trace's completion status; empty when the background finaliser completes it.
  std::string status;
  base::SteadyTime released_at{};
  base::SteadyTime returned_at{};  // when CloseAndWait returned
};

// feed_tail feeds the audio that arrives after release (the 300 ms tail hold); between runs
// after the release steps and before the tail.
DictationRelease ReleaseDictation(core::DictationStreamSession& session,
                                  core::DictationEngineHost& host,
                                  const core::VoiceInputLatencyTrace& trace,
                                  const std::function<void()>& feed_tail,
                                  const std::function<void()>& between = {},
                                  base::Clock& clock = base::RealClock());

}  // namespace korvalune::test
