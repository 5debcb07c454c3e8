/*
 * Turns 4-bit codes into 16-bit samples by adding looked-up differences to a running predictor.
 * The step size and the index movement are merged at compile time into one table, which Step reads
 * for each code. The block functions all go through AppendIMAAdpcmBlock, which takes its starting
 * predictor and index from the block's own header, so no state passes from one block to the next.
 */
#include "stt/adpcm.h"

#include <algorithm>
#include <array>

namespace korvalune::stt {
namespace {

constexpr std::array<std::int32_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<std::int8_t, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8,
                                                     -1, -1, -1, -1, 2, 4, 6, 8};

// For every (step index, code) pair: the signed difference to add to the predictor and the
// next step index. Built once at compile time so a step is two loads, an add and a clamp.
struct StepEntry {
  std::int32_t delta;
  std::uint8_t next_index;
};

// Row index * 16 + code holds the outcome of one code. At index 0 the step is 7, so code 7 gives 0
// + 1 + 3 + 7 = 11 and next index 8; code 15 gives -11 and the same index.
constexpr auto kSteps = [] {
  std::array<StepEntry, 89 * 16> table{};
  for (int index = 0; index < 89; ++index) {
    const std::int32_t step = kStepTable[index];
    for (int code = 0; code < 16; ++code) {
      // Each shift drops its own remainder, so the sum must stay in parts: one multiplication, 7 *
      // 15 / 8, would give 13 instead of 11 and drift from the encoder.
      std::int32_t diff = step >> 3;
      if (code & 1) diff += step >> 2;
      if (code & 2) diff += step >> 1;
      if (code & 4) diff += step;
      // This clamp keeps every later lookup inside the table without a check in Step.
      int next = std::clamp(index + kIndexTable[code], 0, 88);
      table[index * 16 + code] = {(code & 8) ? -diff : diff, static_cast<std::uint8_t>(next)};
    }
  }
  return table;
}();

// Expects code in 0..15 and index in 0..88; neither is checked here, so callers mask and clamp
// first.
inline std::int16_t Step(unsigned code, std::int32_t& predictor, unsigned& index) {
  const StepEntry& e = kSteps[index * 16 + code];
  // The clamped value is carried on as the next predictor: 32760 + 11 continues from 32767.
  predictor = std::clamp(predictor + e.delta, std::int32_t{-32768}, std::int32_t{32767});
  index = e.next_index;
  return static_cast<std::int16_t>(predictor);
}

// Writes 2 * n samples to out, which must already have the room.
template <bool kHighFirst>
void DecodeData(const std::uint8_t* data, std::size_t n, std::int32_t predictor, unsigned index,
                std::int16_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned byte = data[i];
    const unsigned first = kHighFirst ? byte >> 4 : byte & 0x0f;
    const unsigned second = kHighFirst ? byte & 0x0f : byte >> 4;
    *out++ = Step(first, predictor, index);
    *out++ = Step(second, predictor, index);
  }
}

}  // namespace

std::pair<std::int16_t, int> decodeNibble(std::uint8_t code, int predictor, int step_index) {
  std::int32_t p = std::clamp(predictor, -32768, 32767);
  unsigned index = static_cast<unsigned>(std::clamp(step_index, 0, 88));
  const std::int16_t sample = Step(code & 0x0f, p, index);
  return {sample, static_cast<int>(index)};
}

std::size_t AppendIMAAdpcmBlock(std::span<const std::uint8_t> block, bool high_nibble_first,
                                std::vector<std::int16_t>& out) {
  const std::size_t count = IMAAdpcmBlockSamples(block.size());
  if (count == 0) return 0;
  // Going through uint16 restores the sign: bytes 00 80 give 32768, read as -32768.
  const auto predictor =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] | (block[1] << 8)));
  const unsigned index = std::min<unsigned>(block[2], 88);
  const std::size_t start = out.size();
  out.resize(start + count);
  // Taken only after the resize, which may move the buffer.
  std::int16_t* dst = out.data() + start;
  *dst++ = predictor;
  if (high_nibble_first) {
    DecodeData<true>(block.data() + 4, block.size() - 4, predictor, index, dst);
  } else {
    DecodeData<false>(block.data() + 4, block.size() - 4, predictor, index, dst);
  }
  return count;
}

std::vector<std::int16_t> DecodeIMAAdpcmBlockToPCM(std::span<const std::uint8_t> block,
                                                   bool high_nibble_first) {
  std::vector<std::int16_t> out;
  out.reserve(IMAAdpcmBlockSamples(block.size()));
  AppendIMAAdpcmBlock(block, high_nibble_first, out);
  return out;
}

std::vector<std::int16_t> DecodeIMAAdpcmWithBlocksToPCM(std::span<const std::uint8_t> data,
                                                        int block_size, bool high_nibble_first) {
  std::vector<std::int16_t> out;
  if (block_size <= 0 || data.empty()) return out;
  const auto size = static_cast<std::size_t>(block_size);
  const std::size_t whole = data.size() / size;
  const std::size_t rest = data.size() % size;
  out.reserve(whole * IMAAdpcmBlockSamples(size) + (rest > 4 ? IMAAdpcmBlockSamples(rest) : 0));
  for (std::size_t b = 0; b < whole; ++b) {
    AppendIMAAdpcmBlock(data.subspan(b * size, size), high_nibble_first, out);
  }
  // A tail of exactly 4 bytes is a header without codes and is dropped here, although
  // AppendIMAAdpcmBlock alone would make one sample of it.
  if (rest > 4) AppendIMAAdpcmBlock(data.subspan(whole * size), high_nibble_first, out);
  return out;
}

}  // namespace korvalune::stt
