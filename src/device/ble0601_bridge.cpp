/*
 * Passes the transport's calls down to a native Bluetooth context and native callbacks back up.
 * The native side gets only a numeric handle; a callback looks it up in a process-wide map, locks
 * the bridge's weak pointer to its receiver, and is dropped when either is gone. Calls going down
 * hold the bridge's mutex and do nothing native once the bridge is closed. Closing sets the flag,
 * removes the handle and then destroys the context, in that order.
 */
#include "device/ble0601_bridge.h"

#include <atomic>
#include <map>

#include "base/format.h"
#include "device/ble0601_native.h"

namespace korvalune::device {
namespace {

// The pointers are weak, so being listed does not keep a bridge alive and its destructor can still
// run and remove the entry.
struct Registry {
  base::Mutex mu;
  std::map<std::uint64_t, std::weak_ptr<CommandBLE0601CentralBridge>> bridges
      KORVALUNE_GUARDED_BY(mu);
};

// Allocated once and never deleted, so a callback during process exit still finds a valid mutex
// and map.
Registry& Bridges() {
  static Registry* registry = new Registry;
  return *registry;
}

// Incremented before use: the first bridge gets 1, the next 2, and 0 is not handed out.
std::atomic<std::uint64_t> next_bridge_id{0};

// The strong pointer returned keeps the receiver alive while a callback runs. The registry lock is
// already released by then, so receivers do not run under it.
std::shared_ptr<CommandBLE0601NativeCallbacks> CallbacksFor(std::uint64_t handle) {
  auto bridge = CommandBLE0601BridgeFor(handle);
  return bridge ? bridge->Callbacks() : nullptr;
}

}  // namespace

std::shared_ptr<CommandBLE0601CentralBridge> CommandBLE0601BridgeFor(std::uint64_t handle) {
  Registry& r = Bridges();
  base::MutexLock lock(r.mu);
  auto it = r.bridges.find(handle);
  return it == r.bridges.end() ? nullptr : it->second.lock();
}

void korvalune0601OnState(std::uint64_t handle, platform::CentralState state) {
  if (auto cb = CallbacksFor(handle)) cb->OnCentralState(state);
}

void korvalune0601OnDiscovered(std::uint64_t handle, const char* identifier, int source) {
  if (!identifier) return;
  if (auto cb = CallbacksFor(handle)) cb->OnDiscovered(identifier, source);
}

void korvalune0601OnReady(std::uint64_t handle, const char* error) {
  if (auto cb = CallbacksFor(handle)) cb->OnReady(error ? base::Error(error) : base::Error());
}

void korvalune0601OnValue(std::uint64_t handle, int characteristic, const std::uint8_t* bytes,
                          long length) {
  auto cb = CallbacksFor(handle);
  if (!cb) return;
  Bytes value;
  // A null pointer or a length of zero or less still reaches the receiver, as an empty value.
  if (bytes && length > 0) value.assign(bytes, bytes + length);
  cb->OnValue(characteristic, value);
}

void korvalune0601OnDisconnected(std::uint64_t handle, std::int32_t generation) {
  if (auto cb = CallbacksFor(handle)) cb->OnDisconnected(generation);
}

CommandBLE0601CentralBridge::CommandBLE0601CentralBridge(
    std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks, std::uint64_t id,
    korvalune0601_context* ctx)
    : callbacks_(std::move(callbacks)), id_(id), ctx_(ctx) {}

CommandBLE0601CentralBridge::~CommandBLE0601CentralBridge() { Close(); }

namespace {

base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> NewBridge(
    std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks,
    std::shared_ptr<base::Sequence> queue) {
  // The bridge itself holds the receiver weakly, so one that is already gone is refused before a
  // native context is created.
  if (callbacks.expired()) {
    return std::unexpected(base::Error("zudazuv IZO 0601 bridge callbacks are required"));
  }
  const std::uint64_t id = ++next_bridge_id;
  korvalune0601_context* ctx =
      queue ? korvalune0601_create_on(id, std::move(queue)) : korvalune0601_create(id);
  if (!ctx) {
    return std::unexpected(base::Error("zudazuv IZO 0601 CoreBluetooth context allocation failed"));
  }
  auto bridge = std::make_shared<CommandBLE0601CentralBridge>(std::move(callbacks), id, ctx);
  Registry& r = Bridges();
  base::MutexLock lock(r.mu);
  r.bridges[id] = bridge;
  return bridge;
}

}  // namespace

base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> NewCommandBLE0601NativeBridge(
    std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks) {
  return NewBridge(std::move(callbacks), nullptr);
}

base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> NewCommandBLE0601ProbeBridge(
    std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks) {
  // One queue for every probe of the process, on one long-lived thread: a probe runs on each
  // tick of the device monitor while no mouse is there.
  // Never destroyed: a probe may still run while the process ends.
  static const auto* queue =
      new std::shared_ptr<base::Sequence>(std::make_shared<base::Sequence>("ble-probe"));
  return NewBridge(std::move(callbacks), *queue);
}

base::Error CommandBLE0601CentralBridge::StartCentral() {
  base::MutexLock lock(mu_);
  // Close sets the flag under this same lock, so the context cannot be destroyed while the native
  // call below is running.
  if (closed_) return ErrBLE0601Disconnected();
  const int rc = korvalune0601_start(ctx_);
  if (rc != 0) return base::Errorf("zudazuv IZO 0601 central start failed: rc=%d", rc);
  return {};
}

base::Error CommandBLE0601CentralBridge::StartScan(BLE0601ScanMode mode) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrBLE0601Disconnected();
  const int rc = korvalune0601_start_scan(ctx_, mode);
  if (rc != 0) return base::Errorf("zudazuv IZO 0601 scan failed: rc=%d", rc);
  return {};
}

