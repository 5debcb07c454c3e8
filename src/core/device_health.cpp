/*
 * Produces one health record for a mouse, whether or not the device can report its own. A
 * DeviceHealthProvider is asked directly; otherwise the record is inferred from the connection
 * flag. Both routes end in NormalizePhysicalLink, which limits the link to three words.
 */
#include "core/device_health.h"

namespace korvalune::core {

std::string NormalizePhysicalLink(std::string_view link, bool transport_ready) {
  if (link == "online" || link == "offline" || link == "unknown") return std::string(link);
  // A ready transport does not prove the link: an empty word gives "unknown" with transport ready
  // and "offline" without, never "online".
  return transport_ready ? "unknown" : "offline";
}

device::DeviceHealth RuntimeDeviceHealth(device::MouseDevice& device) {
  device::DeviceHealth health;
  if (auto* provider = dynamic_cast<device::DeviceHealthProvider*>(&device)) {
    health = provider->DeviceHealth();
  } else {
    const bool connected = device.IsConnected();
    health.ConnectionType = device.ConnectionType();
    health.TransportReady = connected;
    health.ReceiverReady = connected;
    health.ButtonReady = connected;
    auto* capture = dynamic_cast<device::PCMVoiceCaptureDevice*>(&device);
    // Audio needs more than a connection: the device must also be a capture device that supports
    // PCM voice.
    health.AudioReady = connected && capture && capture->SupportsPCMVoiceCapture();
    health.PhysicalLink = connected ? "unknown" : "offline";
    health.RecoveryState = connected ? "unknown" : "disconnected";
  }
  health.PhysicalLink = NormalizePhysicalLink(health.PhysicalLink, health.TransportReady);
  return health;
}

}  // namespace korvalune::core
