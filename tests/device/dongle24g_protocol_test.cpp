/*
 * Checks how report bytes from a 2.4G dongle become device information, button events and 256-byte
 * voice blocks. The voice tests build segments with MakeSegment, feed headers to PushB540 and
 * halves to PushVoicePkt, and collect the result with TakeBlocks, which also empties the queue. A
 * partly filled block has to be forced out with EmitBlock first. The block boundary test calls
 * WriteSegment directly, so pairing plays no part in it. The last two tests reassemble an encoded
 * signal and compare it with its source byte for byte.
 */
#include "device/dongle24g_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "adpcm_fixture.h"
#include "support/fake_clock.h"

namespace korvalune::device {
namespace {

using namespace std::chrono_literals;

// The id sits in bytes 2 to 4 and the model in byte 8. The 0xEE bytes between them must not affect
// the result, so they are given a value that would show up in the id.
Bytes Info(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t model) {
  return {0xB5, 0x31, a, b, c, 0xEE, 0xEE, 0xEE, model};
}

TEST(Dongle24GProtocol, ParsesDeviceInformation) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    Dongle24GDeviceInfo info;
  } cases[] = {
      {"model 2", Info(0x0A, 0x1B, 0xFF, 2), true, {2, "0A1BFF"}},
      {"model 1, longer report",
       [] {
         auto b = Info(1, 2, 3, 1);
         b.push_back(9);
         return b;
       }(),
       true,
       {1, "010203"}},
      {"model 0", Info(1, 2, 3, 0), false, {}},
      {"model 3", Info(1, 2, 3, 3), false, {}},
      {"id 000000", Info(0, 0, 0, 2), false, {}},
      {"8 bytes", {0xB5, 0x31, 1, 2, 3, 0, 0, 0}, false, {}},
      {"wrong report", {0xB4, 0x31, 1, 2, 3, 0, 0, 0, 2}, false, {}},
      {"poll reply", {0xB5, 0x32, 1, 2, 3, 0, 0, 0, 2}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, ok] = ParseDongle24GDeviceInfo(c.bytes);
    EXPECT_EQ(ok, c.ok);
    // Also compared for rejected reports: a failed parse must hand back an empty info, not a
    // half-filled one.
    EXPECT_EQ(info, c.info);
  }
}

TEST(Dongle24GProtocol, CommandsAreEightBytes) {
  EXPECT_EQ(Dongle24GCommand(0x62), (std::array<std::uint8_t, 8>{0xB5, 0x62, 0, 0, 0, 0, 0, 0}));
}

// A read that plays a script of results and counts its calls.
struct ScriptedRead {
  std::vector<base::Result<Bytes>> script;
  std::size_t calls = 0;
  Dongle24GReadFunc Func() {
    return [this](std::span<std::uint8_t> buf, base::Duration) -> base::Result<std::size_t> {
      // at() throws past the end of the script, so a reader that asks more often than the case
      // allows fails the test. The returned function holds a pointer to this object, which must
      // therefore outlive it.
      auto r = script.at(calls++);
      if (!r) return std::unexpected(r.error());
      std::copy(r->begin(), r->end(), buf.begin());
      return r->size();
    };
  }
};

TEST(Dongle24GProtocol, ReadDeviceInfoWaitsForAValidReply) {
  test::FakeClock clock;
  const auto deadline = clock.Now() + 2s;
  {
    // The first reply is a key poll and the second has model 3; both must be skipped without
    // ending the read, so the third one is returned.
    ScriptedRead read{{Bytes{0xB5, 0x32, 0x10}, Info(3, 3, 3, 3), Info(0x0A, 0x1B, 0xFF, 2)}};
    auto info = Dongle24GReadDeviceInfo(read.Func(), deadline, clock);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (Dongle24GDeviceInfo{2, "0A1BFF"}));
  }
  {
    // An empty read counts as a time-out and ends the attempt. The valid reply behind it must stay
    // unread, hence one call.
    ScriptedRead read{{Bytes{}, Info(1, 1, 1, 1)}};
    auto info = Dongle24GReadDeviceInfo(read.Func(), deadline, clock);
    EXPECT_EQ(info.error().Message(), "read device info: timeout");
    EXPECT_EQ(read.calls, 1u);
  }
  {
    const base::Error cause("x");
    ScriptedRead read{{std::unexpected(cause)}};
    auto info = Dongle24GReadDeviceInfo(read.Func(), deadline, clock);
    EXPECT_EQ(info.error().Message(), "read device info: x");
    EXPECT_TRUE(base::Is(info.error(), cause));
  }
  {
    ScriptedRead read{{Info(1, 1, 1, 1)}};
    // A deadline equal to the current time has already passed, so a valid reply is not even asked
    // for.
    auto info = Dongle24GReadDeviceInfo(read.Func(), clock.Now(), clock);
    EXPECT_EQ(info.error().Message(), "read device info: timeout");
    EXPECT_EQ(read.calls, 0u);
  }
}

