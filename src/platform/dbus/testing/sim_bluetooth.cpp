/*
 * Simulates a radio as one locked table of peripherals, centrals and links, plus a queue of timed
 * events. A request changes the table at once under mu on the caller's thread and schedules its
 * answer. The radio thread runs the answer when due and posts it to the central's queue, where the
 * delegate is called with no lock held. Test controls such as SetState and DropLink change the
 * same table and answer by the same path. Methods ending in Locked need mu held by the caller.
 */
#include "platform/dbus/testing/sim_bluetooth.h"

#include <algorithm>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"

namespace korvalune::platform {

using Clock = std::chrono::steady_clock;

// Shared by the radio and its centrals, so a central that outlives the radio can still lock mu and
// read the table.
struct SimRadio::Impl {
  // pending and connected are never both true. After a failed connect the entry stays with both
  // false, which counts as no link.
  struct Link {
    bool pending = false;
    bool connected = false;
    std::set<std::string> subscribed;  // characteristic uuids
  };
  struct CentralState {
    std::weak_ptr<Central> central;
    bool scanning = false;
    std::optional<std::string> filter;
    // Identifiers already reported in the current scan; each is reported once until the next scan
    // clears the set.
    std::set<std::string> reported;
    std::map<std::string, Link> links;
  };

  base::Duration latency;
  mutable base::Mutex mu;
  base::CondVar cv;
  // Ordered by due time. A multimap keeps equal keys in insertion order, so events due at the same
  // instant still run in the order they were scheduled.
  std::multimap<Clock::time_point, std::function<void()>> events KORVALUNE_GUARDED_BY(mu);
  bool stopping KORVALUNE_GUARDED_BY(mu) = false;
  platform::CentralState state KORVALUNE_GUARDED_BY(mu) = kCentralPoweredOn;
  std::map<std::string, SimPeripheralSpec> peripherals KORVALUNE_GUARDED_BY(mu);
  std::vector<std::string> order KORVALUNE_GUARDED_BY(mu);  // peripherals in the order added
  std::map<const Central*, CentralState> centrals KORVALUNE_GUARDED_BY(mu);
  std::set<std::string> swallow KORVALUNE_GUARDED_BY(mu);
  std::set<std::string> held KORVALUNE_GUARDED_BY(mu);  // connects left pending
  std::map<std::pair<std::string, std::string>, std::vector<Bytes>> writes KORVALUNE_GUARDED_BY(mu);
  std::map<std::string, int> connect_attempts KORVALUNE_GUARDED_BY(mu);
  int scans KORVALUNE_GUARDED_BY(mu) = 0;
  int unfiltered_scans KORVALUNE_GUARDED_BY(mu) = 0;
  base::NamedThread thread;  // the radio's event loop

  // Runs fn on the radio thread after the latency plus extra (mu held by the caller).
  void ScheduleLocked(base::Duration extra, std::function<void()> fn) KORVALUNE_REQUIRES(mu) {
    // Counted from this call, not from the previous event: with a latency of 1 ms, an extra of 20
    // ms is due after 21 ms, and an event scheduled 5 ms later with no extra overtakes it.
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(latency + extra);
    events.emplace(due, std::move(fn));
    // The new event may be due before the one Run is waiting for, so Run must wake and look again.
    cv.NotifyAll();
  }