void CommandBLE0601CentralBridge::StopScan() {
  base::MutexLock lock(mu_);
  if (!closed_) korvalune0601_stop_scan(ctx_);
}

base::Result<std::int32_t> CommandBLE0601CentralBridge::Connect(const std::string& identifier) {
  base::MutexLock lock(mu_);
  if (closed_) return std::unexpected(ErrBLE0601Disconnected());
  std::int32_t generation = 0;
  const std::string copy = identifier;
  const int rc = korvalune0601_connect(ctx_, copy.c_str(), &generation);
  if (rc != 0) {
    return std::unexpected(
        base::Errorf("zudazuv IZO 0601 connect route is unavailable: rc=%d", rc));
  }
  return generation;
}

base::Error CommandBLE0601CentralBridge::SetNotify(int characteristic, bool enabled) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrBLE0601Disconnected();
  const int rc = korvalune0601_set_notify(ctx_, characteristic, enabled);
  if (rc != 0) return base::Errorf("zudazuv IZO 0601 notify subscription failed: rc=%d", rc);
  return {};
}

base::Error CommandBLE0601CentralBridge::Write(int characteristic, const Bytes& value) {
  // Checked before the lock, so an empty payload gets this error even on a closed bridge.
  if (value.empty()) return base::Error("zudazuv IZO 0601 write requires a payload");
  base::MutexLock lock(mu_);
  if (closed_) return ErrBLE0601Disconnected();
  const int rc = korvalune0601_write(ctx_, characteristic, value.data(), value.size());
  if (rc != 0) return base::Errorf("zudazuv IZO 0601 write failed: rc=%d", rc);
  return {};
}

void CommandBLE0601CentralBridge::Disconnect() {
  base::MutexLock lock(mu_);
  if (!closed_) korvalune0601_disconnect(ctx_);
}

// Taking the lock waits out a native call in progress; the flag then turns later calls away and
// makes a second Close, such as the destructor's, return early. The context is destroyed with
// neither lock held, so a callback running at that moment can still take the registry lock.
void CommandBLE0601CentralBridge::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    Registry& r = Bridges();
    base::MutexLock lock(r.mu);
    r.bridges.erase(id_);
  }
  korvalune0601_destroy(ctx_);
}

}  // namespace korvalune::device
