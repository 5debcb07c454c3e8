/*
 * Builds command frames, checks replies against them, and turns raw notifications into key events
 * and voice blocks. The parsing functions keep no state and answer malformed input with an empty
 * result or an error. Two classes carry state between notifications: the tracker holds the last
 * key mask, the reassembler the unfinished voice block. Neither takes a lock, so callers must
 * serialize calls on one instance.
 */
#include "device/ble0601_protocol.h"

#include <algorithm>

namespace korvalune::device {

const base::Error& ErrBLE0601Disconnected() {
  static const base::Error e("zudazuv IZO 0601 is disconnected");
  return e;
}

const base::Error& ErrBLE0601UnexpectedReply() {
  static const base::Error e("zudazuv IZO 0601 received an unexpected reply");
  return e;
}

Bytes CommandBLE0601ModelQuery() { return {0x04, 0x00}; }
Bytes CommandBLE0601DeviceIDQuery() { return {0x05, 0x00}; }
Bytes CommandBLE0601RecordingCommand(bool on) {
  return {0x03, 0x01, static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
}

std::optional<std::uint8_t> ParseCommandBLE0601ModelReply(std::span<const std::uint8_t> reply) {
  if (reply.size() != 3 || reply[0] != 0x04 || reply[1] != 0x01) return std::nullopt;
  if (!IsSupportedMouseModelID(reply[2])) return std::nullopt;
  return reply[2];
}

// Checks only the frame's shape; ParseCommandBLE0601DeviceID also validates the three id bytes.
bool IsCommandBLE0601DeviceIDReply(std::span<const std::uint8_t> reply) {
  return reply.size() == 5 && reply[0] == 0x05 && reply[1] == 0x03;
}

std::string ParseCommandBLE0601DeviceID(std::span<const std::uint8_t> reply) {
  if (!IsCommandBLE0601DeviceIDReply(reply)) return "";
  const auto id = reply.subspan(2, 3);
  if (!ValidThreeByteHardwareDeviceID(id)) return "";
  return FormatHardwareDeviceID(id);
}

// The mouse acknowledges a recording command by echoing it, so a reply of 03 01 00 does not
// complete 03 01 01.
bool IsCommandBLE0601RecordingReply(std::span<const std::uint8_t> reply,
                                    std::span<const std::uint8_t> command) {
  const bool recording_frame = command.size() == 3 && command[0] == 0x03 && command[1] == 0x01;
  return recording_frame && std::ranges::equal(reply, command);
}

// Model and id replies must parse to a usable value, not merely have the right shape. An unlisted
// command is complete only when echoed byte for byte.
bool CommandBLE0601ReplyMatches(std::span<const std::uint8_t> command,
                                std::span<const std::uint8_t> reply) {
  if (command.empty()) return false;
  switch (command[0]) {
    case 0x04:
      return ParseCommandBLE0601ModelReply(reply).has_value();
    case 0x05:
      return !ParseCommandBLE0601DeviceID(reply).empty();
    case 0x03:
      return IsCommandBLE0601RecordingReply(reply, command);
    default:
      return std::ranges::equal(reply, command);
  }
}

base::Result<std::uint32_t> ParseCommandBLE0601ButtonState(
    std::span<const std::uint8_t> notification) {
  if (notification.size() != 4) {
    return std::unexpected(base::Error("zudazuv IZO 0601 button report must be exactly 4 bytes"));
  }
  // Each byte is widened before its shift, so a set top bit never lands in a signed int: 80 01 00
  // 00 gives 0x80010000, the AI key.
  return std::uint32_t{notification[0]} << 24 | std::uint32_t{notification[1]} << 16 |
         std::uint32_t{notification[2]} << 8 | std::uint32_t{notification[3]};
}

base::Result<std::vector<ButtonEvent>> CommandBLE0601ButtonTracker::ApplyNotification(
    std::span<const std::uint8_t> notification) {
  auto mask = ParseCommandBLE0601ButtonState(notification);
  if (!mask) return std::unexpected(mask.error());
  std::vector<ButtonEvent> events;
  // A repeated report yields an empty list, which is success, not an error.
  if (*mask == state_) return events;
  const std::uint32_t old = state_;
  state_ = *mask;
  static constexpr std::pair<Button, std::uint32_t> kKeys[] = {
      {Button::kAI, kBLE0601AIKeyMask},
      {Button::kVoice, kBLE0601VoiceKeyMask},
      {Button::kM, kBLE0601MKeyMask},
  };
  // Two passes put releases first. Going from 0x80010000 to 0x80000800 releases AI, then presses
  // M, although both masks share the top bit.
  for (const auto& [button, key] : kKeys) {
    if (CommandBLE0601ButtonPressed(old, key) && !CommandBLE0601ButtonPressed(*mask, key)) {
      events.push_back({button, Action::kRelease});
    }
  }
  for (const auto& [button, key] : kKeys) {
    if (CommandBLE0601ButtonPressed(*mask, key) && !CommandBLE0601ButtonPressed(old, key)) {
      events.push_back({button, Action::kPress});
    }
  }
  return events;
}

std::optional<Bytes> CommandBLE0601VoiceFrameReassembler::Push(
    std::span<const std::uint8_t> frame) {
  if (frame.size() < 2) {
    pending_.clear();
    return std::nullopt;
  }
  const std::size_t offset = frame[0];
  const auto payload = frame.subspan(1);
  // The offset is one byte, so room is at least 1 and cannot wrap.
  const std::size_t room = kBLE0601VoiceBlockSize - offset;
  if (offset == pending_.size()) {
    if (payload.size() < room) {
      pending_.insert(pending_.end(), payload.begin(), payload.end());
      return std::nullopt;
    }
    // With 246 bytes pending, a frame at offset 246 carrying 20 bytes has room for 10: those
    // finish the block and the other 10 start the next.
    Bytes block = std::move(pending_);
    block.insert(block.end(), payload.begin(), payload.begin() + room);
    pending_.assign(payload.begin() + room, payload.end());
    return block;
  }
  // A frame was lost or repeated: the partial block is gone; what runs past this block's end
  // starts the next one.
  pending_.clear();
  if (payload.size() > room) pending_.assign(payload.begin() + room, payload.end());
  return std::nullopt;
}

}  // namespace korvalune::device
