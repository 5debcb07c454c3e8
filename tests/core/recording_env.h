// A voice recording wired to a device session's capture devices and to nothing else: the
// mouse counts as connected, every check passes, cards go nowhere.
#pragma once

#include <memory>

#include "core/link/device_session.h"
#include "core/voice/voice_recording.h"

namespace korvalune::test {

inline core::VoiceRecordingEnv CaptureOnlyRecordingEnv(
    std::function<core::DeviceSession&()> session, base::Clock* clock) {
  core::VoiceRecordingEnv env;
  env.clock = clock;
  env.is_connected = [] { return true; };
  env.show_card = [](const notification::CardOption&) {};
  env.show_card_with_actions = [](const notification::CardOption&) { return std::string(); };
  env.dismiss_active_card = [] {};
  env.dismiss_card_for_owner = [](std::string_view) {};
  env.update_card_level = [](std::string_view, double) {};
  env.capture_device = [session] { return session().PCMVoiceCaptureDevice(); };
  env.cancel_capture = [session](const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture) {
    session().CancelCapture(capture);
  };
  return env;
}

}  // namespace korvalune::test
