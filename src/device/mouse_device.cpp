/*
 * Names, checks and formats the device layer's values: link kinds, the offline health record,
 * hardware ids and model numbers.
 */
#include "device/mouse_device.h"

#include "base/format.h"
#include "stt/cloud_device_id.h"

namespace korvalune::device {

std::string ToString(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::kBLE:
      return "蓝牙";
    case ConnectionKind::kDongle24G:
      return "2.4G";
    default:
      return "未连接";
  }
}

// Fields not set here keep their defaults: empty ids, no battery level, every ready flag false.
DeviceHealth DisconnectedDeviceHealth(ConnectionKind kind) {
  DeviceHealth h;
  h.connection_type = kind;
  h.physical_link = kPhysicalLinkOffline;
  h.recovery_state = kRecoveryDisconnected;
  return h;
}

bool ValidThreeByteHardwareDeviceID(std::span<const std::uint8_t> id) {
  return id.size() == 3 && (id[0] != 0 || id[1] != 0 || id[2] != 0);
}

std::string FormatHardwareDeviceID(std::span<const std::uint8_t> id) {
  std::string out;
  // Padded to two digits: 1, 10, 255 gives "010AFF".
  for (std::uint8_t b : id) out += base::Sprintf("%02X", b);
  return out;
}

bool ValidHardwareDeviceIDString(std::string_view text) {
  if (text.size() != 6) return false;
  std::uint8_t bytes[3] = {};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    // Two characters share each byte through i / 2: for "1B" the first leaves 1, and the second
    // makes 1 * 16 + 11 = 27, or 0x1B.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
  }
  return ValidThreeByteHardwareDeviceID(bytes);
}

bool IsSupportedMouseModelID(std::uint8_t model) { return model == 1 || model == 2; }

std::string RedactCloudDeviceID(std::string_view id) { return stt::RedactCloudDeviceID(id); }

}  // namespace korvalune::device
