/*
 * Builds commands and decodes reports: identity, key state and voice. A read loop waits for a
 * valid identity until a deadline, and the button tracker turns successive key masks into press
 * and release events. For voice, two packet halves form a pair, a pair and its separately received
 * header form a segment, and segments fill blocks that are queued for the caller. The tracker and
 * the assembler keep state between calls and do no locking, so callers must serialise access and
 * reset them before a new stream.
 */
#include "device/dongle24g_protocol.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"

namespace korvalune::device {

std::array<std::uint8_t, kDongle24GCommandSize> Dongle24GCommand(std::uint8_t code) {
  return {kDongle24GReportID, code, 0, 0, 0, 0, 0, 0};
}

// Bytes 2 to 4 hold the device ID and byte 8 the model, hence the minimum of 9 bytes.
std::pair<Dongle24GDeviceInfo, bool> ParseDongle24GDeviceInfo(std::span<const std::uint8_t> b) {
  if (b.size() < 9 || b[0] != kDongle24GReportID || b[1] != kDongle24GCmdInfo) return {{}, false};
  if (!IsSupportedMouseModelID(b[8]) || !ValidThreeByteHardwareDeviceID(b.subspan(2, 3))) {
    return {{}, false};
  }
  return {{b[8], FormatHardwareDeviceID(b.subspan(2, 3))}, true};
}

// Other reports are skipped without extending the wait: with 2 s allowed, an unrelated report
// after 0.5 s leaves 1.5 s for the next read. A read of zero bytes counts as a timeout.
base::Result<Dongle24GDeviceInfo> Dongle24GReadDeviceInfo(const Dongle24GReadFunc& read,
                                                          base::SteadyTime deadline,
                                                          const base::Clock& clock) {
  std::array<std::uint8_t, kDongle24GReadBufferSize> buf{};
  for (;;) {
    const auto remaining = deadline - clock.Now();
    if (remaining <= base::Duration::zero()) {
      return std::unexpected(base::Error("read device info: timeout"));
    }
    auto n = read(buf, std::chrono::duration_cast<base::Duration>(remaining));
    if (!n) return std::unexpected(base::Errorf("read device info: %w", n.error()));
    if (*n == 0) return std::unexpected(base::Error("read device info: timeout"));
    auto [info, ok] = ParseDongle24GDeviceInfo(std::span(buf).first(std::min(*n, buf.size())));
    if (ok) return info;
  }
}

namespace {

// The order of the rows is the order of events within one poll.
constexpr std::pair<std::uint8_t, Button> kKeyTable[] = {
    {0x80, Button::kAI}, {0x10, Button::kVoice}, {0x40, Button::kM}};

}  // namespace

// The first poll after a reset only records the state, so a key already held gives no press.
// Releases come before presses: from 0x80 to 0x10 yields the release of kAI, then the press of
// kVoice. Bits outside the table yield no event.
std::vector<ButtonEvent> Dongle24GButtonTracker::ApplyPoll(std::span<const std::uint8_t> r) {
  if (r.size() < 3 || r[0] != kDongle24GReportID || r[1] != kDongle24GCmdPoll) return {};
  const std::uint8_t cur = r[2];
  if (!primed_) {
    primed_ = true;
    state_ = cur;
    return {};
  }
  if (cur == state_) return {};
  const std::uint8_t prev = std::exchange(state_, cur);
  std::vector<ButtonEvent> events;
  for (auto [mask, button] : kKeyTable) {
    if ((prev & mask) && !(cur & mask)) events.push_back({button, Action::kRelease});
  }
  for (auto [mask, button] : kKeyTable) {
    if (!(prev & mask) && (cur & mask)) events.push_back({button, Action::kPress});
  }
  return events;
}

void Dongle24GVoiceAssembler::Reset() {
  voice_half1_set_ = false;
  b540_seen_ = false;
  pending_b540_.clear();
  pending_pairs_.clear();
  skip_headers_ = 0;
  skip_pairs_ = 0;
  block_.fill(0);
  block_fill_ = 0;
  // Below any offset, so the first segment is not taken for a step back.
  last_offset_ = -1;
  found_valid_ = false;
  blocks_.clear();
}

// The high half of byte 1 tells which half this is, the low half its index: 0x13 is stored and a
// following 0x23 completes it. A second half with no stored partner, or with another index, is
// dropped, and the stored half is used up either way.
void Dongle24GVoiceAssembler::PushVoicePkt(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < kDongle24GVoicePacketSize) return;
  const std::uint8_t half = pkt[1] >> 4;
  const std::uint8_t idx = pkt[1] & 0x0F;
  if (half == 1) {
    std::copy_n(pkt.begin() + 1, 16, voice_half1_.begin());
    voice_half1_set_ = true;
    voice_half1_idx_ = idx;
    return;
  }
  if (half != 2) return;
  const bool paired = voice_half1_set_ && voice_half1_idx_ == idx;
  voice_half1_set_ = false;
  if (!paired) return;
  if (skip_pairs_ > 0) {
    --skip_pairs_;
    return;
  }
  Pair pair{idx, {}, {}};
  std::copy_n(voice_half1_.begin() + 1, 15, pair.half1.begin());
  std::copy_n(pkt.begin() + 2, 15, pair.half2.begin());
  pending_pairs_.push_back(pair);
  TryMatch();
}

