/*
 * Builds the health record served for a device in two steps: it takes the device's own record or
 * derives one from a connection test, then passes the physical link through the normaliser, so
 * both sources leave with one of the same three words.
 */
#include "core/link/device_health.h"

namespace korvalune::core {

std::string NormalizePhysicalLink(std::string_view link, bool transport_ready) {
  if (link == "online" || link == "offline" || link == "unknown") return std::string(link);
  return transport_ready ? "unknown" : "offline";
}

device::DeviceHealth RuntimeDeviceHealth(device::MouseDevice& device) {
  device::DeviceHealth health;
  if (auto* provider = dynamic_cast<device::DeviceHealthProvider*>(&device)) {
    health = provider->DeviceHealth();
  } else {
    // Asked once, so the flags and words of this record agree even if the link changes meanwhile.
    const bool connected = device.IsConnected();
    health.connection_type = device.ConnectionType();
    health.transport_ready = connected;
    health.receiver_ready = connected;
    health.button_ready = connected;
    auto* capture = dynamic_cast<device::PCMVoiceCaptureDevice*>(&device);
    health.audio_ready = connected && capture && capture->SupportsPCMVoiceCapture();
    health.physical_link = connected ? "unknown" : "offline";
    health.recovery_state = connected ? "unknown" : "disconnected";
  }
  health.physical_link = NormalizePhysicalLink(health.physical_link, health.transport_ready);
  return health;
}

}  // namespace korvalune::core
