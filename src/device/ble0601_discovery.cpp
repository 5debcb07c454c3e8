// The search for the mouse: the central's power, the bridge the transport keeps, the candidates
// the scans report, and the probe that only looks.
#include "device/ble0601_discovery.h"

#include "base/sync.h"
#include "device/ble0601_transport.h"

namespace korvalune::device {
namespace {

// A full queue loses only the extra wake-up: `state_` still takes each report, and the entries
// already waiting are enough to wake the search.
constexpr std::size_t kStateQueue = 4;
// With eight identifiers waiting, a ninth is dropped and the older ones stay.
constexpr std::size_t kDiscoveredQueue = 8;

// Powered off, unknown and the other states do not count, because power may still come and a
// search keeps waiting for it.
bool Unavailable(platform::CentralState state) {
  return state == platform::kCentralUnsupported || state == platform::kCentralUnauthorized;
}

}  // namespace

base::Error EndedContextError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  return err ? err : base::ErrDeadlineExceeded();
}

// The state is stored before the queue's size is looked at, so the latest one decides even when
// its report finds no room.
void BLE0601CentralStates::Report(platform::CentralState state) {
  base::MutexLock lock(mu_);
  state_ = state;
  if (reports_.size() < kStateQueue) reports_.push_back(state);
  cv_.NotifyAll();
}

base::Error BLE0601CentralStates::WaitPoweredOn(const base::Context& ctx) {
  base::ContextWait wait(ctx, mu_, cv_);
  base::MutexLock lock(mu_);
  for (;;) {
    // The state is checked before the first wait, so a report made before this call counts. If
    // unknown and then powered on came earlier, the call returns at once and leaves both reports
    // queued. A later wait pops such leftovers and merely checks the state again.
    if (Unavailable(state_)) {
      return base::Errorf("zudazuv IZO 0601 bluetooth is unavailable: state=%d",
                          static_cast<int>(state_));
    }
    if (state_ == platform::kCentralPoweredOn) return {};
    if (!wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return !reports_.empty(); })) break;
    // The latest state decides; the queue only wakes the wait for each report.
    reports_.pop_front();
  }
  lock.Unlock();
  return EndedContextError(ctx);
}

bool BLE0601CentralStates::KnownUnavailable() {
  base::MutexLock lock(mu_);
  return Unavailable(state_);
}

// The timer's callback holds its own copy of the cancel function and not `this`, so it touches no
// member of this object. The copy is taken from `child_`, which must stay declared before
// `timer_`.
ClockTimeout::ClockTimeout(const base::Context& parent, base::Clock& clock, base::Duration d)
    : parent_(parent),
      child_(base::WithCancel(parent)),
      timer_(clock.AfterFunc(d, [cancel = child_.second] { cancel(); })) {}

// Cancelling here ends the child even when the time has not run out, so nothing goes on waiting on
// a context whose timer is stopped.
ClockTimeout::~ClockTimeout() {
  timer_->Stop();
  child_.second();
}

// The parent is asked first: when it was cancelled and the time ran out as well, its own error is
// the one returned.
base::Error ClockTimeout::Err() const {
  if (parent_.Done()) return EndedContextError(parent_);
  return base::ErrDeadlineExceeded();
}

void CommandBLE0601BluetoothTransport::OnCentralState(platform::CentralState state) {
  central_.Report(state);
}

// Repeated and empty identifiers are queued as they come; WaitCandidate skips the empty ones.
void CommandBLE0601BluetoothTransport::OnDiscovered(const std::string& identifier, int source) {
  base::MutexLock lock(mu_);
  if (discovered_ch_.size() < kDiscoveredQueue) discovered_ch_.push_back({identifier, source});
  cv_.NotifyAll();
}

base::Error CommandBLE0601BluetoothTransport::EnsureBridge(
    std::shared_ptr<CommandBLE0601NativeBridge>& bridge) {
  bool started;
  {
    base::MutexLock lock(mu_);
    bridge = bridge_;
    started = central_started_;
  }
  if (!bridge) {
    // The factory and StartCentral run without `mu_`, so a callback such as OnDiscovered can take
    // it meanwhile. The transport passes itself weakly, since it keeps the bridge.
    auto made = options_.bridge_factory(weak_from_this());
    if (!made) return made.error();
    bridge = *made;
    base::MutexLock lock(mu_);
    // Stored before the central is started: if the start fails, the next call finds this bridge
    // and tries only the start again.
    bridge_ = bridge;
  }
  if (!started) {
    if (base::Error err = bridge->StartCentral()) return err;
    base::MutexLock lock(mu_);
    central_started_ = true;
  }
  return {};
}

