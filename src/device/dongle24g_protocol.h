// The 2.4 GHz USB receiver's report protocol: 8-byte commands, the device-information and
// key-poll replies, and the voice assembler that rebuilds the mouse's 256-byte IMA ADPCM blocks
// from voice headers (command interface) and voice packet pairs (voice interface). Pure data
// handling: nothing here locks, reads or writes; the device guards these objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "device/mouse_device.h"

namespace korvalune::device {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kDongle24GVendorID = 0x32C2;
inline constexpr std::uint16_t kDongle24GProductID = 0x0022;
inline constexpr std::uint16_t kDongle24GCommandUsagePage = 0xFFB5;
inline constexpr std::uint16_t kDongle24GVoiceUsagePage = 0xFF07;

inline constexpr std::uint8_t kDongle24GReportID = 0xB5;
inline constexpr std::uint8_t kDongle24GCmdInfo = 0x31;
inline constexpr std::uint8_t kDongle24GCmdPoll = 0x32;
inline constexpr std::uint8_t kDongle24GCmdRestore = 0x60;
inline constexpr std::uint8_t kDongle24GCmdVoiceStart = 0x62;
inline constexpr std::uint8_t kDongle24GCmdVoiceStop = 0x63;
inline constexpr std::uint8_t kDongle24GVoiceHeader = 0x40;

inline constexpr std::size_t kDongle24GCommandSize = 8;
inline constexpr std::size_t kDongle24GReadBufferSize = 64;
inline constexpr std::size_t kDongle24GVoicePacketSize = 17;
inline constexpr std::size_t kDongle24GSegmentSize = 34;
inline constexpr std::size_t kDongle24GBlockSize = 256;
inline constexpr std::size_t kDongle24GPendingLimit = 32;

// B5 <code> 00 00 00 00 00 00.
std::array<std::uint8_t, kDongle24GCommandSize> Dongle24GCommand(std::uint8_t code);

// The identity the receiver reports for its mouse; the zero value means none.
struct Dongle24GDeviceInfo {
  std::uint8_t model_id = 0;
  std::string device_id;  // six upper-case hexadecimal digits
  bool IsZero() const { return model_id == 0 && device_id.empty(); }
  friend bool operator==(const Dongle24GDeviceInfo&, const Dongle24GDeviceInfo&) = default;
};

// The identity in a device-information reply (B5 31 id0 id1 id2 x x x model), and whether the
// bytes are one: at least 9 bytes, model 1 or 2, id not all zero.
std::pair<Dongle24GDeviceInfo, bool> ParseDongle24GDeviceInfo(std::span<const std::uint8_t> b);

// Reads one input report of the command interface into buf within timeout: the number of
// bytes (0 when nothing arrived) or the read's error.
using Dongle24GReadFunc =
    std::function<base::Result<std::size_t>(std::span<std::uint8_t> buf, base::Duration timeout)>;

// Reads reports until a valid device-information reply arrives; anything else is skipped.
// "read device info: timeout" when the deadline passes or a read returns nothing, "read device
// info: %w" around a read error.
base::Result<Dongle24GDeviceInfo> Dongle24GReadDeviceInfo(const Dongle24GReadFunc& read,
                                                          base::SteadyTime deadline,
                                                          const base::Clock& clock);

// The last key state seen on the receiver; turns key-poll replies into press and release events.
class Dongle24GButtonTracker {
 public:
  // Releases first, then presses, each in the order AI (0x80), voice (0x10), M (0x40). The first
  // reply after a reset only records the keys already held.
  std::vector<ButtonEvent> ApplyPoll(std::span<const std::uint8_t> report);
  void Reset() { *this = {}; }

 private:
  std::uint8_t state_ = 0;
  bool primed_ = false;
};

// Rebuilds ADPCM blocks from one capture's voice headers (B5 40 seq off d0..d3) and voice
// packets (17 bytes: report number, half<<4 | pair index, 15 payload bytes). A header and the
// pair whose index is seq & 0x0F form one 34-byte segment at the header's offset.
//
// Each interface delivers its reports in order, each on its own reader, so one side may run
// ahead of the other. The oldest waiting header goes with the oldest waiting pair; when their
// indices differ, a report was lost on the side that is behind, which drops it. A side that
// lags past the pending limit drops its partners' oldest entries, and its own reports for them
// are skipped when they come: a late reader never shifts the rest of the capture.
class Dongle24GVoiceAssembler {
 public:
  void PushVoicePkt(std::span<const std::uint8_t> pkt);
  void PushB540(std::span<const std::uint8_t> report);
  // Writes one segment at offset; a segment that goes back ends the current block.
  void WriteSegment(std::span<const std::uint8_t> segment, std::size_t offset);
  // Ends the current block (partial or not); the device calls it to flush at stop.
  void EmitBlock();
  // Moves the finished blocks out.
  std::vector<Bytes> TakeBlocks() { return std::exchange(blocks_, {}); }
  void Reset();

  std::size_t PendingHeaders() const { return pending_b540_.size(); }
  std::size_t PendingPairs() const { return pending_pairs_.size(); }

 private:
  struct Header {
    std::uint8_t seq;
    std::uint8_t offset;
    std::array<std::uint8_t, 4> data;
  };
  struct Pair {
    std::uint8_t idx;
    std::array<std::uint8_t, 15> half1;
    std::array<std::uint8_t, 15> half2;
  };
  void TryMatch();

  std::array<std::uint8_t, 16> voice_half1_{};
  bool voice_half1_set_ = false;
  std::uint8_t voice_half1_idx_ = 0;
  std::uint8_t last_b540_seq_ = 0;
  std::array<std::uint8_t, 4> last_b540_data_{};
  bool b540_seen_ = false;
  std::deque<Header> pending_b540_;
  std::deque<Pair> pending_pairs_;
  std::size_t skip_headers_ = 0;  // headers whose pairs were dropped unmatched
  std::size_t skip_pairs_ = 0;    // pairs whose headers were dropped unmatched
  std::array<std::uint8_t, kDongle24GBlockSize> block_{};
  std::size_t block_fill_ = 0;
  std::ptrdiff_t last_offset_ = -1;
  bool found_valid_ = false;
  std::vector<Bytes> blocks_;
};

}  // namespace korvalune::device
