// The mouse joined over Bluetooth LE, as a MouseDevice: connection and its reports, the
// background reconnection loop, key events moved off the Bluetooth thread onto a worker of the
// device's own, voice capture (recording command, block reassembly, decoding to PCM, per-block
// hand-off), ids and health.
//
// Connection-state reports reach the handler one at a time, in the order of the changes they
// tell about. The thread that makes a change delivers its report; when another thread is
// delivering at that moment, that thread delivers this report too, after the ones before it.
// No device lock is held while the handler runs, so it may call Disconnect or Connect (their
// reports then follow once it returns).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "device/ble0601_protocol.h"
#include "device/ble0601_transport.h"
#include "device/mouse_device.h"
#include "device/reconnector.h"

namespace korvalune::device {

const base::Error& ErrBLE0601Unavailable();       // no transport on this build
const base::Error& ErrBLE0601InvalidIdentity();   // "... returned an invalid model or device ID"
const base::Error& ErrBLE0601CaptureActive();     // "... PCM capture is already active"
const base::Error& ErrBLE0601CaptureNotActive();  // "... PCM capture is not active"

struct CommandBLE0601DeviceOptions {
  // The deadline of each recording command.
  base::Duration command_timeout = std::chrono::seconds(5);
  // The deadline of one connection attempt.
  base::Duration connect_timeout = std::chrono::seconds(20);
  // The pause between two attempts of the reconnection loop.
  base::Duration reconnect_pause = std::chrono::seconds(2);
  // Key events waiting for the key-event worker.
  std::size_t button_queue = 16;
  // Time stamps and the reconnection pause.
  base::Clock* clock = &base::RealClock();
};

class CommandBLE0601MouseDevice final
    : public MouseDevice,
      public AutoReconnectController,
      public PCMVoiceCaptureDevice,
      public PCMVoiceStreamingCaptureDevice,
      public DeviceHealthProvider,
      public CloudDeviceIDProvider,
      public DeviceProfileProvider,
      public std::enable_shared_from_this<CommandBLE0601MouseDevice> {
 public:
  // Starts the key-event worker and installs the device's handlers on the transport (which may
  // be absent: such a device cannot connect).
  static std::shared_ptr<CommandBLE0601MouseDevice> Create(
      std::shared_ptr<CommandBLE0601Transport> transport, CommandBLE0601DeviceOptions options = {});
  // Stops and joins the device's workers.
  ~CommandBLE0601MouseDevice() override;

  base::Error Connect() override;
  ConnectionKind ConnectionType() const override { return ConnectionKind::kBLE; }
  void Disconnect() override;
  void EnableAutoReconnect() override;
  void DisableAutoReconnect() override;
  bool IsConnected() override;
  void OnButtonEvent(ButtonEventHandler handler) override;
  void OnConnectionState(ConnectionStateHandler handler) override;
  void StartReconnect() override;

  void CancelPCMVoiceCapture() override;
  base::Error StartPCMVoiceCapture() override;
  base::Error StartPCMVoiceCaptureWithHandler(PCMVoiceChunkHandler handler) override;
  CapturedPCM StopPCMVoiceCapture() override;
  bool SupportsPCMVoiceCapture() override { return true; }

  device::DeviceHealth DeviceHealth() override;
  std::string CloudDeviceID() override { return DeviceID(); }
  std::string DeviceID();
  std::string ProfileID() const override { return std::string(kProfileCommandBLE0601); }

 private:
  CommandBLE0601MouseDevice(std::shared_ptr<CommandBLE0601Transport> transport,
                            CommandBLE0601DeviceOptions options);

  struct PendingReport {
    ConnectionState state;
    std::string_view message;
  };
  // Queues a report in the order of the change it tells about (connection_mu_ held).
  void QueueReportLocked(ConnectionState state, std::string_view message)
      KORVALUNE_REQUIRES(connection_mu_);
  // Delivers the queued reports unless another thread is delivering them already.
  void DeliverReports();
  // One pass of the reconnection loop; true when it should pause and try again.
  bool ReconnectAttempt();
  base::Error ConnectOnce();
  base::Error StartCapture(PCMVoiceChunkHandler handler);
  void ClearCaptureState();
  base::Error SendRecording(bool on);

  void HandleButtonEvent(ButtonEvent event);
  void HandleEncodedVoiceData(const Bytes& data);
  void HandleTransportDisconnected();

  const std::shared_ptr<CommandBLE0601Transport> transport_;
  const CommandBLE0601DeviceOptions options_;

  base::Mutex connect_mu_;  // one Connect at a time

  base::Mutex connection_mu_;
  bool connected_ KORVALUNE_GUARDED_BY(connection_mu_) = false;
  bool auto_reconnect_ KORVALUNE_GUARDED_BY(connection_mu_) = false;
  bool reconnecting_ KORVALUNE_GUARDED_BY(connection_mu_) = false;
  // A request that came while the loop was finishing: the loop goes on if the link is down.
  bool reconnect_again_ KORVALUNE_GUARDED_BY(connection_mu_) = false;
  ButtonEventHandler on_button_ KORVALUNE_GUARDED_BY(connection_mu_);
  ConnectionStateHandler on_connection_state_ KORVALUNE_GUARDED_BY(connection_mu_);
  base::WallTime last_button_at_ KORVALUNE_GUARDED_BY(connection_mu_){};
  base::WallTime last_audio_at_ KORVALUNE_GUARDED_BY(connection_mu_){};
  std::deque<PendingReport> reports_ KORVALUNE_GUARDED_BY(connection_mu_);
  bool delivering_reports_ KORVALUNE_GUARDED_BY(connection_mu_) = false;

  base::Mutex capture_mu_;
  base::Mutex audio_mu_ KORVALUNE_ACQUIRED_AFTER(capture_mu_);
  bool capturing_ KORVALUNE_GUARDED_BY(audio_mu_) = false;
  CommandBLE0601VoiceFrameReassembler audio_framer_ KORVALUNE_GUARDED_BY(audio_mu_);
  Bytes pcm_ KORVALUNE_GUARDED_BY(audio_mu_);
  PCMVoiceChunkHandler on_pcm_ KORVALUNE_GUARDED_BY(audio_mu_);

  std::shared_ptr<base::BoundedQueue<ButtonEvent>> button_events_;
  base::NamedThread button_worker_;  // delivers the key events, for the device's life
  Reconnector reconnector_;          // the reconnection loop
};

// A new, unconnected Bluetooth mouse over the product transport.
std::shared_ptr<CommandBLE0601MouseDevice> NewCommandBLE0601MouseDevice();
// A device over the given transport; a timeout of zero or less counts as 5 s and is used for
// both the recording commands and the connection attempts.
std::shared_ptr<CommandBLE0601MouseDevice> NewCommandBLE0601MouseDeviceWithTransport(
    std::shared_ptr<CommandBLE0601Transport> transport, base::Duration timeout);

// One 256-byte ADPCM block as PCM bytes (505 samples, 16-bit little-endian).
Bytes DecodeCommandBLE0601VoiceBlock(const Bytes& block);

}  // namespace korvalune::device
