// A mouse for status tests: a fixed connection kind, connection flag, optional readiness
// record and optional voice capture.
#pragma once

#include <optional>

#include "device/mouse_device.h"

namespace korvalune::test {

// Answers status queries from values fixed at construction: connecting, disconnecting and
// registering handlers change nothing, and no event is ever delivered. The derived HealthMouse
// takes its kind and connection flag from a readiness record, so the two views can't disagree.
class StatusMouse : public device::MouseDevice {
 public:
  StatusMouse(device::ConnectionKind kind, bool connected) : kind_(kind), connected_(connected) {}
  base::Error Connect() override { return {}; }
  device::ConnectionKind ConnectionType() const override { return kind_; }
  void Disconnect() override {}
  void EnableAutoReconnect() override {}
  bool IsConnected() override { return connected_; }
  void OnButtonEvent(device::ButtonEventHandler) override {}
  void OnConnectionState(device::ConnectionStateHandler) override {}
  void StartReconnect() override {}

 private:
  device::ConnectionKind kind_;
  bool connected_;
};

class HealthMouse : public StatusMouse,
                    public device::DeviceHealthProvider,
                    public device::PCMVoiceCaptureDevice {
 public:
  // The base is initialised first, so it reads the record before the move into health_. With
  // transport_ready true and button_ready false the mouse still reports itself connected.
  HealthMouse(device::DeviceHealth health, bool voice)
      : StatusMouse(health.connection_type, health.transport_ready),
        health_(std::move(health)),
        voice_(voice) {}
  device::DeviceHealth DeviceHealth() override { return health_; }
  void CancelPCMVoiceCapture() override {}
  base::Error StartPCMVoiceCapture() override { return {}; }
  device::CapturedPCM StopPCMVoiceCapture() override { return {}; }
  // Only this answer depends on the flag; starting and stopping a capture give the same empty
  // results either way.
  bool SupportsPCMVoiceCapture() override { return voice_; }

 private:
  device::DeviceHealth health_;
  bool voice_;
};

}  // namespace korvalune::test
