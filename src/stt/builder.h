// Builds the recogniser the speech-recognition settings ask for.
#pragma once

#include <memory>
#include <span>

#include "config/config.h"
#include "stt/stt.h"

namespace korvalune::stt {

// The environment variable that turns realtime dictation off when it is exactly "0".
inline constexpr const char* kRealtimeDictationEnv = "KORVALUNE_REALTIME_DICTATION";

// The client for the configured provider (matched exactly as stored), or nullptr with a log
// line when the settings are incomplete or name an unknown provider. The cloud recogniser
// takes the first of the resolvers and is wrapped for realtime dictation, with the given
// credentials provider, unless the environment turns that off.
std::shared_ptr<STT> BuildSTT(const config::STTConfig& settings,
                              std::span<const DeviceIDResolver> resolvers = {},
                              RealtimeCredentialsProvider realtime_credentials = nullptr);

}  // namespace korvalune::stt
