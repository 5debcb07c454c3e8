/*
 * Checks the IMA ADPCM decoder in three ways: each step against a plain arithmetic version, blocks
 * against hand-worked samples and counts, and whole files against libsndfile. Block builds input
 * with a chosen header, and PlainStep gives the expected result of one 4-bit code. For the last
 * check, sox encodes generated signals to WAV files, ReadAdpcmWav pulls out the raw blocks for our
 * decoder, and ReadWithLibsndfile decodes the same file for comparison. That test needs the sox
 * program to be installed.
 */
#include "stt/adpcm.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; RunCommand passes it on so that the child gets the
// same environment.
extern char** environ;

namespace korvalune::stt {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Block(std::int16_t predictor, std::uint8_t index, std::vector<std::uint8_t> data) {
  // The header is the predictor, low byte first, then the step index and a filler byte. For -12345
  // (0xCFC7) the first two bytes are C7 CF.
  Bytes b = {static_cast<std::uint8_t>(predictor & 0xff),
             static_cast<std::uint8_t>((static_cast<std::uint16_t>(predictor) >> 8) & 0xff), index,
             0xAA};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The step written out plainly, the way the algorithm reads, to check the table-driven one.
std::pair<int, int> PlainStep(int code, int predictor, int index) {
  static const int steps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
      25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
      88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
      307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
      1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
      3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
      12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static const int adjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
  int step = steps[index];
  // Each part is shifted, and so rounded down, on its own. With step 7 and code 7 that is 0 + 1 +
  // 3 + 7 = 11; a single (2 * 7 + 1) * 7 / 8 would give 13 and drift from the format.
  int diff = step >> 3;
  if (code & 1) diff += step >> 2;
  if (code & 2) diff += step >> 1;
  if (code & 4) diff += step;
  predictor += (code & 8) ? -diff : diff;
  predictor = std::clamp(predictor, -32768, 32767);
  // The index moves after the step has been used, so a code affects the step size of the next one.
  // Codes with bit 4 set raise it by 2 to 8, the others lower it by 1; from index 0, code 7 leads
  // to index 8, step 16.
  index = std::clamp(index + adjust[code], 0, 88);
  return {predictor, index};
}

// The predictors include both limits and values near them, so clamping is compared as well as
// plain addition.
TEST(DecodeNibble, MatchesThePlainStepForEveryCodeAndIndex) {
  for (int predictor : {-32768, -32000, -1000, -1, 0, 1, 777, 32000, 32767}) {
    for (int index = 0; index <= 88; ++index) {
      for (int code = 0; code < 16; ++code) {
        auto [want_sample, want_index] = PlainStep(code, predictor, index);
        auto [sample, next] = decodeNibble(static_cast<std::uint8_t>(code), predictor, index);
        ASSERT_EQ(sample, want_sample)
            << "code " << code << " index " << index << " p " << predictor;
        ASSERT_EQ(next, want_index) << "code " << code << " index " << index;
      }
    }
  }
}

// A header gives one sample and each byte after it two, so 256 bytes give 1 + 2 * 252 = 505. Fewer
// than 4 bytes hold no full header and give nothing.
TEST(DecodeBlock, SampleCountsAndHeader) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t samples;
  };
  const Case cases[] = {
      {"empty", 0, 0},         {"three bytes", 3, 0},      {"header only", 4, 1},
      {"one data byte", 5, 3}, {"device block", 256, 505},
  };
  for (const Case& c : cases) {
    Bytes b(c.size, 0x35);
    if (c.size >= 2) {
      b[0] = 0x34;
      b[1] = 0x12;
    }
    if (c.size >= 3) b[2] = 10;
    auto pcm = DecodeIMAAdpcmBlockToPCM(b, false);
    ASSERT_EQ(pcm.size(), c.samples) << c.name;
    if (c.samples > 0) {
      EXPECT_EQ(pcm[0], 0x1234) << c.name;
    }
    // Spare capacity would mean that the size was misjudged or the vector grew while decoding.
    EXPECT_EQ(pcm.capacity(), pcm.size()) << c.name << ": reserved at its exact size";
  }
}

TEST(DecodeBlock, NegativePredictorIsSigned) {
  auto pcm = DecodeIMAAdpcmBlockToPCM(Block(-12345, 0, {}), false);
  ASSERT_EQ(pcm.size(), 1u);
  EXPECT_EQ(pcm[0], -12345);
}

