#include "device/ble0601_transport.h"

#include <set>

#include "base/format.h"
#include "base/sync.h"
#include "device/ble0601_native.h"
#include "log/plain.h"

namespace korvalune::device {

using SteadyClock = std::chrono::steady_clock;

const base::Error& ErrBLE0601CandidateNotFound() {
  static const base::Error e("zudazuv IZO 0601 service candidate not found");
  return e;
}
const base::Error& ErrBLE0601FilteredScanExhausted() {
  static const base::Error e("zudazuv IZO 0601 filtered scan phase exhausted");
  return e;
}
const base::Error& ErrBLE0601ConnectionActive() {
  static const base::Error e("zudazuv IZO 0601 connection already active");
  return e;
}
const base::Error& ErrBLE0601CommandInFlight() {
  static const base::Error e("zudazuv IZO 0601 already has an in-flight command");
  return e;
}

namespace {

constexpr std::size_t kStateQueue = 4;
constexpr std::size_t kDiscoveredQueue = 8;

base::Duration Since(SteadyClock::time_point start) { return SteadyClock::now() - start; }

// The context's own error once it ended (never called with a transport lock held).
base::Error ContextError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  return err ? err : base::ErrDeadlineExceeded();
}

}  // namespace

CommandBLE0601DarwinTransport::CommandBLE0601DarwinTransport(CommandBLE0601TransportOptions options)
    : options_(std::move(options)) {}

std::shared_ptr<CommandBLE0601DarwinTransport> CommandBLE0601DarwinTransport::Create(
    CommandBLE0601TransportOptions options) {
  return std::shared_ptr<CommandBLE0601DarwinTransport>(
      new CommandBLE0601DarwinTransport(std::move(options)));
}

CommandBLE0601DarwinTransport::~CommandBLE0601DarwinTransport() {
  if (bridge_) bridge_->Close();
}

std::string CommandBLE0601DarwinTransport::HardwareDeviceID() {
  std::lock_guard lock(mu_);
  return hardware_device_id_;
}

std::uint8_t CommandBLE0601DarwinTransport::VerifiedModelID() {
  std::lock_guard lock(mu_);
  return verified_model_id_;
}

bool CommandBLE0601DarwinTransport::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

void CommandBLE0601DarwinTransport::OnButtonEvent(ButtonEventHandler handler) {
  std::lock_guard lock(mu_);
  on_button_ = std::move(handler);
}

void CommandBLE0601DarwinTransport::OnDisconnected(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_disconnect_ = std::move(handler);
}

void CommandBLE0601DarwinTransport::OnEncodedVoiceData(std::function<void(const Bytes&)> handler) {
  std::lock_guard lock(mu_);
  on_voice_ = std::move(handler);
}

void CommandBLE0601DarwinTransport::FailWaiterLocked(const base::Error& err) {
  if (waiter_ && !waiter_->result) waiter_->result = err;
  cv_.notify_all();
}

void CommandBLE0601DarwinTransport::PushReadyLocked(const base::Error& err) {
  if (ready_ch_ && ready_ch_->empty()) ready_ch_->push_back(err);
  cv_.notify_all();
}

base::Error CommandBLE0601DarwinTransport::Connect(const base::Context& ctx) {
  std::lock_guard connect_lock(connect_mu_);
  {
    std::lock_guard lock(mu_);
    if (connecting_ || connected_) return ErrBLE0601ConnectionActive();
    connecting_ = true;
    ready_ch_.emplace();
    hardware_device_id_.clear();
    verified_model_id_ = 0;
    button_tracker_.Reset();
  }
  base::Error err = ConnectSession(ctx);
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    std::lock_guard lock(mu_);
    // A local Disconnect or a link loss during the search has cleared connecting_ already.
    const bool still_connecting = connecting_;
    connecting_ = false;
    if (!err) {
      if (still_connecting && disconnected_generation_ != active_generation_) {
        connected_ = true;
      } else {
        err = ErrBLE0601Disconnected();
      }
    }
    if (!err) return {};
    hardware_device_id_.clear();
    verified_model_id_ = 0;
    FailWaiterLocked(ErrBLE0601Disconnected());
    bridge = bridge_;
  }
  if (bridge) bridge->Disconnect();
  std::lock_guard lock(mu_);
  button_tracker_.Reset();
  return err;
}