base::Result<CommandBLE0601BluetoothTransport::Candidate>
CommandBLE0601BluetoothTransport::WaitCandidate(const base::Context& ctx,
                                                const base::Context& phase) {
  base::ContextWait search(ctx, mu_, cv_);
  base::ContextWait filtered(phase, mu_, cv_);
  base::MutexLock lock(mu_);
  for (;;) {
    // The order of the checks sets the priority: the end of the whole search, then a ready report,
    // then a waiting candidate, and last the end of the phase. A candidate that arrived just
    // before the phase ended is therefore still returned.
    if (search.Ended()) break;
    if (ready_ch_ && !ready_ch_->empty()) {
      base::Error err = ready_ch_->front();
      ready_ch_->pop_front();
      // No connection is expected during a search, so a ready report ends it even without an
      // error, and then counts as a disconnection.
      return std::unexpected(err ? err : ErrBLE0601Disconnected());
    }
    while (!discovered_ch_.empty()) {
      Candidate c = discovered_ch_.front();
      discovered_ch_.pop_front();
      if (!c.identifier.empty()) return c;
    }
    if (filtered.Ended()) return std::unexpected(ErrBLE0601FilteredScanExhausted());
    filtered.Once(mu_);  // the phase ends no later than the search
  }
  lock.Unlock();
  return std::unexpected(EndedContextError(ctx));
}

namespace {

// The probe's own callbacks: central states and discovered identifiers only.
class CandidateProbe final : public CommandBLE0601NativeCallbacks {
 public:
  void OnCentralState(platform::CentralState state) override { states.Report(state); }
  // One sighting is enough for the probe, so the identifier is not kept.
  void OnDiscovered(const std::string&, int) override { found.Set(); }
  void OnDisconnected(std::int32_t) override {}
  void OnReady(const base::Error&) override {}
  void OnValue(int, const Bytes&) override {}

  BLE0601CentralStates states;
  base::OneShotEvent found;
};

}  // namespace

// A failure at any step answers false, as does finding nothing. The service-filtered scan gets
// three fifths of the time and the name-matched scan the rest: 3 s and 2 s of the default 5 s.
bool CommandBLE0601HasCandidateWithFactory(const CommandBLE0601BridgeFactory& factory,
                                           base::Duration timeout, base::Clock& clock,
                                           const base::Context& ctx) {
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(5);
  if (ctx.Done()) return false;
  ClockTimeout deadline(ctx, clock, timeout);
  auto probe = std::make_shared<CandidateProbe>();
  auto made = factory(probe);
  if (!made) return false;
  std::shared_ptr<CommandBLE0601NativeBridge> bridge = *made;
  // Declared before the central starts, so every return from here on closes the bridge. StopScan
  // below is declared later and so runs first.
  struct Close {
    CommandBLE0601NativeBridge& bridge;
    ~Close() { bridge.Close(); }
  } close{*bridge};
  if (bridge->StartCentral()) return false;
  if (probe->states.WaitPoweredOn(deadline.Ctx())) return false;
  if (bridge->StartScan(BLE0601ScanMode::kServiceFiltered)) return false;
  struct StopScan {
    CommandBLE0601NativeBridge& bridge;
    ~StopScan() { bridge.StopScan(); }
  } stop_scan{*bridge};
  {
    ClockTimeout phase(deadline.Ctx(), clock, timeout * 3 / 5);
    if (probe->found.Wait(phase.Ctx())) return true;
  }
  // A sighting that came together with the deadline still counts.
  if (deadline.Ctx().Done()) return probe->found.IsSet();
  if (bridge->StartScan(BLE0601ScanMode::kNameMatched)) return false;
  return probe->found.Wait(deadline.Ctx());
}

namespace {

// A central on the probes' long-lived queue, kept between probes to know its state: while it
// says Bluetooth cannot be used (unsupported or not authorized) a probe answers at once, without
// a bridge, a scan or a timer of its own.
class CentralWatch {
 public:
  ~CentralWatch() {
    base::MutexLock lock(mu_);
    if (bridge_) bridge_->Close();
  }

  bool KnownUnavailable() {
    std::shared_ptr<CandidateProbe> probe;
    {
      base::MutexLock lock(mu_);
      // The start is tried once. If it fails, `bridge_` stays empty and each later call answers
      // false, which leaves the answer to the full probe.
      if (!started_) {
        started_ = true;
        probe_ = std::make_shared<CandidateProbe>();
        auto made = NewCommandBLE0601ProbeBridge(probe_);
        if (made && !(*made)->StartCentral()) bridge_ = *made;
      }
      if (!bridge_) return false;
      probe = probe_;
    }
    // Before the central's first report the state is unknown, so this is false and the full probe
    // runs.
    return probe->states.KnownUnavailable();
  }

 private:
  base::Mutex mu_;
  bool started_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::shared_ptr<CandidateProbe> probe_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<CommandBLE0601NativeBridge> bridge_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace

std::function<bool(const base::Context&)> NewCommandBLE0601CandidateProbe() {
  auto watch = std::make_shared<CentralWatch>();
  // Copies of the returned function share one watch, which closes its bridge when the last copy
  // goes.
  return [watch](const base::Context& ctx) {
    return !watch->KnownUnavailable() && HasCommandBLE0601Candidate(ctx);
  };
}

bool HasCommandBLE0601Candidate(const base::Context& ctx) {
  return CommandBLE0601HasCandidateWithFactory(NewCommandBLE0601ProbeBridge,
                                               std::chrono::seconds(5), base::RealClock(), ctx);
}

}  // namespace korvalune::device
