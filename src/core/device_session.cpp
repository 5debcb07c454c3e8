/*
 * Holds the current and standby mice under one lock and runs the monitor thread under another.
 * Devices are swapped under the lock and handed back to the caller, which can retire them with
 * RetireMouseDevice after it is released. The monitor runs at most once per session, and the
 * destructor stops it.
 */
#include "core/device_session.h"

#include <utility>

#include "log/crash_guard.h"

namespace korvalune::core {

DeviceSession::DeviceSession(base::Clock& clock, base::Duration monitor_interval, MonitorTick tick)
    : clock_(clock),
      monitor_interval_(monitor_interval),
      tick_(std::move(tick)),
      monitor_ctx_(base::WithCancel(base::Context::Background())) {}

DeviceSession::~DeviceSession() { StopMonitor(); }

std::shared_ptr<device::MouseDevice> DeviceSession::Current() const {
  base::ReaderLock lock(mouse_mu_);
  return mouse_;
}

std::shared_ptr<device::MouseDevice> DeviceSession::SetCurrent(
    std::shared_ptr<device::MouseDevice> mouse) {
  base::WriterLock lock(mouse_mu_);
  return std::exchange(mouse_, std::move(mouse));
}

void DeviceSession::SetStandbyBLE(std::shared_ptr<device::MouseDevice> mouse) {
  // The replaced standby is neither returned nor disconnected; TakeStandbyBLE gets it out first if
  // it must be retired.
  base::WriterLock lock(mouse_mu_);
  standby_ble_ = std::move(mouse);
}

std::shared_ptr<device::MouseDevice> DeviceSession::TakeStandbyBLE() {
  base::WriterLock lock(mouse_mu_);
  return std::exchange(standby_ble_, nullptr);
}

void DeviceSession::StartMonitor() {
  base::MutexLock lock(monitor_mu_);
  if (monitor_started_ || monitor_stop_) return;
  monitor_started_ = true;
  monitor_ = std::thread([this] { RunMonitor(); });
}

void DeviceSession::StopMonitor() {
  std::thread worker;
  {
    base::MutexLock lock(monitor_mu_);
    if (monitor_stop_) return;
    monitor_stop_ = true;
    // The thread is moved out and joined without the lock; otherwise a tick calling MonitorRunning
    // would wait for the lock while this call waited for the tick.
    worker = std::move(monitor_);
  }
  monitor_ctx_.second();
  if (worker.joinable()) worker.join();
}

bool DeviceSession::MonitorRunning() const {
  base::MutexLock lock(monitor_mu_);
  return monitor_started_ && !monitor_stop_;
}

void DeviceSession::RunMonitor() {
  // Sleeping comes first, so the first tick runs one interval after the start.
  while (clock_.Sleep(monitor_interval_, monitor_ctx_.first)) {
    if (tick_ && !log::RunGuarded("设备监控", tick_)) return;
  }
}

void DeviceSession::ConnectInitial() {}

void DeviceSession::RetireMouseDevice(const std::shared_ptr<device::MouseDevice>& mouse) {
  if (!mouse) return;
  if (auto* auto_reconnect = dynamic_cast<device::AutoReconnectController*>(mouse.get())) {
    // Reconnection goes off first, so that it cannot answer the disconnect below.
    auto_reconnect->DisableAutoReconnect();
  }
  mouse->Disconnect();
}

}  // namespace korvalune::core