base::Error CommandBLE0601DarwinTransport::EnsureBridge(
    std::shared_ptr<CommandBLE0601NativeBridge>& bridge) {
  bool started;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
    started = central_started_;
  }
  if (!bridge) {
    auto made = options_.bridge_factory(weak_from_this());
    if (!made) return made.error();
    bridge = *made;
    std::lock_guard lock(mu_);
    bridge_ = bridge;
  }
  if (!started) {
    if (base::Error err = bridge->StartCentral()) return err;
    std::lock_guard lock(mu_);
    central_started_ = true;
  }
  return {};
}

base::Error CommandBLE0601DarwinTransport::WaitPoweredOn(const base::Context& ctx) {
  base::ContextWait wait(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  for (;;) {
    const int state = central_state_;
    if (state == 2 || state == 3) {
      return base::Errorf("zudazuv IZO 0601 bluetooth is unavailable: state=%d", state);
    }
    if (state == 5) return {};
    if (wait.Until(lock, [&] { return !state_ch_.empty(); })) {
      state_ch_.pop_front();
      continue;
    }
    lock.unlock();
    return ContextError(ctx);
  }
}

base::Result<CommandBLE0601DarwinTransport::Candidate> CommandBLE0601DarwinTransport::WaitCandidate(
    const base::Context& ctx, std::optional<base::SteadyTime> phase_end) {
  base::ContextWait wait(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (wait.Ended()) {
      lock.unlock();
      return std::unexpected(ContextError(ctx));
    }
    if (ready_ch_ && !ready_ch_->empty()) {
      base::Error err = ready_ch_->front();
      ready_ch_->pop_front();
      return std::unexpected(err ? err : ErrBLE0601Disconnected());
    }
    while (!discovered_ch_.empty()) {
      Candidate c = discovered_ch_.front();
      discovered_ch_.pop_front();
      if (!c.identifier.empty()) return c;
    }
    if (phase_end && SteadyClock::now() >= *phase_end) {
      return std::unexpected(ErrBLE0601FilteredScanExhausted());
    }
    wait.Once(lock, phase_end);
  }
}

base::Error CommandBLE0601DarwinTransport::ConnectSession(const base::Context& ctx) {
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  if (base::Error err = EnsureBridge(bridge)) return err;
  if (base::Error err = WaitPoweredOn(ctx)) return err;
  {
    std::lock_guard lock(mu_);
    discovered_ch_.clear();
  }
  if (base::Error err = bridge->StartScan(0)) return err;
  struct StopScan {
    CommandBLE0601NativeBridge& bridge;
    ~StopScan() { bridge.StopScan(); }
  } stop_scan{*bridge};

  std::optional<base::SteadyTime> phase_end = SteadyClock::now() + options_.filtered_scan_timeout;
  base::Error last = ErrBLE0601CandidateNotFound();
  std::set<std::string> tried;
  for (;;) {
    auto candidate = WaitCandidate(ctx, phase_end);
    if (!candidate) {
      const base::Error& err = candidate.error();
      if (err.SameAs(ErrBLE0601FilteredScanExhausted())) {
        if (base::Error scan_err = bridge->StartScan(1)) return scan_err;
        log::Printf(
            "zudazuv IZO 0601: service-filtered scan found no candidate; falling back to "
            "unfiltered scan with name matching");
        phase_end.reset();
        continue;
      }
      if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) {
        if (ctx.Done()) return last;
      }
      return err;
    }
    if (!tried.insert(candidate->identifier).second) continue;
    switch (candidate->source) {
      case kSourceSystemConnected:
        log::Printf("zudazuv IZO 0601: claiming system-connected candidate %s",
                    candidate->identifier);
        break;
      case kSourceNameMatched:
        log::Printf("zudazuv IZO 0601: verifying name-matched candidate %s over GATT",
                    candidate->identifier);
        break;
      default:
        log::Printf("zudazuv IZO 0601: claiming advertised candidate %s", candidate->identifier);
    }
    base::Error err = TryCandidate(ctx, *bridge, *candidate);
    if (!err) return {};
    if (candidate->source == kSourceNameMatched) {
      log::Printf("zudazuv IZO 0601: name-matched candidate %s failed GATT verification: %v",
                  candidate->identifier, err);
    }
    bridge->Disconnect();
    if (ctx.Done()) return err;
    last = err;
    // A local Disconnect during the search: no later candidate could report readiness.
    {
      std::lock_guard lock(mu_);
      if (!connecting_) return ErrBLE0601Disconnected();
    }
  }
}