  // Every wake goes back to the top, because stopping or the earliest event may have changed
  // during the wait. Events still queued when stopping is seen are not run.
  void Run() {
    base::MutexLock lock(mu);
    while (!stopping) {
      if (events.empty()) {
        cv.Wait(mu);
        continue;
      }
      const auto due = events.begin()->first;
      if (Clock::now() < due) {
        cv.WaitUntil(mu, due);
        continue;
      }
      // Taken out of the map before the lock is released, since other threads may add events while
      // fn runs.
      auto fn = std::move(events.begin()->second);
      events.erase(events.begin());
      // fn runs unlocked because a scheduled notification takes mu itself.
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }

  // The filter is matched against the advertised services only; a service that is merely in the
  // peripheral's service list does not make it show up in a filtered scan.
  bool Advertises(const SimPeripheralSpec& p, const std::optional<std::string>& filter) const {
    if (!p.advertising) return false;
    if (!filter) return true;
    return std::ranges::find(p.advertised_services, *filter) != p.advertised_services.end();
  }

  void ReportScanLocked(CentralState& cs) KORVALUNE_REQUIRES(mu);
  void DropLocked(const std::string& peripheral, const std::string& reason) KORVALUNE_REQUIRES(mu);
};

// Two locks are in play: the radio's mu for the table and delegate_mu_ for the delegate pointer.
// Neither is held during a delegate call, so a callback may call back into the central, even
// Close. It must be owned by a shared_ptr, as events hold it through weak_from_this.
class SimRadio::Central final : public BluetoothCentral,
                                public std::enable_shared_from_this<Central> {
 public:
  Central(std::shared_ptr<Impl> impl, std::shared_ptr<BluetoothCentralDelegate> delegate,
          std::shared_ptr<base::Sequence> queue)
      : impl_(std::move(impl)), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

  // Delivers an event to the delegate on the central's queue (called on the radio thread).
  void Deliver(std::function<void(BluetoothCentralDelegate&)> fn) {
    std::weak_ptr<Central> weak = weak_from_this();
    queue_->Post([weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<BluetoothCentralDelegate> delegate;
      {
        base::MutexLock lock(self->delegate_mu_);
        // The copy keeps the delegate alive through the call even if Close runs meanwhile. A Close
        // that came earlier leaves it null, and the event is dropped.
        delegate = self->delegate_;
      }
      if (delegate) fn(*delegate);
    });
  }

  // Schedules an event of this central (impl mu held).
  void EventLocked(base::Duration extra, std::function<void(BluetoothCentralDelegate&)> fn) {
    impl_->mu.AssertHeld();  // the radio's lock, held by the caller
    // A weak reference, so waiting events do not prolong the central's life; those due after it is
    // gone do nothing.
    std::weak_ptr<Central> weak = weak_from_this();
    impl_->ScheduleLocked(extra, [weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) self->Deliver(fn);
    });
  }

  Impl::CentralState& StateLocked() {
    impl_->mu.AssertHeld();  // the radio's lock, held by the caller
    return impl_->centrals[this];
  }

  platform::CentralState State() override {
    base::MutexLock lock(impl_->mu);
    return impl_->state;
  }

  // Goes by the script's system_connected flag, not by links made through this radio. One matching
  // service is enough, and the result follows the order in which peripherals were added.
  std::vector<std::string> RetrieveConnectedPeripherals(const std::string& service) override {
    base::MutexLock lock(impl_->mu);
    std::vector<std::string> out;
    for (const auto& id : impl_->order) {
      const auto& p = impl_->peripherals.at(id);
      if (!p.system_connected) continue;
      const bool has =
          std::ranges::any_of(p.services, [&](const SimService& s) { return s.uuid == service; });
      if (has) out.push_back(id);
    }
    return out;
  }

  bool RetrievePeripheral(const std::string& identifier) override {
    base::MutexLock lock(impl_->mu);
    return impl_->peripherals.contains(identifier);
  }

  // Starting again replaces the filter and forgets what was reported, so matching peripherals are
  // reported afresh. The scan is counted even when the radio is not powered on, though nothing is
  // reported then.
  void ScanForPeripherals(const std::optional<std::string>& service) override {
    base::MutexLock lock(impl_->mu);
    auto& cs = StateLocked();
    cs.scanning = true;
    cs.filter = service;
    cs.reported.clear();
    ++impl_->scans;
    if (!service) ++impl_->unfiltered_scans;
    impl_->ReportScanLocked(cs);
  }

  void StopScan() override {
    base::MutexLock lock(impl_->mu);
    StateLocked().scanning = false;
  }

  void Connect(const std::string& peripheral) override {
    base::MutexLock lock(impl_->mu);
    auto it = impl_->peripherals.find(peripheral);
    // An unknown identifier gets no event and is not counted as an attempt.
    if (it == impl_->peripherals.end()) return;
    ++impl_->connect_attempts[peripheral];
    auto& link = StateLocked().links[peripheral];
    // A new attempt starts from a blank link, so subscriptions of an earlier connection do not
    // carry over.
    link = {};
    const SimPeripheralSpec& p = it->second;
    // Tested before the scripted outcome, so even a kFail peripheral waits while held, and then
    // connects on release.
    if (impl_->held.contains(peripheral)) {
      link.pending = true;
      return;
    }
    switch (p.connect) {
      case SimPeripheralSpec::Connect::kHang:
        link.pending = true;
        return;
      case SimPeripheralSpec::Connect::kFail:
        // The link stays neither pending nor connected, so a later cancel finds nothing to end and
        // sends no event.
        EventLocked({}, [peripheral, text = p.connect_error](BluetoothCentralDelegate& d) {
          d.DidFailToConnect(peripheral, BleError{text, 14});
        });
        return;
      // kOk and kDropDuringSetup both connect; the latter breaks at the first service discovery.
      // The link counts as connected from here, a latency before the delegate hears DidConnect.
      default:
        link.connected = true;
        EventLocked({}, [peripheral](BluetoothCentralDelegate& d) { d.DidConnect(peripheral); });
    }
  }

