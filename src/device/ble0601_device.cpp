/*
 * Presents the mouse as a device on top of a transport, with connection state, button events,
 * voice capture and reconnecting. Transport callbacks reach the device through weak pointers.
 * Button events go through a bounded queue to a worker thread; voice data is framed into blocks,
 * decoded and collected while a capture runs. State changes queue reports under the connection
 * lock, and these are delivered after it is released. The connect and capture locks serialize
 * whole operations and are taken before the connection and audio locks, which guard the fields.
 */
#include "device/ble0601_device.h"

#include "base/thread.h"
#include "log/plain.h"
#include "stt/adpcm.h"

namespace korvalune::device {

const base::Error& ErrBLE0601Unavailable() {
  static const base::Error e("zudazuv IZO 0601 is only available on Windows and macOS");
  return e;
}
const base::Error& ErrBLE0601InvalidIdentity() {
  static const base::Error e("zudazuv IZO 0601 returned an invalid model or device ID");
  return e;
}
const base::Error& ErrBLE0601CaptureActive() {
  static const base::Error e("zudazuv IZO 0601 PCM capture is already active");
  return e;
}
const base::Error& ErrBLE0601CaptureNotActive() {
  static const base::Error e("zudazuv IZO 0601 PCM capture is not active");
  return e;
}

Bytes DecodeCommandBLE0601VoiceBlock(const Bytes& block) {
  const auto samples =
      stt::DecodeIMAAdpcmWithBlocksToPCM(block, static_cast<int>(kBLE0601VoiceBlockSize), false);
  Bytes pcm(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast keeps the bits of a negative sample, and the low byte goes first: -2 becomes 0xFFFE
    // and is stored as 0xFE, 0xFF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return pcm;
}

// The queue and the reconnector read options_ after the move, so options_ must be declared before
// them. The clock is dereferenced here and must not be null.
CommandBLE0601MouseDevice::CommandBLE0601MouseDevice(
    std::shared_ptr<CommandBLE0601Transport> transport, CommandBLE0601DeviceOptions options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      button_events_(std::make_shared<base::BoundedQueue<ButtonEvent>>(options_.button_queue)),
      reconnector_("ble-reconnect", *options_.clock, options_.reconnect_pause) {}

std::shared_ptr<CommandBLE0601MouseDevice> CommandBLE0601MouseDevice::Create(
    std::shared_ptr<CommandBLE0601Transport> transport, CommandBLE0601DeviceOptions options) {
  if (!options.clock) options.clock = &base::RealClock();
  std::shared_ptr<CommandBLE0601MouseDevice> device(
      new CommandBLE0601MouseDevice(std::move(transport), std::move(options)));
  std::weak_ptr<CommandBLE0601MouseDevice> weak = device;
  // The key-event worker lives as long as the device; it holds the device only while it
  // delivers one event.
  device->button_worker_ = base::NamedThread("ble-keys", [weak, events = device->button_events_] {
    while (auto event = events->Pop()) {
      auto self = weak.lock();
      if (!self) return;
      ButtonEventHandler handler;
      {
        base::MutexLock lock(self->connection_mu_);
        // Copied so that the handler runs without the lock and may replace itself.
        handler = self->on_button_;
      }
      if (handler) handler(*event);
    }
  });
  // A device without a transport is allowed: it stays disconnected and Connect returns the
  // unavailable error.
  if (device->transport_) {
    device->transport_->OnButtonEvent([weak](ButtonEvent e) {
      if (auto self = weak.lock()) self->HandleButtonEvent(e);
    });
    device->transport_->OnEncodedVoiceData([weak](const Bytes& data) {
      if (auto self = weak.lock()) self->HandleEncodedVoiceData(data);
    });
    device->transport_->OnDisconnected([weak] {
      if (auto self = weak.lock()) self->HandleTransportDisconnected();
    });
  }
  return device;
}

// The worker or a reconnect attempt may hold the last reference, so this can run on one of those
// threads, and a thread cannot join itself. The queue is closed before the worker is joined so
// that its loop can end.
CommandBLE0601MouseDevice::~CommandBLE0601MouseDevice() {
  button_events_->Close();
  base::JoinOrDetach(button_worker_);
  reconnector_.Stop();
}

// Called in the same locked section as the state change it describes, so reports queue in the
// order of the changes.
void CommandBLE0601MouseDevice::QueueReportLocked(ConnectionState state, std::string_view message) {
  reports_.push_back({state, message});
}

// One caller at a time drains the queue. Another that finds delivery under way returns at once,
// and the running loop picks up its report, so order is kept and a handler that causes a new
// report is not re-entered. Returning therefore does not mean that the caller's own report has
// been delivered.
void CommandBLE0601MouseDevice::DeliverReports() {
  base::MutexLock lock(connection_mu_);
  if (delivering_reports_) return;
  delivering_reports_ = true;
  while (!reports_.empty()) {
    const PendingReport report = reports_.front();
    reports_.pop_front();
    ConnectionStateHandler handler = on_connection_state_;
    lock.Unlock();
    try {
      if (handler) handler(report.state, std::string(report.message));
    } catch (...) {
      // A handler that throws leaves the rest queued for the next change's delivery.
      lock.Lock();
      delivering_reports_ = false;
      throw;
    }
    lock.Lock();
  }
  delivering_reports_ = false;
}

bool CommandBLE0601MouseDevice::IsConnected() {
  if (!transport_) return false;
  base::MutexLock lock(connection_mu_);
  // Both are needed: connected_ is set only after the identity check, and the transport may know
  // of a loss before the flag is cleared.
  return connected_ && transport_->IsConnected();
}

base::Error CommandBLE0601MouseDevice::Connect() {
  if (!transport_) return ErrBLE0601Unavailable();
  base::Error err = ConnectOnce();
  // Delivered after ConnectOnce has released the connect lock, so a handler may call Connect
  // itself.
  DeliverReports();
  return err;
}

base::Error CommandBLE0601MouseDevice::ConnectOnce() {
  base::MutexLock connect_lock(connect_mu_);
  // Already connected: the link stays as it is and nothing is reported again.
  if (IsConnected()) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.connect_timeout);
  base::Error err = transport_->Connect(ctx);
  cancel();
  // A failed attempt takes the link down and queues no report. The transport is called without the
  // connection lock, which the disconnect callback needs.
  auto fail = [&](base::Error e) {
    transport_->Disconnect();
    base::MutexLock lock(connection_mu_);
    connected_ = false;
    return e;
  };
  if (err) return fail(err);
  if (!IsSupportedMouseModelID(transport_->VerifiedModelID()) ||
      !ValidHardwareDeviceIDString(transport_->HardwareDeviceID())) {
    return fail(ErrBLE0601InvalidIdentity());
  }
  bool up;
  {
    base::MutexLock lock(connection_mu_);
    // Asked again under the lock that sets the flag. A link lost during the identity check gives
    // no connected report; one lost later has its disconnect handled after this section, so its
    // report follows the connected one.
    up = transport_->IsConnected();
    connected_ = up;
    if (up) QueueReportLocked(ConnectionState::kConnected, kBLEConnectedMessage);
  }
  if (!up) {
    transport_->Disconnect();
    return ErrBLE0601Disconnected();
  }
  return {};
}

void CommandBLE0601MouseDevice::Disconnect() {
  if (!transport_) return;
  // Cancelled while the link is still up, so the mouse can be told to stop recording.
  CancelPCMVoiceCapture();
  transport_->Disconnect();
  {
    base::MutexLock lock(connection_mu_);
    // If the transport's own callback has already cleared the flag, its link-lost report stands
    // and no second one is queued.
    if (connected_) QueueReportLocked(ConnectionState::kDisconnected, kBLEDisconnectedMessage);
    connected_ = false;
  }
  DeliverReports();
}

void CommandBLE0601MouseDevice::EnableAutoReconnect() {
  base::MutexLock lock(connection_mu_);
  auto_reconnect_ = true;
}

// Only clears the flag. A waiting loop ends at its next attempt, and a connection being made is
// taken down again by ReconnectAttempt.
void CommandBLE0601MouseDevice::DisableAutoReconnect() {
  base::MutexLock lock(connection_mu_);
  auto_reconnect_ = false;
}

void CommandBLE0601MouseDevice::OnButtonEvent(ButtonEventHandler handler) {
  base::MutexLock lock(connection_mu_);
  on_button_ = std::move(handler);
}

void CommandBLE0601MouseDevice::OnConnectionState(ConnectionStateHandler handler) {
  base::MutexLock lock(connection_mu_);
  on_connection_state_ = std::move(handler);
}

void CommandBLE0601MouseDevice::StartReconnect() {
  {
    base::MutexLock lock(connection_mu_);
    if (!auto_reconnect_ || connected_) return;
    if (reconnecting_) {
      // The loop may be past its last check (its link just made and lost): it looks again.
      reconnect_again_ = true;
      return;
    }
    reconnecting_ = true;
  }
  // The previous loop has ended (reconnecting_ was clear). The loop holds the device only
  // during an attempt, so a device that is let go ends its loop: the destructor stops it.
  reconnector_.Start([weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->ReconnectAttempt();
  });
}

// Returns true to be run again and false to end the loop.
bool CommandBLE0601MouseDevice::ReconnectAttempt() {
  // Decides under one lock whether the loop ends, so a StartReconnect call either is seen here or
  // starts a new loop. If the link was made, lost and asked for again, reconnect_again_ is true
  // and connected_ false, so the loop goes on.
  auto end = [this] {
    base::MutexLock lock(connection_mu_);
    // A request made since this attempt connected, once the link was lost again, goes on.
    reconnecting_ = reconnect_again_ && auto_reconnect_ && !connected_;
    reconnect_again_ = false;
    return reconnecting_;
  };
  {
    // Checked together with queueing the report, so "reconnecting" never follows the report
    // of a connection made meanwhile.
    base::MutexLock lock(connection_mu_);
    reconnect_again_ = false;  // this attempt answers any request made so far
    if (!auto_reconnect_ || (connected_ && transport_->IsConnected())) {
      reconnecting_ = false;
      return false;
    }
    QueueReportLocked(ConnectionState::kReconnecting, kBLEReconnectingMessage);
  }
  DeliverReports();
  // An error tests as true: a failed connect asks for another attempt and leaves reconnecting_
  // set.
  if (Connect()) return true;
  bool still_wanted;
  {
    base::MutexLock lock(connection_mu_);
    still_wanted = auto_reconnect_;
  }
  // Auto-reconnect was turned off while the connection was being made, so the new link is dropped.
  if (!still_wanted) Disconnect();
  return end();
}

// The link is gone, so no stop command is sent and the PCM collected so far is discarded. The
// capture lock is not taken, so this does not wait for a recording command in progress.
void CommandBLE0601MouseDevice::HandleTransportDisconnected() {
  ClearCaptureState();
  {
    base::MutexLock lock(connection_mu_);
    if (connected_) QueueReportLocked(ConnectionState::kDisconnected, kBLELinkLostMessage);
    connected_ = false;
  }
  DeliverReports();
}

void CommandBLE0601MouseDevice::HandleButtonEvent(ButtonEvent event) {
  if (!IsConnected()) return;
  {
    base::MutexLock lock(connection_mu_);
    last_button_at_ = options_.clock->WallNow();
  }
  // A full queue loses the new event and keeps the older ones; the time above is recorded either
  // way.
  if (!button_events_->TryPush(event)) {
    log::Printf("命令蓝牙 0601 按钮事件队列已满，丢弃事件: button=%d action=%d",
                static_cast<std::int64_t>(event.button), static_cast<std::int64_t>(event.action));
  }
}

void CommandBLE0601MouseDevice::HandleEncodedVoiceData(const Bytes& data) {
  if (data.empty() || !IsConnected()) return;
  std::optional<Bytes> chunk;
  PCMVoiceChunkHandler handler;
  {
    base::MutexLock lock(audio_mu_);
    if (!capturing_) return;
    auto block = audio_framer_.Push(data);
    // Nothing is decoded or passed on until the framer yields a block.
    if (!block) return;
    chunk = DecodeCommandBLE0601VoiceBlock(*block);
    pcm_.insert(pcm_.end(), chunk->begin(), chunk->end());
    handler = on_pcm_;
  }
  {
    base::MutexLock lock(connection_mu_);
    last_audio_at_ = options_.clock->WallNow();
  }
  // Runs without the audio lock, so the handler may still receive this chunk just after a capture
  // has ended.
  if (handler) handler(*chunk);
}

// Callers hold the capture lock, so start and stop commands do not overlap, but not the audio
// lock, which incoming voice data needs while the reply is awaited.
base::Error CommandBLE0601MouseDevice::SendRecording(bool on) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.command_timeout);
  base::Error err = transport_->SetRecording(ctx, on);
  cancel();
  return err;
}