base::Error CommandBLE0601DarwinTransport::TryCandidate(const base::Context& ctx,
                                                        CommandBLE0601NativeBridge& bridge,
                                                        const Candidate& candidate) {
  const std::string& id = candidate.identifier;
  auto start = SteadyClock::now();
  auto generation = bridge.Connect(id);
  if (!generation) return generation.error();
  {
    std::lock_guard lock(mu_);
    active_generation_ = *generation;
  }
  base::Error ready;
  {
    base::ContextWait wait(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    if (wait.Until(lock, [&] { return !ready_ch_->empty(); })) {
      ready = ready_ch_->front();
      ready_ch_->pop_front();
    } else {
      lock.unlock();
      ready = ContextError(ctx);
    }
  }
  if (ready) {
    log::Printf("zudazuv IZO 0601: candidate %s stage ready failed after %s: %v", id,
                base::FormatDuration(Since(start)), ready);
    return ready;
  }
  log::Printf("zudazuv IZO 0601: candidate %s stage ready ok in %s", id,
              base::FormatDuration(Since(start)));

  if (base::Error err = bridge.SetNotify(kBLE0601ConfigChar, true)) return err;

  start = SteadyClock::now();
  auto model_reply = ExecuteCommand(ctx, CommandBLE0601ModelQuery());
  if (!model_reply) {
    log::Printf("zudazuv IZO 0601: candidate %s stage model query failed after %s: %v", id,
                base::FormatDuration(Since(start)), model_reply.error());
    return model_reply.error();
  }
  const std::uint8_t model = ParseCommandBLE0601ModelReply(*model_reply).value_or(0);
  log::Printf("zudazuv IZO 0601: candidate %s stage model query ok in %s (model %02X)", id,
              base::FormatDuration(Since(start)), model);

  start = SteadyClock::now();
  auto id_reply = ExecuteCommand(ctx, CommandBLE0601DeviceIDQuery());
  if (!id_reply) {
    log::Printf("zudazuv IZO 0601: candidate %s stage device id query failed after %s: %v", id,
                base::FormatDuration(Since(start)), id_reply.error());
    return id_reply.error();
  }
  log::Printf("zudazuv IZO 0601: candidate %s stage device id query ok in %s", id,
              base::FormatDuration(Since(start)));

  if (base::Error err = bridge.SetNotify(kBLE0601ButtonChar, true)) return err;
  if (base::Error err = bridge.SetNotify(kBLE0601VoiceChar, true)) return err;
  std::lock_guard lock(mu_);
  hardware_device_id_ = ParseCommandBLE0601DeviceID(*id_reply);
  verified_model_id_ = model;
  return {};
}

base::Result<Bytes> CommandBLE0601DarwinTransport::ExecuteCommand(const base::Context& ctx,
                                                                  const Bytes& frame) {
  std::lock_guard command_lock(command_mu_);
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    std::lock_guard lock(mu_);
    if (!(connecting_ || connected_) || !bridge_ || frame.empty()) {
      return std::unexpected(ErrBLE0601Disconnected());
    }
    bridge = bridge_;
  }
  auto [command_ctx, cancel] = base::WithTimeout(ctx, options_.command_timeout);
  auto waiter = std::make_shared<Waiter>();
  waiter->command = frame;
  {
    std::lock_guard lock(mu_);
    if (waiter_) return std::unexpected(ErrBLE0601CommandInFlight());
    waiter_ = waiter;
  }
  struct Unregister {
    CommandBLE0601DarwinTransport& t;
    const std::shared_ptr<Waiter>& w;
    base::CancelFunc& cancel;
    ~Unregister() {
      {
        std::lock_guard lock(t.mu_);
        if (t.waiter_ == w) t.waiter_.reset();
      }
      cancel();
    }
  } unregister{*this, waiter, cancel};

  if (base::Error err = bridge->Write(kBLE0601ConfigChar, frame)) return std::unexpected(err);

  base::ContextWait wait(command_ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  if (wait.Until(lock, [&] { return waiter->result.has_value(); })) {
    if (*waiter->result) return std::unexpected(*waiter->result);
    return waiter->reply;
  }
  const bool up = connecting_ || connected_;
  lock.unlock();
  if (!up) return std::unexpected(ErrBLE0601Disconnected());
  return std::unexpected(ContextError(command_ctx));
}

base::Error CommandBLE0601DarwinTransport::SetRecording(const base::Context& ctx, bool on) {
  {
    std::lock_guard lock(mu_);
    if (!connected_) return ErrBLE0601Disconnected();
  }
  auto reply = ExecuteCommand(ctx, CommandBLE0601RecordingCommand(on));
  return reply ? base::Error() : reply.error();
}

void CommandBLE0601DarwinTransport::Disconnect() {
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    std::lock_guard lock(mu_);
    connecting_ = false;
    connected_ = false;
    hardware_device_id_.clear();
    verified_model_id_ = 0;
    FailWaiterLocked(ErrBLE0601Disconnected());
    PushReadyLocked(ErrBLE0601Disconnected());
    bridge = bridge_;
  }
  if (bridge) bridge->Disconnect();
  std::lock_guard lock(mu_);
  button_tracker_.Reset();
}

