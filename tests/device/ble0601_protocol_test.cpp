/*
 * Checks the byte-level rules of the 0601 protocol with no radio or device running. Button reports
 * become press and release events measured against the mask a tracker remembers; command replies
 * are matched to the exact bytes sent; voice frames are joined into 256-byte blocks by a
 * reassembler that carries leftovers between pushes. The tracker and reassembler are stateful, so
 * push order matters and the tables build a fresh one for each case.
 */
#include "device/ble0601_protocol.h"

#include <gtest/gtest.h>

#include <numeric>

namespace korvalune::device {
namespace {

// Packs the mask most significant byte first, the order the tracker reads: 0x80010010 becomes 80
// 01 00 10.
Bytes Mask(std::uint32_t m) {
  return {static_cast<std::uint8_t>(m >> 24), static_cast<std::uint8_t>(m >> 16),
          static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
}

constexpr ButtonEvent Press(Button b) { return {b, Action::kPress}; }
constexpr ButtonEvent Release(Button b) { return {b, Action::kRelease}; }

TEST(ButtonTrackerTest, MaskChangesBecomeReleasesThenPresses) {
  struct Case {
    const char* name;
    std::uint32_t before;
    std::uint32_t report;
    // Order counts in the comparison: releases come before presses, and within each group AI
    // precedes voice, which precedes M.
    std::vector<ButtonEvent> events;
  };
  // Voice is the single bit 0x10, while AI (0x80010000) and M (0x80000800) share the top bit, so a
  // button counts as held only when its whole pattern is set. Going from 0x80010000 to 0x80000800
  // keeps the shared bit yet still releases AI and presses M.
  const Case cases[] = {
      {"voice press", 0, 0x00000010, {Press(Button::kVoice)}},
      {"voice release", 0x00000010, 0, {Release(Button::kVoice)}},
      {"AI added while M held", 0x80000800, 0x80010800, {Press(Button::kAI)}},
      {"AI to M", 0x80010000, 0x80000800, {Release(Button::kAI), Press(Button::kM)}},
      {"shared bit alone", 0, 0x80000000, {}},
      {"both at once",
       0,
       0x80010810,
       {Press(Button::kAI), Press(Button::kVoice), Press(Button::kM)}},
      {"all swap",
       0x80010010,
       0x80000800,
       {Release(Button::kAI), Release(Button::kVoice), Press(Button::kM)}},
      {"other bits ignored", 0, 0x0000000F, {}},
      {"AI needs both bits", 0, 0x00010000, {}},
      {"same mask", 0x00000010, 0x00000010, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBLE0601ButtonTracker tracker;
    // A new tracker already behaves as if nothing were held, so a zero starting mask needs no
    // report.
    if (c.before) {
      ASSERT_TRUE(tracker.ApplyNotification(Mask(c.before)).has_value());
    }
    auto events = tracker.ApplyNotification(Mask(c.report));
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(*events, c.events);
    // The state is the whole reported mask, including bits tied to no button: 0x0000000F gives no
    // events but is still stored.
    EXPECT_EQ(tracker.State(), c.report);
  }
}

TEST(ButtonTrackerTest, WrongLengthChangesNothing) {
  CommandBLE0601ButtonTracker tracker;
  ASSERT_TRUE(tracker.ApplyNotification(Mask(0x10)).has_value());
  for (const Bytes& bad : {Bytes{0, 0, 0}, Bytes{0, 0, 0, 0, 0}, Bytes{}}) {
    auto r = tracker.ApplyNotification(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "zudazuv IZO 0601 button report must be exactly 4 bytes");
    EXPECT_EQ(tracker.State(), 0x10u);
  }
  // The release can appear only if the voice press survived the three rejected reports.
  EXPECT_EQ(*tracker.ApplyNotification(Mask(0)), std::vector{Release(Button::kVoice)});
}

TEST(CommandFramesTest, FramesAndReplies) {
  EXPECT_EQ(CommandBLE0601ModelQuery(), (Bytes{0x04, 0x00}));
  EXPECT_EQ(CommandBLE0601DeviceIDQuery(), (Bytes{0x05, 0x00}));
  EXPECT_EQ(CommandBLE0601RecordingCommand(true), (Bytes{0x03, 0x01, 0x01}));
  EXPECT_EQ(CommandBLE0601RecordingCommand(false), (Bytes{0x03, 0x01, 0x00}));

  struct Case {
    Bytes command;
    Bytes reply;
    bool matches;
  };
  // The second byte counts the payload bytes after it, and a reply must have exactly that length.
  // A model reply matches with value 1 or 2 but not 3, and a recording reply must repeat the
  // requested on or off value.
  const Case cases[] = {
      {{0x04, 0x00}, {0x04, 0x01, 0x02}, true},
      {{0x04, 0x00}, {0x04, 0x01, 0x01}, true},
      {{0x04, 0x00}, {0x04, 0x01, 0x03}, false},
      {{0x04, 0x00}, {0x04, 0x02, 0x01}, false},
      {{0x04, 0x00}, {0x04, 0x01, 0x02, 0x00}, false},
      {{0x05, 0x00}, {0x05, 0x03, 0x0A, 0x0B, 0x0C}, true},
      {{0x05, 0x00}, {0x05, 0x03, 0x00, 0x00, 0x00}, false},
      {{0x05, 0x00}, {0x05, 0x03, 0x0A, 0x0B}, false},
      {{0x03, 0x01, 0x01}, {0x03, 0x01, 0x01}, true},
      {{0x03, 0x01, 0x00}, {0x03, 0x01, 0x01}, false},
      {{0x03, 0x01, 0x00}, {0x03, 0x01, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    EXPECT_EQ(CommandBLE0601ReplyMatches(c.command, c.reply), c.matches);
  }
  EXPECT_EQ(ParseCommandBLE0601ModelReply(Bytes{0x04, 0x01, 0x02}), 2);
  EXPECT_EQ(ParseCommandBLE0601DeviceID(Bytes{0x05, 0x03, 0x0A, 0x0B, 0x0C}), "0A0B0C");
  // Each ID byte becomes two uppercase hex digits with leading zeros kept, so AB 00 01 gives
  // AB0001.
  EXPECT_EQ(ParseCommandBLE0601DeviceID(Bytes{0x05, 0x03, 0xab, 0x00, 0x01}), "AB0001");
  EXPECT_EQ(ParseCommandBLE0601DeviceID(Bytes{0x05, 0x03, 0, 0, 0}), "");
  // Recognising a device ID reply looks at its form, so three zero bytes pass here although the
  // same reply fails to match the query above.
  EXPECT_TRUE(IsCommandBLE0601DeviceIDReply(Bytes{0x05, 0x03, 0, 0, 0}));
  EXPECT_FALSE(IsCommandBLE0601RecordingReply(Bytes{0x04, 0x00}, Bytes{0x04, 0x00}));
}

// A frame: offset byte, then `length` payload bytes numbered from `first`.
Bytes Frame(std::uint8_t offset, std::size_t length, std::uint8_t first) {
  Bytes f{offset};
  // Values wrap at 256: a first value of 200 with length 100 runs 200 to 255, then 0 to 43.
  for (std::size_t i = 0; i < length; ++i) f.push_back(static_cast<std::uint8_t>(first + i));
  return f;
}

TEST(VoiceReassemblyTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    std::vector<std::size_t> block_after;  // index of frames that complete a block
    std::size_t pending;
  };
  // The offset byte is the stream position modulo 256. When it differs from the expected one, the
  // partial block is dropped and only bytes past the next 256 boundary are kept: 100 bytes at
  // offset 200 lose 56 and leave 44, while a repeated frame at offset 0 never reaches the boundary
  // and leaves none. A frame without payload also resets, even at the expected offset.
  const Case cases[] = {
      {"three frames fill a block",
       {Frame(0, 100, 0), Frame(100, 100, 100), Frame(200, 100, 200)},
       {2},
       44},
      {"gap discards the partial block", {Frame(0, 100, 0), Frame(200, 100, 0)}, {}, 44},
      {"gap inside a block", {Frame(0, 100, 0), Frame(150, 50, 0)}, {}, 0},
      {"one byte resets", {Frame(0, 100, 0), Bytes{100}}, {}, 0},
      {"empty resets", {Frame(0, 100, 0), Bytes{}}, {}, 0},
      {"exact fill", {Frame(0, 200, 0), Frame(200, 56, 0)}, {1}, 0},
      {"repeat of a frame", {Frame(0, 100, 0), Frame(0, 100, 0)}, {}, 0},
      {"continues across blocks",
       {Frame(0, 246, 0), Frame(246, 246, 0), Frame(236, 246, 0)},
       {1, 2},
       226},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBLE0601VoiceFrameReassembler r;
    std::vector<std::size_t> blocks;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      if (auto block = r.Push(c.frames[i])) {
        EXPECT_EQ(block->size(), 256u);
        blocks.push_back(i);
      }
    }
    EXPECT_EQ(blocks, c.block_after);
    EXPECT_EQ(r.Pending(), c.pending);
  }
}

TEST(VoiceReassemblyTest, BlockBytesComeInOrder) {
  // A stream of 700 bytes cut into frames of 70: two whole blocks, 188 bytes pending.
  Bytes stream(700);
  // Each byte holds its position modulo 256, the same numbering as the offset byte.
  std::iota(stream.begin(), stream.end(), 0);
  CommandBLE0601VoiceFrameReassembler r;
  std::vector<Bytes> blocks;
  // The step must divide the stream length, or the last slice would run past the end. The frame at
  // 210 crosses the first boundary, finishing a block with 46 bytes and carrying 24.
  for (std::size_t pos = 0; pos < stream.size(); pos += 70) {
    Bytes frame{static_cast<std::uint8_t>(pos % 256)};
    frame.insert(frame.end(), stream.begin() + pos, stream.begin() + pos + 70);
    if (auto b = r.Push(frame)) blocks.push_back(*b);
  }
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], Bytes(stream.begin(), stream.begin() + 256));
  EXPECT_EQ(blocks[1], Bytes(stream.begin() + 256, stream.begin() + 512));
  EXPECT_EQ(r.Pending(), 188u);
}

TEST(VoiceReassemblyTest, CarriedBytesStartTheNextBlock) {
  CommandBLE0601VoiceFrameReassembler r;
  r.Push(Frame(0, 100, 0));
  r.Push(Frame(200, 100, 0));  // 100 pending are lost; bytes 56..99 start the next block
  // Offset 44 agrees with the 44 carried bytes, and 212 more fill the block exactly. Starting the
  // values at 144 makes the seam visible, since 99 is followed by 144 and not 100.
  auto block = r.Push(Frame(44, 212, 144));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ((*block)[0], 56);
  EXPECT_EQ((*block)[43], 99);
  EXPECT_EQ((*block)[44], 144);
}

}  // namespace
}  // namespace korvalune::device
