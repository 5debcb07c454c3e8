// The mouse behind the 2.4 GHz USB receiver, as a MouseDevice: connection with the receiver's
// identity and restore command, numbered connections (a generation) so late events of an old
// connection change nothing, connection-state reports checked and delivered in order on a worker
// of the device's own, commands with three attempts, voice capture (voice start, assembly of the
// receiver's two report streams, decoding to PCM), the reconnection loop, ids and health.
//
// Threads: the public operations come from the runtime. Key events and PCM chunks are handed
// over synchronously on the transport's readers (a slow handler delays the reading); the lost
// link arrives on the transport's clean-up worker; state reports run on the report worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "device/dongle24g_protocol.h"
#include "device/dongle24g_transport.h"
#include "device/mouse_device.h"
#include "device/reconnector.h"

namespace korvalune::device {

const base::Error& ErrDongle24GUnavailable();        // no transport on this build
const base::Error& ErrDongle24GGenerationChanged();  // the connection changed meanwhile

struct Dongle24GDeviceOptions {
  // connect_wait bounds each transport Connect; reconnect_pause separates loop attempts.
  Dongle24GTiming timing;
  // A connected link counts as "unknown" after this long without activity.
  base::Duration stale_after = std::chrono::seconds(30);
  base::Clock* clock = &base::RealClock();
};

class Dongle24GMouseDevice final : public MouseDevice,
                                   public AutoReconnectController,
                                   public PollReplyReporter,
                                   public PCMVoiceCaptureDevice,
                                   public PCMVoiceStreamingCaptureDevice,
                                   public DeviceHealthProvider,
                                   public CloudDeviceIDProvider,
                                   public DeviceProfileProvider,
                                   public std::enable_shared_from_this<Dongle24GMouseDevice> {
 public:
  // Installs the device's handlers on the transport (which may be absent: such a device cannot
  // connect) and starts the report worker. Connects nothing.
  static std::shared_ptr<Dongle24GMouseDevice> Create(std::shared_ptr<Dongle24GTransport> transport,
                                                      Dongle24GDeviceOptions options = {});
  // Stops and joins the device's workers.
  ~Dongle24GMouseDevice() override;

  base::Error Connect() override;
  ConnectionKind ConnectionType() const override { return ConnectionKind::kDongle24G; }
  void Disconnect() override;
  void EnableAutoReconnect() override;
  void DisableAutoReconnect() override;
  bool IsConnected() override;
  void OnButtonEvent(ButtonEventHandler handler) override;
  void OnConnectionState(ConnectionStateHandler handler) override;
  void StartReconnect() override;
  base::WallTime LastPollReplyAt() override;

  void CancelPCMVoiceCapture() override;
  base::Error StartPCMVoiceCapture() override;
  base::Error StartPCMVoiceCaptureWithHandler(PCMVoiceChunkHandler handler) override;
  CapturedPCM StopPCMVoiceCapture() override;
  bool SupportsPCMVoiceCapture() override;

  device::DeviceHealth DeviceHealth() override;
  std::string CloudDeviceID() override { return DeviceID(); }
  std::string DeviceID();
  std::string ProfileID() const override { return std::string(kProfileDongle24G); }

 private:
  struct Report {
    ConnectionState state;
    std::string_view message;
    std::uint64_t generation;
  };

  Dongle24GMouseDevice(std::shared_ptr<Dongle24GTransport> transport,
                       Dongle24GDeviceOptions options);

  base::Error ConnectLocked() KORVALUNE_REQUIRES(lifecycle_mu_);
  void DisconnectLocked() KORVALUNE_REQUIRES(lifecycle_mu_);
  base::Error SendCommandWithRetryLocked(std::uint64_t gen, std::uint8_t code,
                                         std::string_view label) KORVALUNE_REQUIRES(lifecycle_mu_);
  void HandleCommandFailureLocked(std::uint64_t gen, std::string_view label, const base::Error& err)
      KORVALUNE_REQUIRES(lifecycle_mu_);
  void CancelOnReceiverLocked(std::uint64_t gen, bool handle_failure)
      KORVALUNE_REQUIRES(lifecycle_mu_);

  // Clears the connection (generation advanced when there was one); true when it was connected.
  bool DetachConnectionState();
  void ClearCaptureState();
  void ResetButtonTracker();
  bool ConnectedAt(std::uint64_t gen);
  std::pair<std::uint64_t, bool> Generation();
  base::Error StartCapture(PCMVoiceChunkHandler handler);
  // Decodes the finished blocks into one chunk, appended to the capture.
  Bytes DrainAssembledPCMLocked() KORVALUNE_REQUIRES(capture_mu_);

  void Notify(ConnectionState state, std::string_view message);
  void Deliver(const Report& report);
  // One attempt of the reconnection loop; true when it should pause and try again.
  bool ReconnectAttempt();

  void HandleTransportDisconnected(std::uint64_t gen);
  void HandleButtonState(const Bytes& report);
  void HandleVoice(const Bytes& report, bool header);

  const std::shared_ptr<Dongle24GTransport> transport_;
  const Dongle24GDeviceOptions options_;

  // Lock order: lifecycle_mu_, then capture_mu_, then mu_, then the transport's locks;
  // connection_cb_mu_ before mu_; button_mu_ alone. Only connection_cb_mu_ is held while a
  // handler runs.
  base::Mutex lifecycle_mu_;  // connecting, disconnecting, the lost link, captures
  base::Mutex capture_mu_ KORVALUNE_ACQUIRED_AFTER(lifecycle_mu_);
  bool capturing_ KORVALUNE_GUARDED_BY(capture_mu_) = false;
  Dongle24GVoiceAssembler assembler_ KORVALUNE_GUARDED_BY(capture_mu_);
  Bytes pcm_ KORVALUNE_GUARDED_BY(capture_mu_);
  PCMVoiceChunkHandler on_pcm_ KORVALUNE_GUARDED_BY(capture_mu_);

  base::Mutex mu_ KORVALUNE_ACQUIRED_AFTER(lifecycle_mu_, capture_mu_, connection_cb_mu_);
  bool connected_ KORVALUNE_GUARDED_BY(mu_) = false;
  Dongle24GDeviceInfo info_ KORVALUNE_GUARDED_BY(mu_);
  base::WallTime last_activity_at_ KORVALUNE_GUARDED_BY(mu_){};
  base::WallTime last_poll_reply_at_ KORVALUNE_GUARDED_BY(mu_){};
  bool auto_reconnect_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool reconnecting_ KORVALUNE_GUARDED_BY(mu_) = false;
  // A request that came while the loop was finishing: the loop goes on if the link is down.
  bool reconnect_again_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool permission_blocked_ KORVALUNE_GUARDED_BY(mu_) = false;
  ButtonEventHandler on_button_ KORVALUNE_GUARDED_BY(mu_);
  ConnectionStateHandler on_connection_state_ KORVALUNE_GUARDED_BY(mu_);
  std::uint64_t generation_ KORVALUNE_GUARDED_BY(mu_) = 0;

  base::Mutex connection_cb_mu_ KORVALUNE_ACQUIRED_AFTER(
      lifecycle_mu_);  // held while a state report is checked and delivered

  base::Mutex button_mu_;  // guards the tracker
  Dongle24GButtonTracker tracker_ KORVALUNE_GUARDED_BY(button_mu_);

  std::shared_ptr<base::BoundedQueue<Report>> reports_;
  base::NamedThread report_worker_;  // delivers the reports, for the device's life
  Reconnector reconnector_;          // the reconnection loop
};

// A new, unconnected receiver mouse over the real HID library.
std::shared_ptr<Dongle24GMouseDevice> NewDongle24GMouseDevice();
// True when a receiver with a command interface is plugged in; opens nothing.
bool HasDongle24GCandidate(platform::HidBackend& backend = platform::HidapiBackend());

}  // namespace korvalune::device
