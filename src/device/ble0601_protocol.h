// The mouse's Bluetooth LE command protocol "0601": one GATT service with a key-state, a voice
// and a command characteristic. Key masks become press and release events, voice notifications
// are reassembled into 256-byte ADPCM blocks, and command frames are built and their replies
// matched. Pure data handling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/mouse_device.h"

namespace korvalune::device {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBLE0601ServiceUUID = "2EB70001-C5F5-4F60-9FB8-838830DAEA50";
inline constexpr std::string_view kBLE0601ButtonCharUUID = "2EB70002-C5F5-4F60-9FB8-838830DAEA50";
inline constexpr std::string_view kBLE0601VoiceCharUUID = "2EB70003-C5F5-4F60-9FB8-838830DAEA50";
inline constexpr std::string_view kBLE0601ConfigCharUUID = "2EB70004-C5F5-4F60-9FB8-838830DAEA50";
inline constexpr std::string_view kDeviceInformationServiceUUID = "180A";

// Internal characteristic ids used between the transport and the bridge.
inline constexpr int kBLE0601ButtonChar = 1;
inline constexpr int kBLE0601VoiceChar = 2;
inline constexpr int kBLE0601ConfigChar = 3;

// Key masks: a key is down when every bit of its mask is set.
inline constexpr std::uint32_t kBLE0601AIKeyMask = 0x80010000;
inline constexpr std::uint32_t kBLE0601VoiceKeyMask = 0x00000010;
inline constexpr std::uint32_t kBLE0601MKeyMask = 0x80000800;

inline constexpr std::size_t kBLE0601VoiceBlockSize = 256;
inline constexpr std::size_t kBLE0601MaxVoiceFrame = 247;

// The sentinels of the protocol and its transport, compared by identity.
const base::Error& ErrBLE0601Disconnected();     // "... is disconnected"
const base::Error& ErrBLE0601UnexpectedReply();  // "... received an unexpected reply"

Bytes CommandBLE0601ModelQuery();
Bytes CommandBLE0601DeviceIDQuery();
Bytes CommandBLE0601RecordingCommand(bool on);

// The model id of a reply of exactly 04 01 m with a supported m.
std::optional<std::uint8_t> ParseCommandBLE0601ModelReply(std::span<const std::uint8_t> reply);
bool IsCommandBLE0601DeviceIDReply(std::span<const std::uint8_t> reply);
// "%02X%02X%02X" of a device id reply's three bytes when they are a valid id; empty otherwise.
std::string ParseCommandBLE0601DeviceID(std::span<const std::uint8_t> reply);
bool IsCommandBLE0601RecordingReply(std::span<const std::uint8_t> reply,
                                    std::span<const std::uint8_t> command);
// Whether a reply completes the command (a reply is the command's when its first byte is the
// command's first byte).
bool CommandBLE0601ReplyMatches(std::span<const std::uint8_t> command,
                                std::span<const std::uint8_t> reply);

// The big-endian mask of a 4-byte key report.
base::Result<std::uint32_t> ParseCommandBLE0601ButtonState(
    std::span<const std::uint8_t> notification);
inline bool CommandBLE0601ButtonPressed(std::uint32_t mask, std::uint32_t key_mask) {
  return (mask & key_mask) == key_mask;
}

// Turns successive key masks into events: all releases, then all presses, each in the order AI
// key, voice key, M key.
class CommandBLE0601ButtonTracker {
 public:
  base::Result<std::vector<ButtonEvent>> ApplyNotification(
      std::span<const std::uint8_t> notification);
  void Reset() { state_ = 0; }
  std::uint32_t State() const { return state_; }

 private:
  std::uint32_t state_ = 0;
};

// Reassembles voice notifications (byte 0: the payload's offset within the current block) into
// 256-byte ADPCM blocks; a gap costs the partial block.
class CommandBLE0601VoiceFrameReassembler {
 public:
  // The block that this frame completed, if any.
  std::optional<Bytes> Push(std::span<const std::uint8_t> frame);
  void Reset() { pending_.clear(); }
  std::size_t Pending() const { return pending_.size(); }

 private:
  Bytes pending_;
};

}  // namespace korvalune::device