TEST(Dongle24GProtocol, ButtonTrackerTurnsPollsIntoEvents) {
  using E = ButtonEvent;
  // In the third byte of a poll reply 0x80 is AI, 0x40 is M and 0x10 is voice. Going from 0x90 to
  // 0x50 thus releases AI, presses M and leaves voice held.
  const E ai_down{Button::kAI, Action::kPress}, ai_up{Button::kAI, Action::kRelease};
  const E voice_up{Button::kVoice, Action::kRelease}, m_down{Button::kM, Action::kPress};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> masks;  // applied after a reset
    std::vector<E> last;              // events of the last one
  } cases[] = {
      {"first reply only primes", {0x10}, {}},
      {"release of a key held at the start", {0x10, 0x00}, {voice_up}},
      {"press", {0x10, 0x90}, {ai_down}},
      {"releases before presses", {0x10, 0x90, 0x50}, {ai_up, m_down}},
      {"same state", {0x90, 0x90}, {}},
      {"other bits", {0x00, 0x2F}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dongle24GButtonTracker tracker;
    std::vector<E> events;
    // Overwritten on each turn, so the comparison below sees just the events of the final mask.
    for (std::uint8_t m : c.masks) events = tracker.ApplyPoll(Bytes{0xB5, 0x32, m});
    EXPECT_EQ(events, c.last);
  }
  // Primed with no key held. The two rejected reports must also leave the state alone: had the
  // 0x10 of the second been stored, the last poll would find voice already down and give no event.
  Dongle24GButtonTracker tracker;
  (void)tracker.ApplyPoll(Bytes{0xB5, 0x32, 0x00});
  EXPECT_TRUE(tracker.ApplyPoll(Bytes{0xB5, 0x32}).empty()) << "too short";
  EXPECT_TRUE(tracker.ApplyPoll(Bytes{0xB5, 0x40, 0x10}).empty()) << "not a poll reply";
  EXPECT_EQ(tracker.ApplyPoll(Bytes{0xB5, 0x32, 0x10, 0xFF}).size(), 1u);
}