  void CancelConnection(const std::string& peripheral) override {
    base::MutexLock lock(impl_->mu);
    auto& links = StateLocked().links;
    auto it = links.find(peripheral);
    // Without a live or pending link the cancel is silent, and a swallow mark stays in place for a
    // later one.
    if (it == links.end() || (!it->second.pending && !it->second.connected)) return;
    links.erase(it);
    // The link is already gone at this point; only the event is withheld. Erasing the mark limits
    // it to one cancel.
    if (impl_->swallow.erase(peripheral) > 0) return;
    // No error is passed, which tells a requested disconnection from a dropped link or a
    // power-off.
    EventLocked({}, [peripheral](BluetoothCentralDelegate& d) {
      d.DidDisconnect(peripheral, std::nullopt);
    });
  }

  // Without a connection the request gets no answer at all, as with the other requests below, so a
  // caller waiting for one needs its own timeout.
  void DiscoverServices(const std::string& peripheral,
                        const std::vector<std::string>& services) override {
    base::MutexLock lock(impl_->mu);
    if (!ConnectedLocked(peripheral)) return;
    const SimPeripheralSpec& p = impl_->peripherals.at(peripheral);
    if (p.connect == SimPeripheralSpec::Connect::kDropDuringSetup) {
      // Breaks the link for every central connected to this peripheral, not just the one asking.
      impl_->DropLocked(peripheral, "The specified device has disconnected from us.");
      return;
    }
    if (p.discover_error) {
      EventLocked({}, [peripheral, err = p.discover_error](BluetoothCentralDelegate& d) {
        d.DidDiscoverServices(peripheral, {}, err);
      });
      return;
    }
    std::vector<std::string> found;
    for (const auto& s : p.services) {
      // With services A, B and C, a request for A and C cached, the answer is A and C. An empty
      // request asks for all. A cached uuid counts only if the peripheral also has that service.
      const bool asked = services.empty() || std::ranges::find(services, s.uuid) != services.end();
      const bool cached = std::ranges::find(p.cached_services, s.uuid) != p.cached_services.end();
      if (asked || cached) found.push_back(s.uuid);
    }
    EventLocked({}, [peripheral, found](BluetoothCentralDelegate& d) {
      d.DidDiscoverServices(peripheral, found, std::nullopt);
    });
  }

  void DiscoverCharacteristics(const std::string& peripheral, const std::string& service,
                               const std::vector<std::string>& characteristics) override {
    base::MutexLock lock(impl_->mu);
    if (!ConnectedLocked(peripheral)) return;
    const SimService* s = ServiceLocked(peripheral, service);
    if (!s) return;
    std::vector<CharacteristicInfo> found;
    for (const auto& c : s->characteristics) {
      if (characteristics.empty() ||
          std::ranges::find(characteristics, c.uuid) != characteristics.end()) {
        found.push_back(c);
      }
    }
    EventLocked({}, [peripheral, service, found](BluetoothCentralDelegate& d) {
      d.DidDiscoverCharacteristics(peripheral, service, found, std::nullopt);
    });
  }

  // Subscriptions are kept by characteristic uuid alone; the service argument is ignored. The
  // change takes effect at once, before its confirmation arrives, so a notification sent earlier
  // but due after this call is already judged by the new setting.
  void SetNotify(const std::string& peripheral, const std::string&,
                 const std::string& characteristic, bool enabled) override {
    base::MutexLock lock(impl_->mu);
    if (!ConnectedLocked(peripheral)) return;
    auto& link = StateLocked().links[peripheral];
    if (enabled) {
      link.subscribed.insert(characteristic);
    } else {
      link.subscribed.erase(characteristic);
    }
    EventLocked({}, [peripheral, characteristic, enabled](BluetoothCentralDelegate& d) {
      d.DidUpdateNotificationState(peripheral, characteristic, enabled, std::nullopt);
    });
  }