base::Error CommandBLE0601MouseDevice::StartPCMVoiceCapture() { return StartCapture(nullptr); }

base::Error CommandBLE0601MouseDevice::StartPCMVoiceCaptureWithHandler(
    PCMVoiceChunkHandler handler) {
  return StartCapture(std::move(handler));
}

base::Error CommandBLE0601MouseDevice::StartCapture(PCMVoiceChunkHandler handler) {
  base::MutexLock capture_lock(capture_mu_);
  if (!IsConnected()) return ErrBLE0601Disconnected();
  {
    base::MutexLock lock(audio_mu_);
    if (capturing_) return ErrBLE0601CaptureActive();
    // Set before the command is sent, so voice data that arrives ahead of the reply is kept. A
    // failed command clears it again.
    capturing_ = true;
    audio_framer_.Reset();
    pcm_.clear();
    on_pcm_ = std::move(handler);
  }
  if (base::Error err = SendRecording(true)) {
    ClearCaptureState();
    return err;
  }
  return {};
}

CapturedPCM CommandBLE0601MouseDevice::StopPCMVoiceCapture() {
  if (!transport_) return {{}, ErrBLE0601CaptureNotActive()};
  base::MutexLock capture_lock(capture_mu_);
  {
    base::MutexLock lock(audio_mu_);
    if (!capturing_) return {{}, ErrBLE0601CaptureNotActive()};
  }
  // Sent while capturing_ is still set, so blocks that arrive before the reply are included. An
  // error is returned beside the PCM; if the link was lost meanwhile, the buffer has already been
  // cleared.
  base::Error err = SendRecording(false);
  CapturedPCM result;
  {
    base::MutexLock lock(audio_mu_);
    result.pcm = std::move(pcm_);
    capturing_ = false;
    audio_framer_.Reset();
    // A moved-from container has unspecified contents, so it is emptied explicitly.
    pcm_.clear();
    on_pcm_ = nullptr;
  }
  result.error = err;
  return result;
}

