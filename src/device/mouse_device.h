// The one face of the mouse for the rest of the system, whichever way it is joined: the
// MouseDevice interface, the optional capabilities a device may offer, and the records that
// cross the boundary (key events, connection states and kinds, device health).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace korvalune::device {

// The devices produce only the values named here; consumers ignore any other value.
enum class Button : std::int64_t { kAI = 0, kVoice = 1, kM = 5 };
enum class Action : std::int64_t { kPress = 0, kRelease = 1 };
enum class ConnectionState : std::int64_t { kDisconnected = 0, kConnected = 1, kReconnecting = 2 };
enum class ConnectionKind : std::int64_t { kNone = 0, kBLE = 1, kDongle24G = 2 };

// "蓝牙", "2.4G", and "未连接" for every other value.
std::string ToString(ConnectionKind kind);

// PhysicalLinkState texts.
inline constexpr std::string_view kPhysicalLinkOnline = "online";
inline constexpr std::string_view kPhysicalLinkOffline = "offline";
inline constexpr std::string_view kPhysicalLinkUnknown = "unknown";
// DeviceRecoveryState texts.
inline constexpr std::string_view kRecoveryReady = "ready";
inline constexpr std::string_view kRecoveryDisconnected = "disconnected";
inline constexpr std::string_view kRecoveryPermissionBlocked = "permission_blocked";

// One press or one release of one key.
struct ButtonEvent {
  Button button = Button::kAI;
  Action action = Action::kPress;
  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};

using ButtonEventHandler = std::function<void(ButtonEvent)>;
using ConnectionStateHandler = std::function<void(ConnectionState, const std::string& message)>;
// PCM: 16-bit little-endian signed samples, 16 000 Hz, one channel.
using PCMVoiceChunkHandler = std::function<void(const std::vector<std::uint8_t>& pcm)>;

// The device's readiness record. An unset time is the zero time (WallTime{}).
struct DeviceHealth {
  ConnectionKind connection_type = ConnectionKind::kNone;
  std::string device_id;
  std::string cloud_device_id;
  std::optional<std::int64_t> battery_level;
  bool transport_ready = false;
  bool receiver_ready = false;
  std::string physical_link;
  bool button_ready = false;
  bool audio_ready = false;
  base::WallTime last_verified_mouse_input_at{};
  base::WallTime last_button_event_at{};
  base::WallTime last_audio_at{};
  base::WallTime last_callback_refresh_at{};
  std::string recovery_state;
  // Device-specific facts; absent (empty) when disconnected.
  std::map<std::string, std::string> details;
};

// The record of a disconnected device of the given kind.
DeviceHealth DisconnectedDeviceHealth(ConnectionKind kind);

// Hardware ids: three bytes, valid unless all three are zero; text form "%02X%02X%02X".
bool ValidThreeByteHardwareDeviceID(std::span<const std::uint8_t> id);
std::string FormatHardwareDeviceID(std::span<const std::uint8_t> id);
// Hexadecimal text (either case, even length, nothing else) of exactly three valid bytes.
bool ValidHardwareDeviceIDString(std::string_view text);
// The mouse models 1 and 2.
bool IsSupportedMouseModelID(std::uint8_t model);
// The masked form of a device id, the only form written to logs.
std::string RedactCloudDeviceID(std::string_view id);

// Connection-state report messages.
inline constexpr std::string_view kBLEConnectedMessage = "命令蓝牙设备已连接";
inline constexpr std::string_view kBLEReconnectingMessage = "正在重新连接命令蓝牙设备";
inline constexpr std::string_view kBLEDisconnectedMessage = "命令蓝牙设备已断开";
inline constexpr std::string_view kBLELinkLostMessage = "命令蓝牙链路已断开";
inline constexpr std::string_view kDongleConnectedMessage = "2.4G 接收器已连接";
inline constexpr std::string_view kDongleReconnectingMessage = "正在重新检测 2.4G 接收器";
inline constexpr std::string_view kDongleDisconnectedMessage = "2.4G 接收器已断开";
inline constexpr std::string_view kDongleLinkLostMessage = "2.4G 接收器链路已断开";

// Device profiles: the runtime chooses the key layout by this text.
inline constexpr std::string_view kProfileCommandBLE0601 = "command_ble_0601_v1";
inline constexpr std::string_view kProfileDongle24G = "dongle_24g_v1";

// The interface the runtime drives. Every operation may be called from any thread; handlers run
// on the device's threads with no device lock held, and must return quickly.
class MouseDevice {
 public:
  virtual ~MouseDevice() = default;
  // Connects now; returns when the device is ready or has failed.
  virtual base::Error Connect() = 0;
  virtual ConnectionKind ConnectionType() const = 0;
  // Cancels any capture, closes the link and reports "disconnected" when it was connected.
  virtual void Disconnect() = 0;
  virtual void EnableAutoReconnect() = 0;
  virtual bool IsConnected() = 0;
  virtual void OnButtonEvent(ButtonEventHandler handler) = 0;
  virtual void OnConnectionState(ConnectionStateHandler handler) = 0;
  // Starts one background reconnection loop when the flag is set, none runs and the device is
  // not connected; returns at once.
  virtual void StartReconnect() = 0;
};

// Optional capabilities, found by asking a device (dynamic_cast). Both devices offer DeviceID()
// beside these, with the value of CloudDeviceID().
class AutoReconnectController {
 public:
  virtual ~AutoReconnectController() = default;
  virtual void DisableAutoReconnect() = 0;
};

class PollReplyReporter {
 public:
  virtual ~PollReplyReporter() = default;
  virtual base::WallTime LastPollReplyAt() = 0;
};

// What a stopped capture returns: the whole capture, and the stop command's error (the PCM is
// returned even when that command failed).
struct CapturedPCM {
  std::vector<std::uint8_t> pcm;
  base::Error error;
};

class PCMVoiceCaptureDevice {
 public:
  virtual ~PCMVoiceCaptureDevice() = default;
  virtual void CancelPCMVoiceCapture() = 0;
  virtual base::Error StartPCMVoiceCapture() = 0;
  virtual CapturedPCM StopPCMVoiceCapture() = 0;
  virtual bool SupportsPCMVoiceCapture() = 0;
};

class PCMVoiceStreamingCaptureDevice {
 public:
  virtual ~PCMVoiceStreamingCaptureDevice() = default;
  virtual base::Error StartPCMVoiceCaptureWithHandler(PCMVoiceChunkHandler handler) = 0;
};

class DeviceHealthProvider {
 public:
  virtual ~DeviceHealthProvider() = default;
  virtual device::DeviceHealth DeviceHealth() = 0;
};

class CloudDeviceIDProvider {
 public:
  virtual ~CloudDeviceIDProvider() = default;
  virtual std::string CloudDeviceID() = 0;
};

class DeviceProfileProvider {
 public:
  virtual ~DeviceProfileProvider() = default;
  virtual std::string ProfileID() const = 0;
};

}  // namespace korvalune::device