// Reports of one 34-byte segment: the header on the command interface, the pair on the voice one.
struct Segment {
  Bytes header, half1, half2;
};
// Splits 34 bytes into 4 + 15 + 15. The header carries the whole sequence number, the halves just
// its low four bits beside a 1 or 2 for their position: 0x13 gives the tags 0x13 and 0x23. The
// data must hold at least 34 bytes.
Segment MakeSegment(std::uint8_t seq, std::uint8_t offset, std::span<const std::uint8_t> data) {
  Segment s;
  s.header = {0xB5, 0x40, seq, offset, data[0], data[1], data[2], data[3]};
  s.half1 = {0x00, static_cast<std::uint8_t>(0x10 | (seq & 0x0F))};
  s.half1.insert(s.half1.end(), data.begin() + 4, data.begin() + 19);
  s.half2 = {0x00, static_cast<std::uint8_t>(0x20 | (seq & 0x0F))};
  s.half2.insert(s.half2.end(), data.begin() + 19, data.begin() + 34);
  return s;
}
Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(Dongle24GProtocol, AssemblerPairsHalvesAndHeaders) {
  const Bytes data = [] {
    Bytes d(34);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i + 1);
    d[2] = 0;  // a plausible step index and reserved byte at offset 0
    d[3] = 0;
    return d;
  }();
  const Segment seg = MakeSegment(0x13, 0, data);
  auto emitted_prefix = [&](Dongle24GVoiceAssembler& a) {
    // One segment fills 34 of 256 bytes, so without this call there would be no block to take.
    a.EmitBlock();
    auto blocks = a.TakeBlocks();
    return blocks.size() == 1 ? Bytes(blocks[0].begin(), blocks[0].begin() + 34) : Bytes{};
  };
  {
    SCOPED_TRACE("pair first, then header");
    Dongle24GVoiceAssembler a;
    a.PushVoicePkt(seg.half1);
    a.PushVoicePkt(seg.half2);
    EXPECT_EQ(a.PendingPairs(), 1u);
    a.PushB540(seg.header);
    EXPECT_EQ(emitted_prefix(a), data);
  }
  {
    SCOPED_TRACE("header first, then pair");
    Dongle24GVoiceAssembler a;
    a.PushB540(seg.header);
    a.PushVoicePkt(seg.half1);
    a.PushVoicePkt(seg.half2);
    EXPECT_EQ(emitted_prefix(a), data);
  }
  {
    SCOPED_TRACE("halves of different pairs are both lost");
    Dongle24GVoiceAssembler a;
    Bytes other = seg.half2;
    other[1] = 0x24;
    a.PushVoicePkt(seg.half1);
    a.PushVoicePkt(other);
    a.PushVoicePkt(seg.half2);  // its first half was dropped with the mismatch
    EXPECT_EQ(a.PendingPairs(), 0u);
  }
  {
    SCOPED_TRACE("a repeated header counts once, whatever its offset; after another, again");
    Dongle24GVoiceAssembler a;
    Bytes moved = seg.header;
    moved[3] = 100;
    a.PushB540(seg.header);
    a.PushB540(moved);
    EXPECT_EQ(a.PendingHeaders(), 1u);
    // A different header in between makes the old sequence number count as new again, so the count
    // goes 1, 2, 3.
    a.PushB540(MakeSegment(0x14, 34, data).header);
    a.PushB540(seg.header);
    EXPECT_EQ(a.PendingHeaders(), 3u);
  }
  {
    SCOPED_TRACE("pending lists keep the newest 32");
    Dongle24GVoiceAssembler headers, pairs;
    // Headers and pairs go to separate assemblers; in a single one they would match up and nothing
    // would be left waiting.
    for (int i = 0; i < 40; ++i) {
      const Segment s = MakeSegment(static_cast<std::uint8_t>(i), 0, data);
      headers.PushB540(s.header);
      pairs.PushVoicePkt(s.half1);
      pairs.PushVoicePkt(s.half2);
    }
    EXPECT_EQ(headers.PendingHeaders(), 32u);
    EXPECT_EQ(pairs.PendingPairs(), 32u);
  }
}

