// The device session: the current mouse and the standby Bluetooth mouse, the resident device
// monitor and the first connection. Adoption, arbitration and the monitor's checks are added
// to this component; here it holds the devices and runs the monitor's life cycle.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "device/mouse_device.h"

namespace korvalune::core {

class DeviceSession {
 public:
  // Called by the monitor worker once per interval while it runs.
  using MonitorTick = std::function<void()>;

  DeviceSession(base::Clock& clock, base::Duration monitor_interval, MonitorTick tick);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  std::shared_ptr<device::MouseDevice> Current() const;
  // Makes `mouse` the current device (nullptr: none) and returns the previous one.
  std::shared_ptr<device::MouseDevice> SetCurrent(std::shared_ptr<device::MouseDevice> mouse);

  void SetStandbyBLE(std::shared_ptr<device::MouseDevice> mouse);
  // Takes the standby Bluetooth device out of the session (nullptr when there is none).
  std::shared_ptr<device::MouseDevice> TakeStandbyBLE();

  // Starts the monitor worker once; a start after StopMonitor does nothing.
  void StartMonitor();
  // Stops and joins the monitor worker; later calls do nothing.
  void StopMonitor();
  bool MonitorRunning() const;

  // The first connection attempt of the process; runs on the caller's thread.
  void ConnectInitial();

  // Automatic reconnection off (when the device offers it), then disconnect; nothing for none.
  static void RetireMouseDevice(const std::shared_ptr<device::MouseDevice>& mouse);

 private:
  void RunMonitor();

  base::Clock& clock_;
  const base::Duration monitor_interval_;
  const MonitorTick tick_;

  mutable base::SharedMutex mouse_mu_;  // guards the devices; after App::config_mu_
  std::shared_ptr<device::MouseDevice> mouse_ KORVALUNE_GUARDED_BY(mouse_mu_);
  std::shared_ptr<device::MouseDevice> standby_ble_ KORVALUNE_GUARDED_BY(mouse_mu_);

  // Ends the monitor's sleeps; cancelled by StopMonitor.
  const std::pair<base::Context, base::CancelFunc> monitor_ctx_;
  mutable base::Mutex monitor_mu_;  // guards the monitor's state; a leaf lock
  bool monitor_started_ KORVALUNE_GUARDED_BY(monitor_mu_) = false;
  bool monitor_stop_ KORVALUNE_GUARDED_BY(monitor_mu_) = false;
  std::thread monitor_;  // started and joined under the once-rules of Start/StopMonitor
};

}  // namespace korvalune::core
