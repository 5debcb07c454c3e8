// The logic side of the mouse's Bluetooth bridge: wraps the native entry points as an object,
// turns their return codes into errors, and routes the native callbacks to the transport through
// a process-wide registry of open bridges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "device/ble0601_native.h"
#include "device/ble0601_protocol.h"

namespace korvalune::device {

struct korvalune0601_context;

// What the transport receives from the bridge, on the bridge's queue thread.
class CommandBLE0601NativeCallbacks {
 public:
  virtual ~CommandBLE0601NativeCallbacks() = default;
  virtual void OnCentralState(platform::CentralState state) = 0;
  virtual void OnDisconnected(std::int32_t generation) = 0;
  virtual void OnDiscovered(const std::string& identifier, int source) = 0;
  // Empty error: the connection attempt is ready.
  virtual void OnReady(const base::Error& error) = 0;
  virtual void OnValue(int characteristic, const Bytes& value) = 0;
};

// What the transport drives.
class CommandBLE0601NativeBridge {
 public:
  virtual ~CommandBLE0601NativeBridge() = default;
  virtual void Close() = 0;
  // The native generation of the new connection attempt.
  virtual base::Result<std::int32_t> Connect(const std::string& identifier) = 0;
  virtual void Disconnect() = 0;
  virtual base::Error SetNotify(int characteristic, bool enabled) = 0;
  virtual base::Error StartCentral() = 0;
  virtual base::Error StartScan(BLE0601ScanMode mode) = 0;
  virtual void StopScan() = 0;
  virtual base::Error Write(int characteristic, const Bytes& value) = 0;
};

using CommandBLE0601BridgeFactory =
    std::function<base::Result<std::shared_ptr<CommandBLE0601NativeBridge>>(
        std::weak_ptr<CommandBLE0601NativeCallbacks>)>;

class CommandBLE0601CentralBridge final : public CommandBLE0601NativeBridge {
 public:
  CommandBLE0601CentralBridge(std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks,
                              std::uint64_t id, korvalune0601_context* ctx);
  ~CommandBLE0601CentralBridge() override;

  void Close() override;
  base::Result<std::int32_t> Connect(const std::string& identifier) override;
  void Disconnect() override;
  base::Error SetNotify(int characteristic, bool enabled) override;
  base::Error StartCentral() override;
  base::Error StartScan(BLE0601ScanMode mode) override;
  void StopScan() override;
  base::Error Write(int characteristic, const Bytes& value) override;

  std::uint64_t ID() const { return id_; }
  std::shared_ptr<CommandBLE0601NativeCallbacks> Callbacks() const { return callbacks_.lock(); }

 private:
  const std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks_;
  const std::uint64_t id_;
  korvalune0601_context* const ctx_;
  base::Mutex mu_;  // held across every native call
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// A new open bridge with its own native context.
base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> NewCommandBLE0601NativeBridge(
    std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks);

// A new open bridge for a candidate probe: its native context runs on the probes' shared,
// long-lived queue.
base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> NewCommandBLE0601ProbeBridge(
    std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks);

// The open bridge of a handle; nullptr once it was closed.
std::shared_ptr<CommandBLE0601CentralBridge> CommandBLE0601BridgeFor(std::uint64_t handle);

}  // namespace korvalune::device
