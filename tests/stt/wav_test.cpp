/*
 * Checks the 44-byte header that WrapPCMToWAV puts before the samples, field by field at fixed
 * offsets, and that the samples follow it unchanged. The two readers rebuild little-endian numbers
 * byte by byte, so the checks don't depend on the host's byte order.
 */
#include "stt/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korvalune::stt {
namespace {

std::uint32_t Le32(const std::string& s, std::size_t at) {
  // char may be signed: without the uint8_t casts, the byte 0xAC of 44100 (44 AC 00 00) would
  // sign-extend and spoil the higher bits.
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}
std::uint16_t Le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) |
                                    static_cast<std::uint8_t>(s[at + 1]) << 8);
}

TEST(WrapPCMToWAV, HeaderFields) {
  struct Case {
    std::size_t pcm;
    int rate, channels, bits;
    std::uint32_t byte_rate;
    std::uint16_t align;
  };
  // In the 12-bit case 8000 * 1 * 12 / 8 gives byte rate 12000, while align 12 / 8 truncates to 1,
  // so rate * align would not give the byte rate.
  for (const Case& c : {Case{0, 16000, 1, 16, 32000, 2}, Case{32000, 16000, 1, 16, 32000, 2},
                        Case{7, 44100, 2, 16, 176400, 4}, Case{3, 8000, 1, 12, 12000, 1}}) {
    std::string pcm(c.pcm, '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    std::string wav = WrapPCMToWAV(pcm, c.rate, c.channels, c.bits);
    ASSERT_EQ(wav.size(), 44 + c.pcm);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32(wav, 4), 36 + c.pcm);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le32(wav, 16), 16u);
    EXPECT_EQ(Le16(wav, 20), 1);
    EXPECT_EQ(Le16(wav, 22), c.channels);
    EXPECT_EQ(Le32(wav, 24), static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(Le32(wav, 28), c.byte_rate);
    EXPECT_EQ(Le16(wav, 32), c.align);
    EXPECT_EQ(Le16(wav, 34), c.bits);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(Le32(wav, 40), c.pcm);
    EXPECT_EQ(wav.substr(44), pcm);
  }
}

}  // namespace
}  // namespace korvalune::stt
