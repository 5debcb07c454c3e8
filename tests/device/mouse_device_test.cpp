/*
 * Checks the small helpers that describe a mouse: connection texts, the device id as text and as
 * three bytes, the accepted model numbers, and the health record of a disconnected mouse. Tables
 * and loops feed the helpers directly, so no test needs a fixture or depends on another.
 */
#include "device/mouse_device.h"

#include <gtest/gtest.h>

namespace korvalune::device {
namespace {

TEST(ConnectionKindTest, DisplayTexts) {
  // 3 and -1 name no connection and must fall back to the same text as 0.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "未连接"}, {1, "蓝牙"}, {2, "2.4G"}, {3, "未连接"}, {-1, "未连接"}};
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(ToString(static_cast<ConnectionKind>(kind)), text);
  }
}

TEST(HardwareDeviceIDTest, TextForms) {
  // Valid is exactly six hex digits in either case and not all zero. "+A0B0C" and "0x0B0C" have
  // the right length but still fail.
  const std::pair<std::string, bool> cases[] = {
      {"0A0B0C", true},  {"0a0b0c", true},   {"ffFFff", true},   {"000001", true},
      {"000000", false}, {"0A0B0", false},   {"0A0B0C0", false}, {"0A0B0C0D", false},
      {"0A0B0G", false}, {" 0A0B0C", false}, {"0A0B0C ", false}, {"", false},
      {"+A0B0C", false}, {"0x0B0C", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ValidHardwareDeviceIDString(text), valid);
  }
}

TEST(HardwareDeviceIDTest, ThreeBytes) {
  const std::uint8_t zero[] = {0, 0, 0};
  // The zero in the middle must neither invalidate the id nor lose a digit: it prints as "00".
  const std::uint8_t id[] = {0x0A, 0x00, 0xFF};
  EXPECT_FALSE(ValidThreeByteHardwareDeviceID(zero));
  EXPECT_TRUE(ValidThreeByteHardwareDeviceID(id));
  EXPECT_EQ(FormatHardwareDeviceID(id), "0A00FF");
}

TEST(MouseModelTest, OnlyModelsOneAndTwo) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int model = 0; model < 256; ++model) {
    EXPECT_EQ(IsSupportedMouseModelID(static_cast<std::uint8_t>(model)), model == 1 || model == 2)
        << model;
  }
}

TEST(DeviceHealthTest, DisconnectedRecordKeepsTheKind) {
  for (ConnectionKind kind : {ConnectionKind::kBLE, ConnectionKind::kDongle24G}) {
    const DeviceHealth h = DisconnectedDeviceHealth(kind);
    EXPECT_EQ(h.connection_type, kind);
    EXPECT_EQ(h.physical_link, "offline");
    EXPECT_EQ(h.recovery_state, "disconnected");
    EXPECT_TRUE(h.details.empty());
    EXPECT_TRUE(h.device_id.empty());
    EXPECT_FALSE(h.battery_level.has_value());
    EXPECT_FALSE(h.transport_ready || h.receiver_ready || h.button_ready || h.audio_ready);
    EXPECT_EQ(h.last_button_event_at, base::WallTime{});
  }
}

}  // namespace
}  // namespace korvalune::device