void CommandBLE0601DarwinTransport::OnCentralState(int state) {
  std::lock_guard lock(mu_);
  central_state_ = state;
  if (state_ch_.size() < kStateQueue) state_ch_.push_back(state);
  cv_.notify_all();
}

void CommandBLE0601DarwinTransport::OnDiscovered(const std::string& identifier, int source) {
  std::lock_guard lock(mu_);
  if (discovered_ch_.size() < kDiscoveredQueue) discovered_ch_.push_back({identifier, source});
  cv_.notify_all();
}

void CommandBLE0601DarwinTransport::OnReady(const base::Error& error) {
  std::lock_guard lock(mu_);
  if (connecting_) PushReadyLocked(error);
}

void CommandBLE0601DarwinTransport::OnDisconnected(std::int32_t generation) {
  std::function<void()> on_disconnect;
  bool was_connected;
  {
    std::lock_guard lock(mu_);
    if (generation != active_generation_) return;
    const bool was_connecting = connecting_;
    was_connected = connected_;
    connecting_ = false;
    connected_ = false;
    hardware_device_id_.clear();
    verified_model_id_ = 0;
    disconnected_generation_ = generation;
    FailWaiterLocked(ErrBLE0601Disconnected());
    button_tracker_.Reset();
    if (was_connecting) PushReadyLocked(ErrBLE0601Disconnected());
    on_disconnect = on_disconnect_;
  }
  if (was_connected && on_disconnect) on_disconnect();
}

