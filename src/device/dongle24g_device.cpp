/*
 * Drives a mouse through a transport and turns what arrives there into key events, PCM chunks and
 * connection-state reports. Connecting opens the transport, checks the identity, publishes the
 * state under a new generation number and sends a restore command. Link-loss events, commands and
 * state reports carry that number and are refused once it is out of date. Connecting,
 * disconnecting and the capture commands run one after another under lifecycle_mu_. State reports
 * pass through a bounded queue to a worker that checks them again; voice reports pass through the
 * assembler and the ADPCM decoder into the capture buffer and the chunk handler.
 */
#include "device/dongle24g_device.h"

#include "base/thread.h"
#include "log/plain.h"
#include "stt/adpcm.h"

namespace korvalune::device {

// Built on the first call, which C++ makes thread-safe, so other static initialisers can use it
// without depending on the order between source files.
const base::Error& ErrDongle24GUnavailable() {
  static const base::Error e("2.4G dongle is unavailable on this platform build");
  return e;
}
const base::Error& ErrDongle24GGenerationChanged() {
  static const base::Error e("2.4G connection generation changed");
  return e;
}

namespace {

constexpr int kCommandAttempts = 3;
// When this many reports wait, Notify drops the new one instead of blocking.
constexpr std::size_t kReportQueue = 64;

}  // namespace

// Members are initialised in the order the class declares them, so options_ is ready when
// reconnector_ reads it. The clock is dereferenced here, so it must not be null; Create sees to
// that.
Dongle24GMouseDevice::Dongle24GMouseDevice(std::shared_ptr<Dongle24GTransport> transport,
                                           Dongle24GDeviceOptions options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      reports_(std::make_shared<base::BoundedQueue<Report>>(kReportQueue)),
      reconnector_("rx-reconnect", *options_.clock, options_.timing.reconnect_pause) {}

// The callbacks need a weak pointer to the finished object, which a constructor cannot supply, so
// the wiring is done here. They hold no strong reference: the device owns the transport, and a
// strong one stored there would keep both alive for good.
std::shared_ptr<Dongle24GMouseDevice> Dongle24GMouseDevice::Create(
    std::shared_ptr<Dongle24GTransport> transport, Dongle24GDeviceOptions options) {
  if (!options.clock) options.clock = &base::RealClock();
  std::shared_ptr<Dongle24GMouseDevice> device(
      new Dongle24GMouseDevice(std::move(transport), std::move(options)));
  // The worker shares ownership of the queue, so Pop stays valid even while the device is being
  // destroyed. It locks the device for one report at a time and skips the report when the device
  // is gone.
  std::weak_ptr<Dongle24GMouseDevice> weak = device;
  // Reports are checked and delivered one at a time, in the order they were made.
  device->report_worker_ = base::NamedThread("rx-reports", [weak, reports = device->reports_] {
    while (auto report = reports->Pop()) {
      if (auto self = weak.lock()) self->Deliver(*report);
    }
  });
  if (auto& t = device->transport_) {
    t->OnButtonState([weak](const Bytes& r) {
      if (auto self = weak.lock()) self->HandleButtonState(r);
    });
    t->OnVoiceB540([weak](const Bytes& r) {
      if (auto self = weak.lock()) self->HandleVoice(r, true);
    });
    t->OnVoicePkt([weak](const Bytes& r) {
      if (auto self = weak.lock()) self->HandleVoice(r, false);
    });
    t->OnDisconnected([weak] {
      if (auto self = weak.lock()) self->HandleTransportDisconnected(self->Generation().first);
    });
  }
  return device;
}

// By now weak.lock() yields null in the callbacks, so none of them can enter the device any more.
Dongle24GMouseDevice::~Dongle24GMouseDevice() {
  // The transport's workers end with its connection.
  if (transport_) transport_->Disconnect();
  // Closing comes before the join, since the worker otherwise stays blocked in Pop. The worker's
  // temporary shared pointer can be the last one, in which case this destructor runs on the worker
  // itself, and a thread cannot join itself.
  reports_->Close();
  base::JoinOrDetach(report_worker_);
  reconnector_.Stop();
}

// Reads both values under one lock so that they belong together. They may be out of date on
// return: callers that then wait for lifecycle_mu_ check again with ConnectedAt.
std::pair<std::uint64_t, bool> Dongle24GMouseDevice::Generation() {
  base::MutexLock lock(mu_);
  return {generation_, connected_};
}

bool Dongle24GMouseDevice::ConnectedAt(std::uint64_t gen) {
  base::MutexLock lock(mu_);
  return connected_ && generation_ == gen;
}

bool Dongle24GMouseDevice::IsConnected() {
  if (!transport_) return false;
  base::MutexLock lock(mu_);
  return connected_;
}

// Queues a report stamped with the current generation. It runs no handler and never waits for
// room, so it may be called with lifecycle_mu_ held. The report keeps only a view of the message,
// so the text must outlive the queue entry; the callers here pass constants.
void Dongle24GMouseDevice::Notify(ConnectionState state, std::string_view message) {
  std::uint64_t gen;
  {
    base::MutexLock lock(mu_);
    if (!on_connection_state_) return;
    gen = generation_;
  }
  if (!reports_->TryPush({state, message, gen})) {
    log::Printf("2.4G connection-state report dropped: state=%d", static_cast<std::int64_t>(state));
  }
}

// Drops reports that events have overtaken. If Connect made generation 1 and Disconnect then made
// it 2, a "connected" report stamped 1 fails the first test. If Connect queues its report only
// after that Disconnect, it is stamped 2 and fails the test against connected_.
void Dongle24GMouseDevice::Deliver(const Report& report) {
  base::MutexLock cb(connection_cb_mu_);
  ConnectionStateHandler handler;
  {
    base::MutexLock lock(mu_);
    if (report.generation != generation_) return;
    if (report.state == ConnectionState::kDisconnected && connected_) return;
    if (report.state == ConnectionState::kConnected && !connected_) return;
    handler = on_connection_state_;
  }
  // mu_ is released by now, so the handler can call methods such as IsConnected, which take it.
  if (handler) handler(report.state, std::string(report.message));
}

// Advancing the number here makes whatever was stamped with the ended connection stale at once.
// From 0, a connection gets 1, its end gives 2 and the next connection gets 3. A failed attempt
// that never published an identity leaves the number alone. The callers hold lifecycle_mu_, on
// which the g + 1 in ConnectLocked relies.
bool Dongle24GMouseDevice::DetachConnectionState() {
  base::MutexLock lock(mu_);
  const bool was = connected_;
  const bool had_identity = !info_.IsZero();
  connected_ = false;
  info_ = {};
  if (was || had_identity) ++generation_;
  return was;
}

void Dongle24GMouseDevice::ResetButtonTracker() {
  base::MutexLock lock(button_mu_);
  tracker_.Reset();
}

// Discards PCM not yet collected and lets button polling go on. Also called when no capture is
// active. A voice report waiting for capture_mu_ then finds capturing_ false and is dropped.
void Dongle24GMouseDevice::ClearCaptureState() {
  {
    base::MutexLock lock(capture_mu_);
    capturing_ = false;
    on_pcm_ = nullptr;
    assembler_.Reset();
    pcm_.clear();
  }
  if (transport_) transport_->SetButtonPollSuspended(false);
}

// The report is queued after lifecycle_mu_ is released; should the link end in between, Deliver
// filters it out.
base::Error Dongle24GMouseDevice::Connect() {
  if (!transport_) return ErrDongle24GUnavailable();
  {
    base::MutexLock lifecycle(lifecycle_mu_);
    // Already connected: the link stays as it is and nothing is reported again.
    if (IsConnected()) return {};
    if (base::Error err = ConnectLocked()) return err;
  }
  Notify(ConnectionState::kConnected, kDongleConnectedMessage);
  return {};
}

base::Error Dongle24GMouseDevice::ConnectLocked() {
  const std::uint64_t g = Generation().first;
  std::weak_ptr<Dongle24GMouseDevice> weak = weak_from_this();
  // Binds the number this connection is about to get, not the one current when the event comes, so
  // a late loss event of this link cannot end its successor. A loss during the attempt waits for
  // lifecycle_mu_ and is handled once the attempt is over.
  transport_->OnDisconnected([weak, next = g + 1] {
    if (auto self = weak.lock()) self->HandleTransportDisconnected(next);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.timing.connect_wait);
  auto info = transport_->Connect(ctx);
  cancel();
  if (!info) {
    transport_->Disconnect();
    DetachConnectionState();
    base::MutexLock lock(mu_);
    // Remembers whether the latest attempt failed for lack of permission; DeviceHealth shows it
    // while there is no connection.
    permission_blocked_ = base::Is(info.error(), ErrDongle24GPermissionDenied());
    return info.error();
  }
  {
    base::MutexLock lock(mu_);
    permission_blocked_ = false;
  }
  if (!IsSupportedMouseModelID(info->model_id) || !ValidHardwareDeviceIDString(info->device_id)) {
    transport_->Disconnect();
    DetachConnectionState();
    return base::Error("2.4G receiver returned an invalid model or device ID");
  }
  {
    // Published before the restore command because SendCommandWithRetryLocked refuses to send
    // unless this generation is connected. Activity starts at the present time so that a new link
    // does not begin as stale, and the poll time is cleared so that no reply of an earlier link
    // shows through.
    base::MutexLock lock(mu_);
    connected_ = true;
    info_ = *info;
    generation_ = g + 1;
    last_activity_at_ = options_.clock->WallNow();
    last_poll_reply_at_ = {};
  }
  ResetButtonTracker();
  if (base::Error err =
          SendCommandWithRetryLocked(g + 1, kDongle24GCmdRestore, "B5 60 connect restore")) {
    // No "disconnected" report is queued here, since "connected" was not reported yet. The
    // generation still advances, from g + 1 to g + 2, because the state had been published.
    transport_->Disconnect();
    DetachConnectionState();
    return err;
  }
  log::Printf("2.4G 接收器已连接: model=%02X device_id=%s", info->model_id,
              RedactCloudDeviceID(info->device_id));
  return {};
}

void Dongle24GMouseDevice::Disconnect() {
  if (!transport_) return;
  base::MutexLock lifecycle(lifecycle_mu_);
  DisconnectLocked();
}

void Dongle24GMouseDevice::DisconnectLocked() {
  auto [gen, connected] = Generation();
  // The receiver is told to stop while the transport is still open. Failures are only logged: the
  // failure handler would detach the connection itself and report a lost link in place of a
  // requested disconnect.
  if (connected) {
    CancelOnReceiverLocked(gen, false);
  } else {
    ClearCaptureState();
  }
  transport_->Disconnect();
  const bool was = DetachConnectionState();
  ResetButtonTracker();
  if (was) Notify(ConnectionState::kDisconnected, kDongleDisconnectedMessage);
}

void Dongle24GMouseDevice::EnableAutoReconnect() {
  base::MutexLock lock(mu_);
  auto_reconnect_ = true;
}

void Dongle24GMouseDevice::DisableAutoReconnect() {
  base::MutexLock lock(mu_);
  auto_reconnect_ = false;
}

void Dongle24GMouseDevice::OnButtonEvent(ButtonEventHandler handler) {
  base::MutexLock lock(mu_);
  on_button_ = std::move(handler);
}

void Dongle24GMouseDevice::OnConnectionState(ConnectionStateHandler handler) {
  base::MutexLock lock(mu_);
  on_connection_state_ = std::move(handler);
}

base::WallTime Dongle24GMouseDevice::LastPollReplyAt() {
  base::MutexLock lock(mu_);
  return last_poll_reply_at_;
}

void Dongle24GMouseDevice::StartReconnect() {
  if (!transport_) return;
  {
    base::MutexLock lock(mu_);
    if (!auto_reconnect_ || connected_) return;
    // reconnecting_ keeps this to one loop at a time.
    if (reconnecting_) {
      // The loop may be past its last check (its link just made and lost): it looks again.
      reconnect_again_ = true;
      return;
    }
    reconnecting_ = true;
  }
  // The previous loop has ended (reconnecting_ was clear). The loop holds the device only
  // during an attempt, so a device that is let go ends it: the destructor stops it.
  reconnector_.Start([weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->ReconnectAttempt();
  });
}

// Leaves reconnecting_ set, and answers true, when the loop should pause and go on.
bool Dongle24GMouseDevice::ReconnectAttempt() {
  {
    base::MutexLock lock(mu_);
    reconnect_again_ = false;  // this attempt answers any request made so far
    if (!auto_reconnect_ || connected_) {
      reconnecting_ = false;
      return false;
    }
  }
  // Queued for every attempt that gets this far. If another caller connects first, the generation
  // moves on and Deliver drops the report.
  Notify(ConnectionState::kReconnecting, kDongleReconnectingMessage);
  {
    base::MutexLock lifecycle(lifecycle_mu_);
    // Connected meanwhile (by Connect): the loop's work is done, the link is kept.
    if (!IsConnected()) {
      // A returned error converts to true, so this branch is the failed attempt. reconnecting_ is
      // still set here; a DisableAutoReconnect made meanwhile is noticed at the start of the next
      // attempt.
      if (ConnectLocked()) {  // pause and try again
        base::MutexLock lock(mu_);
        return reconnecting_;
      }
      bool wanted;
      {
        base::MutexLock lock(mu_);
        wanted = auto_reconnect_;
      }
      // Reconnection may have been switched off while the attempt ran; the new link is then closed
      // again instead of being kept against that request.
      if (wanted) {
        Notify(ConnectionState::kConnected, kDongleConnectedMessage);
      } else {
        DisconnectLocked();
      }
    }
  }
  // The decision and the clearing of reconnecting_ happen under one lock. A StartReconnect
  // therefore either leaves its request in time to be seen here or finds the flag clear and starts
  // a new loop.
  base::MutexLock lock(mu_);
  // A request made since this attempt connected, once the link was lost again, goes on.
  reconnecting_ = reconnect_again_ && auto_reconnect_ && !connected_;
  reconnect_again_ = false;
  return reconnecting_;
}

// Waits for a running operation to finish and only then compares generations, so a link that was
// already detached, by Disconnect or by a failed command, is not reported a second time.
void Dongle24GMouseDevice::HandleTransportDisconnected(std::uint64_t gen) {
  base::MutexLock lifecycle(lifecycle_mu_);
  if (!ConnectedAt(gen)) return;
  ClearCaptureState();
  const bool was = DetachConnectionState();
  ResetButtonTracker();
  if (was) Notify(ConnectionState::kDisconnected, kDongleLinkLostMessage);
}

// Sends until one attempt succeeds, with no pause in between. The count in the error covers real
// sends: if the link is gone before the first, it reads "after 0 attempts" and wraps the reason.
base::Error Dongle24GMouseDevice::SendCommandWithRetryLocked(std::uint64_t gen, std::uint8_t code,
                                                             std::string_view label) {
  if (!transport_) return base::Error("2.4G transport unavailable");
  const auto command = Dongle24GCommand(code);
  base::Error last;
  int tried = 0;
  for (int attempt = 1; attempt <= kCommandAttempts; ++attempt) {
    if (!ConnectedAt(gen)) {
      last = ErrDongle24GGenerationChanged();
      break;
    }
    if (!transport_->IsConnected()) {
      last = ErrDongle24GTransportDisconnected();
      break;
    }
    ++tried;
    base::Error err = transport_->SendCommand(command);
    if (!err) return {};
    log::Printf("2.4G %s 发送失败，attempt=%d/%d: %v", label, attempt, kCommandAttempts, err);
    last = err;
  }
  return base::Errorf("2.4G %s failed after %d attempts: %w", label, tried, last);
}

void Dongle24GMouseDevice::HandleCommandFailureLocked(std::uint64_t gen, std::string_view label,
                                                      const base::Error& err) {
  if (!err) return;
  if (!ConnectedAt(gen)) {
    log::Printf("2.4G %s 忽略旧连接代次的发送失败: %v", label, err);
    return;
  }
  // Detached before the transport is closed, so a loss event caused by the closing finds an old
  // generation and changes nothing.
  const bool was = DetachConnectionState();
  transport_->Disconnect();
  ClearCaptureState();
  ResetButtonTracker();
  if (was) Notify(ConnectionState::kDisconnected, kDongleLinkLostMessage);
  log::Printf("2.4G %s 连续发送失败，已触发重连: %v", label, err);
}

// While connected, each report refreshes the poll time, but only one that yields key events counts
// as activity.
void Dongle24GMouseDevice::HandleButtonState(const Bytes& report) {
  {
    base::MutexLock lock(mu_);
    if (!connected_) return;
    last_poll_reply_at_ = options_.clock->WallNow();
  }
  std::vector<ButtonEvent> events;
  {
    base::MutexLock lock(button_mu_);
    events = tracker_.ApplyPoll(report);
  }
  if (events.empty()) return;
  ButtonEventHandler handler;
  {
    base::MutexLock lock(mu_);
    last_activity_at_ = options_.clock->WallNow();
    // The handler is copied and called without a lock. One replaced meanwhile still receives the
    // rest of this batch.
    handler = on_button_;
  }
  if (!handler) return;
  for (const ButtonEvent& e : events) handler(e);
}

// Samples are stored low byte first whatever the host's byte order: -2 is 0xFFFE and becomes FE
// FF. The chunk is empty when no block has been finished.
Bytes Dongle24GMouseDevice::DrainAssembledPCMLocked() {
  std::vector<std::int16_t> samples;
  for (const Bytes& block : assembler_.TakeBlocks()) {
    stt::AppendIMAAdpcmBlock(block, false, samples);
  }
  Bytes chunk(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    chunk[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    chunk[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  pcm_.insert(pcm_.end(), chunk.begin(), chunk.end());
  return chunk;
}

void Dongle24GMouseDevice::HandleVoice(const Bytes& report, bool header) {
  Bytes chunk;
  PCMVoiceChunkHandler handler;
  {
    base::MutexLock lock(capture_mu_);
    if (!capturing_) return;
    if (header) {
      assembler_.PushB540(report);
    } else {
      assembler_.PushVoicePkt(report);
    }
    chunk = DrainAssembledPCMLocked();
    handler = on_pcm_;
  }
  // Called after capture_mu_ is released, so a chunk decoded just before a stop or cancel can
  // still reach the handler after that call has returned.
  if (handler && !chunk.empty()) handler(chunk);
  base::MutexLock lock(mu_);
  last_activity_at_ = options_.clock->WallNow();
}

bool Dongle24GMouseDevice::SupportsPCMVoiceCapture() {
  return transport_ && transport_->HasVoice();
}

base::Error Dongle24GMouseDevice::StartPCMVoiceCapture() { return StartCapture(nullptr); }

base::Error Dongle24GMouseDevice::StartPCMVoiceCaptureWithHandler(PCMVoiceChunkHandler handler) {
  return StartCapture(std::move(handler));
}

// The generation is read before waiting for lifecycle_mu_ and compared after it. A request made on
// one connection thus cannot start a capture on the next.
base::Error Dongle24GMouseDevice::StartCapture(PCMVoiceChunkHandler handler) {
  auto [gen, connected] = Generation();
  if (!connected || !SupportsPCMVoiceCapture()) {
    return base::Error("2.4G voice capture unavailable");
  }
  base::MutexLock lifecycle(lifecycle_mu_);
  if (!ConnectedAt(gen)) return ErrDongle24GGenerationChanged();
  {
    base::MutexLock lock(capture_mu_);
    if (capturing_) return base::Error("2.4G voice capture already active");
    // Set before the start command goes out; voice reports that arrive while the command is still
    // being sent would otherwise be dropped.
    capturing_ = true;
    assembler_.Reset();
    pcm_.clear();
    on_pcm_ = std::move(handler);
  }
  transport_->SetButtonPollSuspended(true);
  if (base::Error err =
          SendCommandWithRetryLocked(gen, kDongle24GCmdVoiceStart, "B5 62 voice start")) {
    transport_->SetButtonPollSuspended(false);
    ClearCaptureState();
    HandleCommandFailureLocked(gen, "voice-start", err);
    return err;
  }
  log::Printf("2.4G 语音采集已开始");
  return {};
}

// Returns the whole capture, including what the chunk handler already received. A failed command
// does not discard the audio: pcm and error are then both set.
CapturedPCM Dongle24GMouseDevice::StopPCMVoiceCapture() {
  auto [gen, connected] = Generation();
  if (!transport_ || !connected) return {{}, base::Error("2.4G voice capture not active")};
  base::MutexLock lifecycle(lifecycle_mu_);
  if (!ConnectedAt(gen)) return {{}, ErrDongle24GGenerationChanged()};
  CapturedPCM result;
  base::Error stop_err;
  std::size_t tail = 0;
  {
    // Held across the stop command, so voice reports arriving meanwhile wait in HandleVoice and
    // are dropped once capturing_ is false.
    base::MutexLock lock(capture_mu_);
    if (!capturing_) return {{}, base::Error("2.4G voice capture not active")};
    stop_err = SendCommandWithRetryLocked(gen, kDongle24GCmdVoiceStop, "B5 63 voice stop");
    // Forces out the last, partly filled block, whose unwritten bytes are zero. This tail goes
    // into the result but not to the chunk handler.
    assembler_.EmitBlock();
    tail = DrainAssembledPCMLocked().size();
    result.pcm = std::move(pcm_);
    capturing_ = false;
    on_pcm_ = nullptr;
    assembler_.Reset();
    // A moved-from container holds an unspecified value; clearing it makes it empty for certain.
    pcm_.clear();
  }
  transport_->SetButtonPollSuspended(false);
  base::Error restore_err =
      SendCommandWithRetryLocked(gen, kDongle24GCmdRestore, "B5 60 voice-stop restore");
  result.error = base::Join({stop_err, restore_err});
  // On failure this clears the capture buffer, which is why the PCM was moved into the result
  // first.
  HandleCommandFailureLocked(gen, "voice-stop", result.error);
  log::Printf("2.4G 语音采集已停止: %d 字节 PCM, 尾段 %d 字节", result.pcm.size(), tail);
  return result;
}

void Dongle24GMouseDevice::CancelPCMVoiceCapture() {
  if (!transport_) return;
  auto [gen, connected] = Generation();
  if (!connected) {
    ClearCaptureState();
    return;
  }
  base::MutexLock lifecycle(lifecycle_mu_);
  if (ConnectedAt(gen)) {
    CancelOnReceiverLocked(gen, true);
  } else {
    ClearCaptureState();
  }
}

// Sends both commands even if no capture is active, and tries the restore even when the stop
// failed. The local state is cleared whatever the outcome.
void Dongle24GMouseDevice::CancelOnReceiverLocked(std::uint64_t gen, bool handle_failure) {
  if (!transport_) return;
  if (!ConnectedAt(gen)) {
    ClearCaptureState();
    return;
  }
  base::Error stop = SendCommandWithRetryLocked(gen, kDongle24GCmdVoiceStop, "B5 63 voice cancel");
  base::Error restore =
      SendCommandWithRetryLocked(gen, kDongle24GCmdRestore, "B5 60 voice-cancel restore");
  if (base::Error err = base::Join({stop, restore})) {
    if (handle_failure) {
      HandleCommandFailureLocked(gen, "voice-cancel", err);
    } else {
      log::Printf("2.4G voice-cancel failed while disconnecting: %v", err);
    }
  }
  ClearCaptureState();
}

std::string Dongle24GMouseDevice::DeviceID() {
  base::MutexLock lock(mu_);
  return connected_ ? info_.device_id : "";
}

// The return type is qualified because inside the class the name DeviceHealth means this method.
device::DeviceHealth Dongle24GMouseDevice::DeviceHealth() {
  const bool audio = SupportsPCMVoiceCapture();
  base::MutexLock lock(mu_);
  if (!connected_) {
    auto h = DisconnectedDeviceHealth(ConnectionKind::kDongle24G);
    if (permission_blocked_) h.recovery_state = kRecoveryPermissionBlocked;
    return h;
  }
  device::DeviceHealth h;
  h.connection_type = ConnectionKind::kDongle24G;
  h.device_id = info_.device_id;
  h.cloud_device_id = info_.device_id;
  h.transport_ready = true;
  h.receiver_ready = true;
  h.button_ready = true;
  h.audio_ready = audio;
  // A poll reply without a key change is not activity. With the default 30 s, a mouse left idle
  // for 31 s shows an unknown link although it still answers.
  const bool stale = last_activity_at_ != base::WallTime{} &&
                     options_.clock->WallNow() - last_activity_at_ > options_.stale_after;
  h.physical_link = stale ? kPhysicalLinkUnknown : kPhysicalLinkOnline;
  h.last_button_event_at = last_activity_at_;
  h.recovery_state = kRecoveryReady;
  h.details = {{"profile", std::string(kProfileDongle24G)}};
  return h;
}

std::shared_ptr<Dongle24GMouseDevice> NewDongle24GMouseDevice() {
  return Dongle24GMouseDevice::Create(Dongle24GHidapiTransport::Create());
}

// A failed search counts as no receiver.
bool HasDongle24GCandidate(platform::HidBackend& backend) {
  auto paths = Dongle24GFindHidapiPaths(backend);
  return paths && !paths->command.empty();
}

}  // namespace korvalune::device