void CommandBLE0601MouseDevice::CancelPCMVoiceCapture() {
  if (!transport_) return;
  base::MutexLock capture_lock(capture_mu_);
  bool active;
  {
    base::MutexLock lock(audio_mu_);
    active = capturing_;
  }
  // A failed stop command is ignored, because the local capture state is cleared in any case.
  if (active && transport_->IsConnected()) SendRecording(false).IgnoreError();
  ClearCaptureState();
}

void CommandBLE0601MouseDevice::ClearCaptureState() {
  base::MutexLock lock(audio_mu_);
  capturing_ = false;
  audio_framer_.Reset();
  pcm_.clear();
  on_pcm_ = nullptr;
}

std::string CommandBLE0601MouseDevice::DeviceID() {
  if (!IsConnected()) return "";
  // The identity is checked again at each call, and an unsupported model or invalid ID gives an
  // empty string.
  if (!IsSupportedMouseModelID(transport_->VerifiedModelID())) return "";
  std::string id = transport_->HardwareDeviceID();
  return ValidHardwareDeviceIDString(id) ? id : "";
}

device::DeviceHealth CommandBLE0601MouseDevice::DeviceHealth() {
  if (!IsConnected()) return DisconnectedDeviceHealth(ConnectionKind::kBLE);
  device::DeviceHealth h;
  h.connection_type = ConnectionKind::kBLE;
  h.device_id = DeviceID();
  h.cloud_device_id = h.device_id;
  // Readiness follows from the verified connection alone; the times below show when input last
  // arrived.
  h.transport_ready = true;
  h.button_ready = true;
  h.audio_ready = true;
  h.physical_link = kPhysicalLinkOnline;
  {
    base::MutexLock lock(connection_mu_);
    h.last_verified_mouse_input_at = last_button_at_;
    h.last_button_event_at = last_button_at_;
    h.last_audio_at = last_audio_at_;
  }
  h.recovery_state = kRecoveryReady;
  h.details = {{"profile", std::string(kProfileCommandBLE0601)},
               {"audio", "ima-adpcm-16khz-mono-block256-low-nibble-first"}};
  return h;
}

std::shared_ptr<CommandBLE0601MouseDevice> NewCommandBLE0601MouseDevice() {
  return CommandBLE0601MouseDevice::Create(CommandBLE0601BluetoothTransport::Create());
}

std::shared_ptr<CommandBLE0601MouseDevice> NewCommandBLE0601MouseDeviceWithTransport(
    std::shared_ptr<CommandBLE0601Transport> transport, base::Duration timeout) {
  // One value bounds both connecting and commands: 2 seconds gives 2 for each, while zero or less
  // gives 5.
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(5);
  CommandBLE0601DeviceOptions options;
  options.command_timeout = timeout;
  options.connect_timeout = timeout;
  return CommandBLE0601MouseDevice::Create(std::move(transport), options);
}

}  // namespace korvalune::device
