// The connection: a search over the candidates the discovery reports, each verified over GATT
// (readiness, model, hardware id, subscriptions) before the link counts as connected, and the
// end of the link, local or not.
#include "device/ble0601_transport.h"

#include <set>

#include "base/format.h"
#include "base/sync.h"
#include "device/ble0601_native.h"
#include "log/plain.h"

namespace korvalune::device {

// Starting value of ConnectSession's last error, so it is the result when ctx ends before a
// candidate was tried.
const base::Error& ErrBLE0601CandidateNotFound() {
  static const base::Error e("zudazuv IZO 0601 service candidate not found");
  return e;
}
// Makes ConnectSession switch to the name-matched scan; it is a phase change, not a failure of the
// search.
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

// clock_ is bound from options_, which works because options_ is declared first. The clock pointer
// must not be null, and the clock must outlive the transport.
CommandBLE0601BluetoothTransport::CommandBLE0601BluetoothTransport(
    CommandBLE0601TransportOptions options)
    : options_(std::move(options)), clock_(*options_.clock) {}

// The constructor is private, so make_shared cannot reach it. Shared ownership from the start is
// what enable_shared_from_this relies on.
std::shared_ptr<CommandBLE0601BluetoothTransport> CommandBLE0601BluetoothTransport::Create(
    CommandBLE0601TransportOptions options) {
  return std::shared_ptr<CommandBLE0601BluetoothTransport>(
      new CommandBLE0601BluetoothTransport(std::move(options)));
}

// The bridge is taken out under the lock but closed after it is released, so Close never runs with
// mu_ held, the mutex the bridge callbacks need.
CommandBLE0601BluetoothTransport::~CommandBLE0601BluetoothTransport() {
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    base::MutexLock lock(mu_);
    bridge = std::move(bridge_);
  }
  if (bridge) bridge->Close();
}

std::string CommandBLE0601BluetoothTransport::HardwareDeviceID() {
  base::MutexLock lock(mu_);
  return hardware_device_id_;
}

std::uint8_t CommandBLE0601BluetoothTransport::VerifiedModelID() {
  base::MutexLock lock(mu_);
  return verified_model_id_;
}

bool CommandBLE0601BluetoothTransport::IsConnected() {
  base::MutexLock lock(mu_);
  return connected_;
}

void CommandBLE0601BluetoothTransport::OnDisconnected(std::function<void()> handler) {
  base::MutexLock lock(mu_);
  on_disconnect_ = std::move(handler);
}

// Keeps at most one outcome, so the first one pushed wins until WaitReady takes it. The wake-up is
// sent even when nothing was added, since other state guarded by mu_ may have changed.
void CommandBLE0601BluetoothTransport::PushReadyLocked(const base::Error& err) {
  if (ready_ch_ && ready_ch_->empty()) ready_ch_->push_back(err);
  cv_.NotifyAll();
}

// Holds connect_mu_ for the whole search, so a second caller waits and is then refused if the
// first one connected. mu_ is held only for short steps, which lets Disconnect and the bridge
// callbacks act during the search.
base::Error CommandBLE0601BluetoothTransport::Connect(const base::Context& ctx) {
  base::MutexLock connect_lock(connect_mu_);
  {
    base::MutexLock lock(mu_);
    if (UpLocked()) return ErrBLE0601ConnectionActive();
    connecting_ = true;
    // A new queue drops any readiness outcome left from an earlier attempt.
    ready_ch_.emplace();
    hardware_device_id_.clear();
    verified_model_id_ = 0;
    button_tracker_.Reset();
  }
  base::Error err = ConnectSession(ctx);
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    base::MutexLock lock(mu_);
    // A local Disconnect or a link loss during the search has cleared connecting_ already.
    const bool still_connecting = connecting_;
    connecting_ = false;
    if (!err) {
      // The link can end after TryCandidate succeeded but before this lock. If generation 7 was
      // verified and its loss already recorded, both generations are 7 and Connect reports a
      // disconnect instead of a live link.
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
  base::MutexLock lock(mu_);
  button_tracker_.Reset();
  return err;
}

// Succeeds with the first candidate that passes TryCandidate. The scan is stopped on every way
// out, and the caller does the final cleanup and sets connected_.
base::Error CommandBLE0601BluetoothTransport::ConnectSession(const base::Context& ctx) {
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  if (base::Error err = EnsureBridge(bridge)) return err;
  if (base::Error err = central_.WaitPoweredOn(ctx)) return err;
  {
    base::MutexLock lock(mu_);
    // Cleared before the scan starts, so candidates queued by an earlier search are not tried.
    discovered_ch_.clear();
  }
  if (base::Error err = bridge->StartScan(BLE0601ScanMode::kServiceFiltered)) return err;
  // Declared after the bridge pointer and therefore destroyed before it, so the reference is still
  // valid when the scan is stopped.
  struct StopScan {
    CommandBLE0601NativeBridge& bridge;
    ~StopScan() { bridge.StopScan(); }
  } stop_scan{*bridge};

  // The service-filtered phase; once it is over the search runs on under ctx alone.
  std::optional<ClockTimeout> filtered(std::in_place, ctx, clock_, options_.filtered_scan_timeout);
  base::Error last = ErrBLE0601CandidateNotFound();
  // Each identifier gets one attempt per search. A peripheral that failed in the filtered phase is
  // skipped when the name-matched scan reports it again.
  std::set<std::string> tried;
  for (;;) {
    auto candidate = WaitCandidate(ctx, filtered ? filtered->Ctx() : ctx);
    if (!candidate) {
      const base::Error& err = candidate.error();
      if (err.SameAs(ErrBLE0601FilteredScanExhausted())) {
        if (base::Error scan_err = bridge->StartScan(BLE0601ScanMode::kNameMatched)) {
          return scan_err;
        }
        log::Printf(
            "zudazuv IZO 0601: service-filtered scan found no candidate; falling back to "
            "unfiltered scan with name matching");
        // From here WaitCandidate gets ctx for both arguments, so the phase time-out cannot fire a
        // second time.
        filtered.reset();
        continue;
      }
      if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) {
        // Once the caller's context has ended, the last candidate's failure says more than a bare
        // cancellation or time-out.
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
    // The bridge handles one peripheral at a time, so the failed one is released before the next
    // is tried.
    bridge->Disconnect();
    if (ctx.Done()) return err;
    last = err;
    // A local Disconnect during the search: no later candidate could report readiness.
    {
      base::MutexLock lock(mu_);
      if (!connecting_) return ErrBLE0601Disconnected();
    }
  }
}

// Needs the queue that Connect created. An error that tests false means the peripheral is ready.
// The wait has no time limit of its own and ends only with an outcome or with ctx.
base::Error CommandBLE0601BluetoothTransport::WaitReady(const base::Context& ctx) {
  base::ContextWait wait(ctx, mu_, cv_);
  base::MutexLock lock(mu_);
  if (!wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return !ready_ch_->empty(); })) {
    lock.Unlock();
    return EndedContextError(ctx);
  }
  base::Error ready = ready_ch_->front();
  ready_ch_->pop_front();
  return ready;
}