void Dongle24GVoiceAssembler::PushB540(std::span<const std::uint8_t> r) {
  if (r.size() < 8 || r[0] != kDongle24GReportID || r[1] != kDongle24GVoiceHeader) return;
  std::array<std::uint8_t, 4> data{r[4], r[5], r[6], r[7]};
  // A repeated header would otherwise take the pair that belongs to the next one.
  if (b540_seen_ && r[2] == last_b540_seq_ && data == last_b540_data_) return;
  last_b540_seq_ = r[2];
  last_b540_data_ = data;
  b540_seen_ = true;
  if (skip_headers_ > 0) {
    --skip_headers_;
    return;
  }
  pending_b540_.push_back({r[2], r[3], data});
  TryMatch();
}

void Dongle24GVoiceAssembler::TryMatch() {
  while (!pending_b540_.empty() && !pending_pairs_.empty()) {
    const Header h = pending_b540_.front();
    const Pair p = pending_pairs_.front();
    // How far the pair is past the header, in segments modulo 16.
    const int ahead = (p.idx - (h.seq & 0x0F)) & 0x0F;
    if (ahead >= 8) {
      pending_pairs_.pop_front();  // the header of this pair was lost
      continue;
    }
    pending_b540_.pop_front();  // matched, or its pair was lost
    if (ahead != 0) continue;
    pending_pairs_.pop_front();
    std::array<std::uint8_t, kDongle24GSegmentSize> seg;
    std::copy(h.data.begin(), h.data.end(), seg.begin());
    std::copy(p.half1.begin(), p.half1.end(), seg.begin() + 4);
    std::copy(p.half2.begin(), p.half2.end(), seg.begin() + 19);
    WriteSegment(seg, h.offset);
  }
  // Only one side waits here: the other lags, or lost its reports. What is skipped for the
  // entries dropped is bounded by one turn of the sequence number (about a second of audio),
  // so a side that comes back after losing more costs no more than that.
  constexpr std::size_t kSkipLimit = 256;
  for (; pending_b540_.size() > kDongle24GPendingLimit; pending_b540_.pop_front()) {
    skip_pairs_ = std::min(skip_pairs_ + 1, kSkipLimit);
  }
  for (; pending_pairs_.size() > kDongle24GPendingLimit; pending_pairs_.pop_front()) {
    skip_headers_ = std::min(skip_headers_ + 1, kSkipLimit);
  }
}

void Dongle24GVoiceAssembler::WriteSegment(std::span<const std::uint8_t> seg, std::size_t o) {
  // An offset lower than the last one means a new block has begun; the old one is emitted even
  // with gaps, which stay zero.
  if (static_cast<std::ptrdiff_t>(o) < last_offset_ && block_fill_ > 0) EmitBlock();
  last_offset_ = static_cast<std::ptrdiff_t>(o);
  if (o >= kDongle24GBlockSize) return;  // an offset byte never exceeds 255
  seg = seg.first(std::min(seg.size(), kDongle24GBlockSize));
  const std::size_t n = seg.size();
  if (o + n <= kDongle24GBlockSize) {
    std::copy(seg.begin(), seg.end(), block_.begin() + o);
    block_fill_ = std::max(block_fill_, o + n);
  } else {
    // A 34-byte segment starting 10 bytes before the end puts 10 bytes here and 24 in the next
    // block. EmitBlock resets last_offset_, so the next segment, at 24, does not look like a step
    // back.
    const std::size_t first = kDongle24GBlockSize - o;
    std::copy_n(seg.begin(), first, block_.begin() + o);
    block_fill_ = kDongle24GBlockSize;
    EmitBlock();
    std::copy(seg.begin() + first, seg.end(), block_.begin());
    block_fill_ = n - first;
  }
  if (block_fill_ >= kDongle24GBlockSize) EmitBlock();
}

void Dongle24GVoiceAssembler::EmitBlock() {
  if (block_fill_ == 0) return;
  // In an IMA ADPCM block header, byte 2 is the step index, at most 88, and byte 3 is zero. Blocks
  // are discarded until one passes this test; later ones are accepted unchecked.
  if (found_valid_ || (block_[2] <= 88 && block_[3] == 0)) {
    found_valid_ = true;
    blocks_.emplace_back(block_.begin(), block_.end());
  }
  block_.fill(0);
  block_fill_ = 0;
  last_offset_ = -1;
}

}  // namespace korvalune::device