  void WriteWithoutResponse(const std::string& peripheral, const std::string& service,
                            const std::string& characteristic, const Bytes& value) override {
    base::MutexLock lock(impl_->mu);
    if (!ConnectedLocked(peripheral)) return;
    // Recorded before any reply is worked out, and without checking that the service or
    // characteristic exists in the script.
    impl_->writes[{peripheral, characteristic}].push_back(value);
    const SimPeripheralSpec& p = impl_->peripherals.at(peripheral);
    if (!p.on_write) return;
    // on_write runs on the caller's thread with mu held, so it must not call the radio. Each
    // reply's delay counts from this write: delays of 0 and 20 ms with a latency of 1 ms fall due
    // after about 1 and 21 ms.
    for (auto& n : p.on_write(characteristic, value)) {
      ScheduleNotificationLocked(peripheral, service, std::move(n));
    }
  }

  void Read(const std::string& peripheral, const std::string& service,
            const std::string& characteristic) override {
    base::MutexLock lock(impl_->mu);
    if (!ConnectedLocked(peripheral)) return;
    const SimService* s = ServiceLocked(peripheral, service);
    if (!s) return;
    auto it = s->values.find(characteristic);
    BleResult err;
    Bytes value;
    // A characteristic without a scripted value answers with an error and empty bytes, through the
    // same callback as a successful read.
    if (it == s->values.end()) {
      err = BleError{"Reading is not permitted.", 2};
    } else {
      value = it->second;
    }
    EventLocked({}, [peripheral, service, characteristic, value, err](BluetoothCentralDelegate& d) {
      d.DidUpdateValue(peripheral, service, characteristic, value, err);
    });
  }

  bool CanSendWriteWithoutResponse(const std::string& peripheral) override {
    base::MutexLock lock(impl_->mu);
    return ConnectedLocked(peripheral);
  }

  // The delegate goes first, so events already queued find none and are dropped. The locks are
  // taken one after the other, never nested. Links vanish with the entry, without a disconnection
  // event.
  void Close() override {
    {
      base::MutexLock lock(delegate_mu_);
      delegate_.reset();
    }
    base::MutexLock lock(impl_->mu);
    impl_->centrals.erase(this);
  }

  // A notification on one characteristic, delivered when still connected and subscribed at
  // the time it is sent.
  void ScheduleNotificationLocked(const std::string& peripheral, const std::string& service,
                                  SimNotification n) {
    impl_->mu.AssertHeld();  // the radio's lock, held by the caller
    std::weak_ptr<Central> weak = weak_from_this();
    // The event is stored inside Impl, so a strong reference would form a cycle and keep Impl
    // alive for as long as the event is queued.
    std::weak_ptr<Impl> weak_impl = impl_;
    impl_->ScheduleLocked(n.delay, [weak, weak_impl, peripheral, service, n] {
      auto self = weak.lock();
      auto impl = weak_impl.lock();
      if (!self || !impl) return;
      {
        base::MutexLock lock(impl->mu);
        // Looked up again when due: by then the central may have closed, lost the link or
        // unsubscribed, and the notification is dropped.
        auto cs = impl->centrals.find(self.get());
        if (cs == impl->centrals.end()) return;
        auto link = cs->second.links.find(peripheral);
        if (link == cs->second.links.end() || !link->second.connected ||
            !link->second.subscribed.contains(n.characteristic)) {
          return;
        }
      }
      self->Deliver([peripheral, service, n](BluetoothCentralDelegate& d) {
        d.DidUpdateValue(peripheral, service, n.characteristic, n.value, std::nullopt);
      });
    });
  }

  // The pointer leads into the peripherals table: use it only while mu is held. The lookup with
  // at() needs a known peripheral, which callers ensure by checking the connection first, as links
  // are made only to known ones and peripherals are never removed.
  const SimService* ServiceLocked(const std::string& peripheral, const std::string& service) {
    impl_->mu.AssertHeld();  // the radio's lock, held by the caller
    const auto& p = impl_->peripherals.at(peripheral);
    for (const auto& s : p.services) {
      if (s.uuid == service) return &s;
    }
    return nullptr;
  }