// Runs the checks in a fixed order: connect, readiness, command subscription, model, hardware id,
// then key and voice subscriptions. The first failure returns at once and leaves the peripheral as
// it is; ConnectSession disconnects it.
base::Error CommandBLE0601BluetoothTransport::TryCandidate(const base::Context& ctx,
                                                           CommandBLE0601NativeBridge& bridge,
                                                           const Candidate& candidate) {
  const std::string& id = candidate.identifier;
  auto start = clock_.Now();
  auto since = [&] { return base::FormatDuration(clock_.Now() - start); };
  auto generation = bridge.Connect(id);
  if (!generation) return generation.error();
  {
    base::MutexLock lock(mu_);
    // OnDisconnected compares against this value to ignore reports about other connections.
    active_generation_ = *generation;
  }
  base::Error ready = WaitReady(ctx);
  if (ready) {
    log::Printf("zudazuv IZO 0601: candidate %s stage ready failed after %s: %v", id, since(),
                ready);
    return ready;
  }
  log::Printf("zudazuv IZO 0601: candidate %s stage ready ok in %s", id, since());

  // Command replies arrive on this characteristic, so it must be subscribed before the first
  // query.
  if (base::Error err = bridge.SetNotify(kBLE0601ConfigChar, true)) return err;

  start = clock_.Now();
  auto model_reply = ExecuteCommand(ctx, CommandBLE0601ModelQuery());
  if (!model_reply) {
    log::Printf("zudazuv IZO 0601: candidate %s stage model query failed after %s: %v", id, since(),
                model_reply.error());
    return model_reply.error();
  }
  const std::uint8_t model = ParseCommandBLE0601ModelReply(*model_reply).value_or(0);
  log::Printf("zudazuv IZO 0601: candidate %s stage model query ok in %s (model %02X)", id, since(),
              model);

  start = clock_.Now();
  auto id_reply = ExecuteCommand(ctx, CommandBLE0601DeviceIDQuery());
  if (!id_reply) {
    log::Printf("zudazuv IZO 0601: candidate %s stage device id query failed after %s: %v", id,
                since(), id_reply.error());
    return id_reply.error();
  }
  log::Printf("zudazuv IZO 0601: candidate %s stage device id query ok in %s", id, since());

  // Keys and voice are subscribed only after both queries were answered.
  if (base::Error err = bridge.SetNotify(kBLE0601ButtonChar, true)) return err;
  if (base::Error err = bridge.SetNotify(kBLE0601VoiceChar, true)) return err;
  // Both identity values are published together, and only after every step passed. They become
  // readable slightly before IsConnected turns true, which Connect decides.
  base::MutexLock lock(mu_);
  hardware_device_id_ = ParseCommandBLE0601DeviceID(*id_reply);
  verified_model_id_ = model;
  return {};
}

// Does not take connect_mu_, so it can interrupt a running Connect: the failed waiter and the
// pushed outcome wake whichever wait is in progress. Clearing connected_ first also means that a
// later OnDisconnected for this link does not call the disconnect handler.
void CommandBLE0601BluetoothTransport::Disconnect() {
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    base::MutexLock lock(mu_);
    connecting_ = false;
    connected_ = false;
    hardware_device_id_.clear();
    verified_model_id_ = 0;
    FailWaiterLocked(ErrBLE0601Disconnected());
    PushReadyLocked(ErrBLE0601Disconnected());
    bridge = bridge_;
  }
  if (bridge) bridge->Disconnect();
  base::MutexLock lock(mu_);
  button_tracker_.Reset();
}

// Readiness that arrives after the search has ended is dropped.
void CommandBLE0601BluetoothTransport::OnReady(const base::Error& error) {
  base::MutexLock lock(mu_);
  if (connecting_) PushReadyLocked(error);
}

// A report for generation 3 while 4 is active changes nothing. Losing a link during the search
// surfaces as Connect's error; only a link already counted as connected triggers the handler.
void CommandBLE0601BluetoothTransport::OnDisconnected(std::int32_t generation) {
  std::function<void()> on_disconnect;
  bool was_connected;
  {
    base::MutexLock lock(mu_);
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
    // Copied under the lock and called after it, so the handler can call back into the transport
    // without deadlocking on mu_.
    on_disconnect = on_disconnect_;
  }
  if (was_connected && on_disconnect) on_disconnect();
}

}  // namespace korvalune::device