void CommandBLE0601DarwinTransport::OnValue(int characteristic, const Bytes& value) {
  switch (characteristic) {
    case kBLE0601ButtonChar: {
      std::vector<ButtonEvent> events;
      ButtonEventHandler handler;
      {
        std::lock_guard lock(mu_);
        if (!connected_) return;
        auto applied = button_tracker_.ApplyNotification(value);
        if (!applied) return;
        events = std::move(*applied);
        handler = on_button_;
      }
      if (!handler) return;
      for (const ButtonEvent& e : events) handler(e);
      return;
    }
    case kBLE0601VoiceChar: {
      if (value.empty() || value.size() > kBLE0601MaxVoiceFrame) return;
      std::function<void(const Bytes&)> handler;
      {
        std::lock_guard lock(mu_);
        if (!connected_ || !on_voice_) return;
        handler = on_voice_;
      }
      handler(value);
      return;
    }
    case kBLE0601ConfigChar: {
      if (value.empty()) return;
      std::lock_guard lock(mu_);
      if (!waiter_ || waiter_->command.empty() || waiter_->command[0] != value[0]) return;
      if (waiter_->result) return;
      if (CommandBLE0601ReplyMatches(waiter_->command, value)) {
        waiter_->result = base::Error();
        waiter_->reply = value;
      } else {
        waiter_->result = ErrBLE0601UnexpectedReply();
      }
      cv_.notify_all();
      return;
    }
    default:
      return;
  }
}

namespace {

// The probe's own callbacks: central states and discovered identifiers only.
class CandidateProbe final : public CommandBLE0601NativeCallbacks {
 public:
  void OnCentralState(int state) override {
    std::lock_guard lock(mu);
    if (states.size() < kStateQueue) states.push_back(state);
    cv.notify_all();
  }
  void OnDiscovered(const std::string& identifier, int) override {
    std::lock_guard lock(mu);
    if (found.empty()) found.push_back(identifier);
    cv.notify_all();
  }
  void OnDisconnected(std::int32_t) override {}
  void OnReady(const base::Error&) override {}
  void OnValue(int, const Bytes&) override {}

  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> states;
  std::deque<std::string> found;
};

}  // namespace

bool CommandBLE0601HasCandidateWithFactory(const CommandBLE0601BridgeFactory& factory,
                                           base::Duration timeout) {
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(5);
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  auto probe = std::make_shared<CandidateProbe>();
  auto made = factory(probe);
  if (!made) return false;
  std::shared_ptr<CommandBLE0601NativeBridge> bridge = *made;
  struct Close {
    CommandBLE0601NativeBridge& bridge;
    ~Close() { bridge.Close(); }
  } close{*bridge};
  if (bridge->StartCentral()) return false;
  {
    std::unique_lock lock(probe->mu);
    for (;;) {
      while (probe->states.empty() && SteadyClock::now() < deadline) {
        probe->cv.wait_until(lock, deadline);
      }
      if (probe->states.empty()) return false;
      const int state = probe->states.front();
      probe->states.pop_front();
      if (state == 2 || state == 3) return false;
      if (state == 5) break;
    }
  }
  if (bridge->StartScan(0)) return false;
  struct StopScan {
    CommandBLE0601NativeBridge& bridge;
    ~StopScan() { bridge.StopScan(); }
  } stop_scan{*bridge};
  const auto phase_end =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout * 3 / 5);
  bool phase_over = false;
  std::unique_lock lock(probe->mu);
  for (;;) {
    if (!probe->found.empty()) return true;
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    if (!phase_over && now >= phase_end) {
      phase_over = true;
      lock.unlock();
      if (bridge->StartScan(1)) return false;
      lock.lock();
      continue;
    }
    probe->cv.wait_until(lock, phase_over ? deadline : std::min(deadline, phase_end));
  }
}

bool HasCommandBLE0601Candidate() {
  return CommandBLE0601HasCandidateWithFactory(NewCommandBLE0601NativeBridge,
                                               std::chrono::seconds(5));
}

}  // namespace korvalune::device
