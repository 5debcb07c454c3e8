// IMA ADPCM block decoder for the mouse's voice stream.
//
// A block is: predictor (int16 LE), step index (uint8, above 88 read as 88), one reserved
// byte, then two 4-bit codes per byte. A block of n >= 4 bytes decodes to 1 + 2 * (n - 4)
// samples and depends on nothing outside itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvalune::stt {

// One decoding step of code (0..15) from predictor and step index (0..88): the new sample
// (also the next predictor) and the next step index.
std::pair<std::int16_t, int> decodeNibble(std::uint8_t code, int predictor, int step_index);

// Decodes one block; high_nibble_first chooses the order of the two codes in a data byte.
// Fewer than 4 bytes decode to nothing.
std::vector<std::int16_t> DecodeIMAAdpcmBlockToPCM(std::span<const std::uint8_t> block,
                                                   bool high_nibble_first);

// Decodes consecutive blocks of block_size bytes. A tail shorter than a block decodes as a
// short block when it holds at least 5 bytes and is dropped otherwise. A block size of zero
// or below decodes to nothing.
std::vector<std::int16_t> DecodeIMAAdpcmWithBlocksToPCM(std::span<const std::uint8_t> data,
                                                        int block_size, bool high_nibble_first);

// Appends the samples of one block to out (no allocation beyond out's growth); returns the
// number of samples appended. The building block of the two functions above, for callers
// that reuse one buffer.
std::size_t AppendIMAAdpcmBlock(std::span<const std::uint8_t> block, bool high_nibble_first,
                                std::vector<std::int16_t>& out);

// Number of samples a block of n bytes decodes to (0 below 4 bytes).
constexpr std::size_t IMAAdpcmBlockSamples(std::size_t n) { return n < 4 ? 0 : 1 + 2 * (n - 4); }

}  // namespace korvalune::stt