  bool ConnectedLocked(const std::string& peripheral) {
    impl_->mu.AssertHeld();  // the radio's lock, held by the caller
    auto& links = StateLocked().links;
    auto it = links.find(peripheral);
    return it != links.end() && it->second.connected;
  }

  // If several services share the characteristic uuid, the first in the script wins.
  std::string ServiceOfLocked(const std::string& peripheral, const std::string& characteristic) {
    impl_->mu.AssertHeld();  // the radio's lock, held by the caller
    for (const auto& s : impl_->peripherals.at(peripheral).services) {
      for (const auto& c : s.characteristics) {
        if (c.uuid == characteristic) return s.uuid;
      }
    }
    return "";
  }

 private:
  std::shared_ptr<Impl> impl_;
  base::Mutex delegate_mu_;
  std::shared_ptr<BluetoothCentralDelegate> delegate_ KORVALUNE_GUARDED_BY(delegate_mu_);
  std::shared_ptr<base::Sequence> queue_;
};

// Runs when a scan starts and when a peripheral is added. Replacing the script of a peripheral
// already reported gives no second discovery within the same scan.
void SimRadio::Impl::ReportScanLocked(CentralState& cs) {
  auto central = cs.central.lock();
  if (!central || !cs.scanning || state != kCentralPoweredOn) return;
  for (const auto& id : order) {
    const auto& p = peripherals.at(id);
    if (!Advertises(p, cs.filter) || cs.reported.contains(id)) continue;
    cs.reported.insert(id);
    central->EventLocked({}, [id, local = p.local_name, name = p.name](
                                 BluetoothCentralDelegate& d) { d.DidDiscover(id, local, name); });
  }
}

// Only established links break; pending connects stay pending. Erasing the entry also ends its
// subscriptions.
void SimRadio::Impl::DropLocked(const std::string& peripheral, const std::string& reason) {
  for (auto& [key, cs] : centrals) {
    auto central = cs.central.lock();
    auto it = cs.links.find(peripheral);
    if (!central || it == cs.links.end() || !it->second.connected) continue;
    cs.links.erase(it);
    central->EventLocked({}, [peripheral, reason](BluetoothCentralDelegate& d) {
      d.DidDisconnect(peripheral, BleError{reason, 7});
    });
  }
}

SimRadio::SimRadio(base::Duration latency) : impl_(std::make_shared<Impl>()) {
  // Set before the thread starts, because latency is not guarded by mu.
  impl_->latency = latency;
  // The thread borrows a plain pointer; this holds because the destructor joins it before letting
  // go of Impl.
  impl_->thread = base::NamedThread("sim-radio", [impl = impl_.get()] { impl->Run(); });
}

std::shared_ptr<SimRadio> SimRadio::Create(base::Duration latency) {
  return std::shared_ptr<SimRadio>(new SimRadio(latency));
}

SimRadio::~SimRadio() {
  {
    base::MutexLock lock(impl_->mu);
    // Set under mu so that Run cannot miss it between testing the flag and starting to wait.
    impl_->stopping = true;
  }
  impl_->cv.NotifyAll();
  // Joined with mu free, since Run needs the lock to leave its wait. An event already running is
  // finished first.
  impl_->thread.Join();
  base::MutexLock lock(impl_->mu);
  // Centrals may keep Impl alive after this, so the leftover events are released here; there is no
  // thread left to run them.
  impl_->events.clear();
}

std::shared_ptr<BluetoothCentral> SimRadio::NewCentral(
    std::shared_ptr<BluetoothCentralDelegate> delegate, std::shared_ptr<base::Sequence> queue) {
  auto central = std::make_shared<Central>(impl_, std::move(delegate), std::move(queue));
  base::MutexLock lock(impl_->mu);
  // Registering and scheduling happen under one lock, so no other event can get ahead: the first
  // thing a delegate hears is the current state.
  impl_->centrals[central.get()].central = central;
  central->EventLocked(
      {}, [state = impl_->state](BluetoothCentralDelegate& d) { d.DidUpdateState(state); });
  return central;
}

void SimRadio::SetState(platform::CentralState state) {
  base::MutexLock lock(impl_->mu);
  impl_->state = state;
  for (auto& [key, cs] : impl_->centrals) {
    auto central = cs.central.lock();
    if (!central) continue;
    if (state != kCentralPoweredOn) {
      cs.scanning = false;
      // Pending links are ended too. The disconnections are scheduled before the state update, so
      // a delegate learns of its lost links first.
      for (auto it = cs.links.begin(); it != cs.links.end();) {
        // Copied because erasing the entry destroys its key.
        const std::string id = it->first;
        it = cs.links.erase(it);
        central->EventLocked({}, [id](BluetoothCentralDelegate& d) {
          d.DidDisconnect(id, BleError{"Bluetooth is powered off.", 10});
        });
      }
    }
    central->EventLocked({}, [state](BluetoothCentralDelegate& d) { d.DidUpdateState(state); });
  }
}

void SimRadio::AddPeripheral(SimPeripheralSpec spec) {
  base::MutexLock lock(impl_->mu);
  const std::string id = spec.identifier;
  // Adding a known identifier replaces its script but keeps its place in the order.
  if (!impl_->peripherals.contains(id)) impl_->order.push_back(id);
  impl_->peripherals[id] = std::move(spec);
  for (auto& [key, cs] : impl_->centrals) impl_->ReportScanLocked(cs);
}

// Schedules for every live central and leaves the check to the due time: with a delay of 20 ms, a
// central that subscribes 10 ms from now still gets the value.
void SimRadio::Notify(const std::string& peripheral, const std::string& characteristic, Bytes value,
                      base::Duration delay) {
  base::MutexLock lock(impl_->mu);
  if (!impl_->peripherals.contains(peripheral)) return;
  for (auto& [key, cs] : impl_->centrals) {
    auto central = cs.central.lock();
    if (!central) continue;
    const std::string service = central->ServiceOfLocked(peripheral, characteristic);
    central->ScheduleNotificationLocked(peripheral, service,
                                        SimNotification{delay, characteristic, value});
  }
}

void SimRadio::DropLink(const std::string& peripheral, const std::string& reason) {
  base::MutexLock lock(impl_->mu);
  impl_->DropLocked(peripheral, reason);
}

// Marks do not add up: two calls before a cancel still swallow one event. Dropped links and
// power-offs are reported regardless.
void SimRadio::SwallowNextDisconnect(const std::string& peripheral) {
  base::MutexLock lock(impl_->mu);
  impl_->swallow.insert(peripheral);
}

void SimRadio::HoldConnects(const std::string& peripheral, bool hold) {
  base::MutexLock lock(impl_->mu);
  if (hold) {
    impl_->held.insert(peripheral);
    return;
  }
  // Releasing a peripheral that was not held changes nothing, so connects left hanging by kHang
  // stay pending.
  if (impl_->held.erase(peripheral) == 0) return;
  for (auto& [key, cs] : impl_->centrals) {
    auto central = cs.central.lock();
    auto it = cs.links.find(peripheral);
    if (!central || it == cs.links.end() || !it->second.pending) continue;
    it->second.pending = false;
    it->second.connected = true;
    central->EventLocked({}, [peripheral](BluetoothCentralDelegate& d) { d.DidConnect(peripheral); });
  }
}

// Collected from all centrals together and kept across disconnections.
std::vector<Bytes> SimRadio::Writes(const std::string& peripheral,
                                    const std::string& characteristic) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->writes.find({peripheral, characteristic});
  return it == impl_->writes.end() ? std::vector<Bytes>{} : it->second;
}

int SimRadio::ConnectAttempts(const std::string& peripheral) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->connect_attempts.find(peripheral);
  return it == impl_->connect_attempts.end() ? 0 : it->second;
}

bool SimRadio::Connected(const std::string& peripheral) const {
  base::MutexLock lock(impl_->mu);
  for (const auto& [key, cs] : impl_->centrals) {
    auto it = cs.links.find(peripheral);
    if (it != cs.links.end() && it->second.connected) return true;
  }
  return false;
}

int SimRadio::Scans() const {
  base::MutexLock lock(impl_->mu);
  return impl_->scans;
}

int SimRadio::UnfilteredScans() const {
  base::MutexLock lock(impl_->mu);
  return impl_->unfiltered_scans;
}

// True while at least one central scans; losing power ends scans without a StopScan call.
bool SimRadio::Scanning() const {
  base::MutexLock lock(impl_->mu);
  return std::ranges::any_of(impl_->centrals, [](const auto& e) { return e.second.scanning; });
}

}  // namespace korvalune::platform
