// The pieces the Bluetooth transport and the candidate probe share: the central's state, waited
// on until it is powered on, and time-outs counted on an injected clock.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/dbus/bluetooth_central.h"

namespace korvalune::device {

// The states a central reports, kept until a search waits for power. Reports past the few a
// search needs are dropped; the latest state is always kept.
class BLE0601CentralStates {
 public:
  void Report(platform::CentralState state) KORVALUNE_EXCLUDES(mu_);
  // Waits until the central is powered on. Fails at once with "zudazuv IZO 0601 bluetooth is
  // unavailable: state=%d" when it reports that it cannot be used, and with the context's error
  // when the context ends first.
  base::Error WaitPoweredOn(const base::Context& ctx) KORVALUNE_EXCLUDES(mu_);
  // The central's last report says it cannot be used (unsupported or unauthorized).
  bool KnownUnavailable() KORVALUNE_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  platform::CentralState state_ KORVALUNE_GUARDED_BY(mu_) = platform::kCentralUnknown;
  std::deque<platform::CentralState> reports_ KORVALUNE_GUARDED_BY(mu_);
};

// A child of a context that also ends once `d` has passed on `clock`. The timer stops with the
// object.
class ClockTimeout {
 public:
  ClockTimeout(const base::Context& parent, base::Clock& clock, base::Duration d);
  ~ClockTimeout();
  ClockTimeout(const ClockTimeout&) = delete;
  ClockTimeout& operator=(const ClockTimeout&) = delete;

  const base::Context& Ctx() const { return child_.first; }
  // After Ctx() ended: the parent's error when the parent ended, else deadline exceeded.
  base::Error Err() const;

 private:
  const base::Context parent_;
  const std::pair<base::Context, base::CancelFunc> child_;
  const std::shared_ptr<base::Timer> timer_;
};

// The context's own error once it ended; deadline exceeded for a deadline its timer has not
// yet reported.
base::Error EndedContextError(const base::Context& ctx);

}  // namespace korvalune::device
