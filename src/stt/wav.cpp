/*
 * Puts a 44-byte PCM header in front of raw samples, writing its numbers through two little-endian
 * helpers; the unsigned-byte overload forwards to the char one.
 */
#include "stt/wav.h"

#include <cstdint>

namespace korvalune::stt {
namespace {

// Lowest byte first, as RIFF requires on any host: 16000 (0x3E80) goes out as 80 3E 00 00.
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string WrapPCMToWAV(std::span<const char> pcm, int sample_rate, int channels,
                         int bits_per_sample) {
  const auto size = static_cast<std::uint32_t>(pcm.size());
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  const auto ch = static_cast<std::uint32_t>(channels);
  const auto bits = static_cast<std::uint32_t>(bits_per_sample);
  std::string out;
  out.reserve(44 + pcm.size());
  out.append("RIFF");
  // Counts what follows this field: 4 for "WAVE", 24 for the format chunk, 8 for the data chunk's
  // header, then the samples.
  Put32(out, 36 + size);
  out.append("WAVEfmt ");
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, static_cast<std::uint16_t>(ch));
  Put32(out, rate);
  // Bytes per second: 16000 Hz, mono, 16-bit gives 16000 * 1 * 16 / 8 = 32000, and the frame size
  // below is 2.
  Put32(out, rate * ch * bits / 8);
  Put16(out, static_cast<std::uint16_t>(ch * bits / 8));
  Put16(out, static_cast<std::uint16_t>(bits));
  out.append("data");
  Put32(out, size);
  out.append(pcm.data(), pcm.size());
  return out;
}

std::string WrapPCMToWAV(std::span<const std::uint8_t> pcm, int sample_rate, int channels,
                         int bits_per_sample) {
  return WrapPCMToWAV(std::span<const char>(reinterpret_cast<const char*>(pcm.data()), pcm.size()),
                      sample_rate, channels, bits_per_sample);
}

}  // namespace korvalune::stt