TEST(Dongle24GProtocol, AssemblerBlockBoundaries) {
  {
    SCOPED_TRACE("a segment at 238 ends the block and carries 16 bytes over");
    Dongle24GVoiceAssembler a;
    a.WriteSegment(Filled(34, 0), 204);
    // 238 + 34 is 272, so 18 bytes finish this block and 16 open the next.
    a.WriteSegment(Filled(34, 7), 238);
    auto blocks = a.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][237], 0);
    EXPECT_EQ(blocks[0][238], 7);
    EXPECT_EQ(blocks[0][255], 7);
    a.WriteSegment(Filled(34, 9), 16);  // follows on, not a step back
    // This block begins with four 7s, which leaves its reserved byte nonzero. It is still emitted,
    // because the plausibility check ended with the first good block.
    a.EmitBlock();
    blocks = a.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(Bytes(blocks[0].begin(), blocks[0].begin() + 51), [] {
      Bytes b(16, 7);
      b.resize(50, 9);
      b.push_back(0);
      return b;
    }());
  }
  {
    SCOPED_TRACE("a segment that goes back ends the block");
    Dongle24GVoiceAssembler a;
    a.WriteSegment(Filled(34, 0), 0);
    a.WriteSegment(Filled(34, 1), 34);
    // Offset 68 would follow on; 0 lies behind it, so the block is closed with its bytes from 68
    // onwards unwritten.
    a.WriteSegment(Filled(34, 2), 0);
    auto blocks = a.TakeBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][40], 1);
    EXPECT_EQ(blocks[0][70], 0) << "the rest of an early-ended block is zero";
  }
  {
    SCOPED_TRACE("an implausible leading block is dropped, later ones are not");
    Dongle24GVoiceAssembler a;
    Bytes bad(34, 0);
    // 0x59 is 89, one past the highest step index of IMA ADPCM, 88.
    bad[2] = 0x59;
    a.WriteSegment(bad, 0);
    a.EmitBlock();
    EXPECT_TRUE(a.TakeBlocks().empty());
    Bytes reserved(34, 0);
    reserved[3] = 1;
    a.WriteSegment(reserved, 0);
    a.EmitBlock();
    EXPECT_TRUE(a.TakeBlocks().empty());
    a.WriteSegment(Filled(34, 0), 0);
    a.EmitBlock();
    a.WriteSegment(bad, 0);
    a.EmitBlock();
    // The good block ends the search, so the bad one after it is kept and both are counted.
    EXPECT_EQ(a.TakeBlocks().size(), 2u);
    a.Reset();
    a.WriteSegment(bad, 0);
    a.EmitBlock();
    EXPECT_TRUE(a.TakeBlocks().empty()) << "a reset starts the search again";
  }
}

// A stream of 17 blocks (128 whole segments) sent as the receiver sends it: the header stream
// and the voice stream each in order, their interleaving varied, some headers sent twice.
TEST(Dongle24GProtocol, GeneratedStreamReassemblesToTheSource) {
  // A block holds 505 samples: one in its 4-byte header and two in each of the other 252 bytes.
  // Seventeen blocks are 4352 bytes, the shortest run of whole blocks that also divides into whole
  // 34-byte segments.
  const Bytes source = test::EncodeBlocks(test::TestSignal(17 * 505));
  ASSERT_EQ(source.size(), 17 * kDongle24GBlockSize);
  std::vector<Segment> segments;
  for (std::size_t pos = 0, k = 0; pos < source.size(); pos += 34, ++k) {
    // The offset is the position within a block, which the cast to eight bits yields: position 272
    // becomes 16.
    segments.push_back(MakeSegment(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(pos),
                                   std::span(source).subspan(pos, 34)));
  }
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Bytes> headers, voice;
    for (const Segment& s : segments) {
      headers.push_back(s.header);
      if (rng() % 5 == 0) headers.push_back(s.header);
      voice.push_back(s.half1);
      voice.push_back(s.half2);
    }
    Dongle24GVoiceAssembler a;
    Bytes out;
    std::size_t h = 0, v = 0;
    // Two voice reports belong to one header, so v is weighed against 2 * h. With h at 10, a v of
    // 37 forces a header; with v at 21, an h of 19 bars one. Once one stream is used up, the rest
    // of the other follows without a limit.
    while (h < headers.size() || v < voice.size()) {
      // Either stream may run ahead of the other by up to 16 reports.
      const bool take_header =
          v >= voice.size() ||
          (h < headers.size() && (v > 2 * h + 16 || rng() % 3 == 0) && !(2 * h > v + 16));
      if (take_header) {
        a.PushB540(headers[h++]);
      } else {
        a.PushVoicePkt(voice[v++]);
      }
      for (const Bytes& b : a.TakeBlocks()) out.insert(out.end(), b.begin(), b.end());
    }
    a.EmitBlock();
    // The final segment ends exactly on a block boundary, so nothing may be left over to emit.
    EXPECT_TRUE(a.TakeBlocks().empty());
    EXPECT_EQ(out, source);
  }
}