// The index is a whole byte and can say 255, but the step table ends at 88. Data bytes follow the
// header so that the steps taken from the limited index are compared too.
TEST(DecodeBlock, StepIndexAbove88ReadsAs88) {
  const auto want = DecodeIMAAdpcmBlockToPCM(Block(0, 88, {0x71, 0x2c, 0xf0}), false);
  for (int index : {89, 120, 255}) {
    EXPECT_EQ(DecodeIMAAdpcmBlockToPCM(
                  Block(0, static_cast<std::uint8_t>(index), {0x71, 0x2c, 0xf0}), false),
              want)
        << index;
  }
}

TEST(DecodeBlock, NibbleOrder) {
  // Code 7 from index 0: diff = 0 + 1 + 3 + 7 = 11, index -> 8. Code 0 then: diff = 16 >> 3.
  // Code 0 from index 0: diff = 0, index stays 0; code 7 then: diff = 11.
  auto low = DecodeIMAAdpcmBlockToPCM(Block(100, 0, {0x07}), false);
  // With true the high half of each byte comes first, so 0x07 is read as 0, then 7.
  auto high = DecodeIMAAdpcmBlockToPCM(Block(100, 0, {0x07}), true);
  EXPECT_EQ(low, (std::vector<std::int16_t>{100, 111, 113}));
  EXPECT_EQ(high, (std::vector<std::int16_t>{100, 100, 111}));
}

TEST(DecodeBlock, SaturatesWithoutWrapping) {
  struct Case {
    std::int16_t predictor;
    std::uint8_t byte;
    std::int16_t limit;
  };
  for (const Case& c : {Case{32000, 0x77, 32767}, Case{-32000, 0xff, -32768}}) {
    // Both halves of 0x77 are the largest step up, and those of 0xff the largest step down. At
    // index 60 the step is 2272, so the first move is 284 + 568 + 1136 + 2272 = 4260: 32000 would
    // pass 32767 at once and must stop there.
    auto pcm = DecodeIMAAdpcmBlockToPCM(
        Block(c.predictor, 60, std::vector<std::uint8_t>(252, c.byte)), false);
    ASSERT_EQ(pcm.size(), 505u);
    for (std::size_t i = 1; i < pcm.size(); ++i) {
      if (c.limit > 0) {
        // A 16-bit wrap would jump to the opposite sign and break the steady direction, even if
        // the last sample happened to be right.
        ASSERT_GE(pcm[i], pcm[i - 1]) << i;
      } else {
        ASSERT_LE(pcm[i], pcm[i - 1]) << i;
      }
    }
    EXPECT_EQ(pcm.back(), c.limit);
  }
}

TEST(DecodeBlocks, RunsOfBlocksAndTails) {
  Bytes first = Block(1000, 20, std::vector<std::uint8_t>(252, 0x3b));
  Bytes second = Block(-500, 5, std::vector<std::uint8_t>(252, 0xc4));
  Bytes two = first;
  two.insert(two.end(), second.begin(), second.end());

  struct Case {
    const char* name;
    std::size_t tail;
    std::size_t samples;
  };
  // Two full blocks give 1010 samples. A tail needs at least one data byte to count: 5 bytes add 3
  // samples and 100 add 1 + 2 * 96 = 193, but a bare 4-byte header adds none, though
  // DecodeIMAAdpcmBlockToPCM alone would give one.
  for (const Case& c : {Case{"no tail", 0, 1010}, Case{"4-byte tail dropped", 4, 1010},
                        Case{"5-byte tail", 5, 1013}, Case{"100-byte tail", 100, 1010 + 193}}) {
    Bytes data = two;
    for (std::size_t i = 0; i < c.tail; ++i) data.push_back(static_cast<std::uint8_t>(i * 37));
    auto pcm = DecodeIMAAdpcmWithBlocksToPCM(data, 256, false);
    ASSERT_EQ(pcm.size(), c.samples) << c.name;
    EXPECT_EQ(pcm[0], 1000) << c.name;
    EXPECT_EQ(pcm[505], -500) << c.name << ": the second block starts from its own header";
    auto one = DecodeIMAAdpcmBlockToPCM(second, false);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), pcm.begin() + 505)) << c.name;
    if (c.tail > 4) {
      // Offset 512 is just past the two 256-byte blocks; the tail must decode as a block of its
      // own, from its own header.
      auto tail = DecodeIMAAdpcmBlockToPCM(std::span(data).subspan(512), false);
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pcm.begin() + 1010)) << c.name;
    }
  }
}

