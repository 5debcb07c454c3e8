// Voice fixtures: a known PCM signal encoded as the mouse's 256-byte IMA ADPCM blocks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/ble0601_protocol.h"
#include "stt/adpcm.h"

namespace korvalune::test {

// A 440 Hz tone with a slow swell, 16 kHz.
inline std::vector<std::int16_t> TestSignal(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const double amp = 6000.0 + 4000.0 * std::sin(2 * M_PI * 3 * t);
    out[n] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * 440 * t));
  }
  return out;
}

// Encodes 505 samples per block, low nibble first; each code is the one whose decoded value
// lands nearest the signal, so the decoder's own arithmetic tracks the encoder exactly.
inline device::Bytes EncodeBlocks(const std::vector<std::int16_t>& pcm) {
  device::Bytes out;
  int index = 0;
  for (std::size_t start = 0; start + 505 <= pcm.size(); start += 505) {
    int predictor = pcm[start];
    out.push_back(static_cast<std::uint8_t>(predictor & 0xFF));
    out.push_back(static_cast<std::uint8_t>((predictor >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(index));
    out.push_back(0);
    std::uint8_t pending = 0;
    for (std::size_t i = 1; i < 505; ++i) {
      int best_code = 0, best_err = 1 << 30, best_pred = 0, best_index = 0;
      // Silence once the decoder has settled on it: code 0 decodes to 0 at the smallest step
      // and keeps that step, so it is the nearest code (the search would find the same).
      const bool settled = predictor == 0 && index == 0 && pcm[start + i] == 0;
      for (int code = 0; code < (settled ? 1 : 16); ++code) {
        auto [sample, next] = stt::decodeNibble(static_cast<std::uint8_t>(code), predictor, index);
        const int err = std::abs(sample - pcm[start + i]);
        if (err < best_err) {
          best_err = err;
          best_code = code;
          best_pred = sample;
          best_index = next;
        }
      }
      predictor = best_pred;
      index = best_index;
      if (i % 2 == 1) {
        pending = static_cast<std::uint8_t>(best_code);
      } else {
        out.push_back(static_cast<std::uint8_t>(pending | best_code << 4));
      }
    }
  }
  return out;
}

// What the device must deliver for these blocks: each block decoded on its own, as PCM bytes.
inline device::Bytes ExpectedPCM(const device::Bytes& adpcm) {
  device::Bytes pcm;
  for (std::size_t off = 0; off + device::kBLE0601VoiceBlockSize <= adpcm.size();
       off += device::kBLE0601VoiceBlockSize) {
    auto samples = stt::DecodeIMAAdpcmBlockToPCM(
        std::span<const std::uint8_t>(adpcm).subspan(off, device::kBLE0601VoiceBlockSize), false);
    for (auto s : samples) {
      pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
  }
  return pcm;
}

inline std::vector<std::int16_t> Samples(const device::Bytes& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
  }
  return out;
}

}  // namespace korvalune::test