// The receiver's two streams as its two readers see them when one falls behind or a report is
// lost: only the segments whose header or pair is gone are missing, everything else lands at its
// own offset. A wrong pairing would shift the rest of the capture and garble it.
TEST(Dongle24GProtocol, ALostReportOrALateReaderCostsOnlyItsOwnSegments) {
  const Bytes source = test::EncodeBlocks(test::TestSignal(17 * 505));
  const std::size_t n = source.size() / 34;  // 128 segments
  struct Side {
    std::size_t lag = 0;  // each report comes this many segments late
    // The reader is held from the first segment until the second is due, then reads them all.
    std::pair<std::size_t, std::size_t> stall = {};
    std::optional<std::size_t> lost = {};
    std::size_t Due(std::size_t k) const {
      // With a stall of {0, 40}, segments 0 to 39 all fall due at 40. The default {0, 0} matches
      // no segment.
      return (k >= stall.first && k < stall.second ? stall.second : k) + lag;
    }
  };
  struct Case {
    const char* name;
    Side headers, pairs;
    // A lag of 20 exceeds the 16 values of a half's tag, so segments 0 and 16 wait together under
    // the same low bits and the tag alone cannot tell them apart.
    std::vector<std::size_t> missing;  // segments not in the output
  } cases[] = {
      {"pairs 20 segments behind", Side{}, Side{.lag = 20}, {}},
      {"headers 20 segments behind", Side{.lag = 20}, Side{}, {}},
      // Past the 32 that wait, the oldest are dropped, and so are their partners when they come.
      // (The header due with the burst comes first: one more is dropped.)
      {"the pair reader held for 40 segments", {}, {.stall = {0, 40}}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"the header reader held for 40 segments", {.stall = {0, 40}}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"the pair reader held from the 60th segment to the 100th",
       {},
       {.stall = {60, 100}},
       {60, 61, 62, 63, 64, 65, 66, 67, 68}},
      {"a second half lost", {}, {.lost = 20}, {20}},
      {"a header lost", {.lost = 50}, {}, {50}},
      {"a second half lost while the pairs lag", {}, {.lag = 10, .lost = 70}, {70}},
      {"a header lost while the headers lag", {.lag = 10, .lost = 99}, {}, {99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dongle24GVoiceAssembler a;
    Bytes out;
    std::size_t h = 0, p = 0;
    // One step is the time of one segment. Headers go before pairs within it, which is why a burst
    // of 40 pairs meets 41 waiting headers and loses nine, while a burst of 40 headers meets 40
    // pairs and loses eight.
    for (std::size_t t = 0; h < n || p < n; ++t) {
      for (; h < n && c.headers.Due(h) <= t; ++h) {
        // An empty optional equals no index, so cases without a loss never get here.
        if (h == c.headers.lost) continue;
        a.PushB540(MakeSegment(static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h * 34),
                               std::span(source).subspan(h * 34, 34))
                       .header);
      }
      for (; p < n && c.pairs.Due(p) <= t; ++p) {
        // Offset 0 is a filler: the offset travels in the header, and just the halves are used
        // here.
        const Segment s =
            MakeSegment(static_cast<std::uint8_t>(p), 0, std::span(source).subspan(p * 34, 34));
        a.PushVoicePkt(s.half1);
        if (p != c.pairs.lost) a.PushVoicePkt(s.half2);
      }
      for (const Bytes& b : a.TakeBlocks()) out.insert(out.end(), b.begin(), b.end());
    }
    a.EmitBlock();
    for (const Bytes& b : a.TakeBlocks()) out.insert(out.end(), b.begin(), b.end());
    // The source with the missing segments zeroed, less the blocks no segment reached.
    auto missing = [&](std::size_t k) {
      return std::find(c.missing.begin(), c.missing.end(), k) != c.missing.end();
    };
    Bytes want;
    for (std::size_t block = 0; block * 256 < source.size(); ++block) {
      bool reached = false;
      // Segments can straddle blocks, so the walk starts with the one covering the block's first
      // byte: block 1 starts at 256 / 34, segment 7.
      for (std::size_t k = block * 256 / 34; k * 34 < (block + 1) * 256 && k < n; ++k) {
        reached = reached || !missing(k);
      }
      // With 60 to 68 missing, block 8 has no data at all and is absent rather than zero. Segment
      // 59 ends at offset 248 of block 7 and segment 69 starts at 42 of block 9, a step back that
      // closes block 7.
      if (!reached) continue;
      for (std::size_t i = block * 256; i < (block + 1) * 256; ++i) {
        want.push_back(missing(i / 34) ? 0 : source[i]);
      }
    }
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace korvalune::device
