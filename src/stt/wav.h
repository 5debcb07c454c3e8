// Canonical 44-byte WAV header in front of raw PCM.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvalune::stt {

// Returns "RIFF" ... "data" header (linear PCM) followed by pcm unchanged. Length fields are
// truncated to 32 bits. Never fails.
std::string WrapPCMToWAV(std::span<const char> pcm, int sample_rate, int channels,
                         int bits_per_sample);
std::string WrapPCMToWAV(std::span<const std::uint8_t> pcm, int sample_rate, int channels,
                         int bits_per_sample);

}  // namespace korvalune::stt