TEST(DecodeBlocks, DegenerateInput) {
  Bytes data(300, 0x11);
  EXPECT_TRUE(DecodeIMAAdpcmWithBlocksToPCM({}, 256, false).empty());
  EXPECT_TRUE(DecodeIMAAdpcmWithBlocksToPCM(data, 0, false).empty());
  EXPECT_TRUE(DecodeIMAAdpcmWithBlocksToPCM(data, -256, false).empty());
  EXPECT_EQ(DecodeIMAAdpcmWithBlocksToPCM(data, 3, false).size(), 0u);
  // 300 / 4 makes 75 full blocks that are nothing but header, and each gives its one sample. The
  // rule that drops a 4-byte tail doesn't apply to full blocks.
  EXPECT_EQ(DecodeIMAAdpcmWithBlocksToPCM(data, 4, false).size(), 75u);
}

// --- Against a decoder written elsewhere -------------------------------------------------

using test::TempDir;

// Runs a program found through PATH and waits for it. Returns its exit code, or -1 if it couldn't
// be started or waited for, or was ended by a signal. The pointers in argv refer to the strings in
// args, the function's own copy, and the list must end with a null.
int RunCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint32_t Le32(const std::string& s, std::size_t at) {
  // Each char goes through uint8_t first, since a negative char would spread its sign over the
  // higher bytes. The top byte is widened to 32 bits unsigned before the shift, as 24 places could
  // reach the sign bit of an int. The caller makes sure that four bytes are there.
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

struct AdpcmWav {
  int block_align = 0;
  Bytes data;
};

AdpcmWav ReadAdpcmWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AdpcmWav out;
  // Chunks start after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size. An
  // unreadable file gives an empty string, so the loop doesn't run and block_align stays 0, which
  // the test rejects.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    std::string id = file.substr(at, 4);
    std::uint32_t size = Le32(file, at + 4);
    if (id == "fmt ") {
      out.block_align = static_cast<std::uint8_t>(file[at + 8 + 12]) |
                        static_cast<std::uint8_t>(file[at + 8 + 13]) << 8;
    } else if (id == "data") {
      // The size is cut to the end of the file, so a chunk claiming more than is there can't run
      // past it.
      out.data.assign(
          file.begin() + static_cast<long>(at + 8),
          file.begin() + static_cast<long>(std::min<std::size_t>(at + 8 + size, file.size())));
    }
    // RIFF pads a chunk of odd size with one byte that its size doesn't count.
    at += 8 + size + (size & 1);
  }
  return out;
}

std::vector<std::int16_t> ReadWithLibsndfile(const std::filesystem::path& path) {
  // Zeroed because libsndfile wants the format field to be 0 when opening for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames));
  // The files are mono, so frames and samples are the same number. The vector is cut to what was
  // really read; a failed open returns it empty, which the test's length check catches.
  out.resize(static_cast<std::size_t>(sf_read_short(f, out.data(), info.frames)));
  sf_close(f);
  return out;
}

TEST(DecodeAgainstReference, SoxEncodedToneAndNoiseMatchLibsndfile) {
  TempDir dir;
  const std::vector<std::vector<std::string>> signals = {
      {"synth", "2", "sine", "440"},
      {"synth", "2", "sine", "300-3000"},
      {"synth", "2", "whitenoise"},
      {"synth", "2", "pinknoise", "vol", "0.3"},
  };
  int n = 0;
  for (const auto& signal : signals) {
    const auto path = dir.path() / ("s" + std::to_string(n++) + ".wav");
    std::vector<std::string> cmd = {"sox", "-n", "-r",        "16000",      "-c",
                                    "1",   "-e", "ima-adpcm", path.string()};
    // The signal goes after the output path, since sox takes effects after the file names.
    cmd.insert(cmd.end(), signal.begin(), signal.end());
    ASSERT_EQ(RunCommand(cmd), 0) << "sox could not encode " << signal[2];

    AdpcmWav wav = ReadAdpcmWav(path);
    ASSERT_EQ(wav.block_align, 256) << signal[2];
    ASSERT_EQ(wav.data.size() % 256, 0u) << signal[2];
    const auto reference = ReadWithLibsndfile(path);
    const auto ours = DecodeIMAAdpcmWithBlocksToPCM(wav.data, 256, false);

    // The reference stops at the recorded sample count, inside the last block.
    ASSERT_GE(reference.size(), 32000u) << signal[2];
    ASSERT_GE(ours.size(), reference.size()) << signal[2];
    ASSERT_LT(ours.size() - reference.size(), 505u) << signal[2];
    for (std::size_t i = 0; i < reference.size(); ++i) {
      ASSERT_EQ(ours[i], reference[i]) << signal[2] << " sample " << i;
    }
  }
}

}  // namespace
}  // namespace korvalune::stt
