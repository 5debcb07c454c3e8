// The native half of the mouse's Bluetooth bridge: plain C-style entry points around one context
// per bridge, which owns a Bluetooth central, the one peripheral being connected and its three
// 0601 characteristics, and a private serial queue on which every radio event and every entry
// point body runs. Results come back through five callbacks keyed by the bridge's handle.
//
// Return codes: 0 success, -1 failure, -2 unknown peripheral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/sequence.h"
#include "platform/dbus/bluetooth_central.h"

namespace korvalune::device {

struct korvalune0601_context;

korvalune0601_context* korvalune0601_create(std::uint64_t handle);
// A context whose radio events and entry points run on queue, which it may share with other
// contexts (the candidate probes share one long-lived queue).
korvalune0601_context* korvalune0601_create_on(std::uint64_t handle,
                                               std::shared_ptr<base::Sequence> queue);
void korvalune0601_destroy(korvalune0601_context* ctx);
int korvalune0601_start(korvalune0601_context* ctx);
// How a scan looks for the mouse (numbered as the native context stores its scan mode).
enum class BLE0601ScanMode : int {
  // System-connected 0601 peripherals, then a scan filtered by the 0601 service.
  kServiceFiltered = 0,
  // An unfiltered scan that reports peripherals named like a mouse.
  kNameMatched = 1,
};

int korvalune0601_start_scan(korvalune0601_context* ctx, BLE0601ScanMode mode);
void korvalune0601_stop_scan(korvalune0601_context* ctx);
int korvalune0601_connect(korvalune0601_context* ctx, const char* identifier,
                          std::int32_t* out_generation);
int korvalune0601_set_notify(korvalune0601_context* ctx, int characteristic, bool enabled);
int korvalune0601_write(korvalune0601_context* ctx, int characteristic, const std::uint8_t* bytes,
                        std::size_t length);
int korvalune0601_read(korvalune0601_context* ctx, int characteristic);
void korvalune0601_disconnect(korvalune0601_context* ctx);

// Discovery sources.
inline constexpr int kSourceAdvertised = 0;
inline constexpr int kSourceSystemConnected = 1;
inline constexpr int kSourceNameMatched = 2;

// The callbacks into the logic side, made on the context's queue (defined with the bridge).
void korvalune0601OnState(std::uint64_t handle, platform::CentralState state);
void korvalune0601OnDiscovered(std::uint64_t handle, const char* identifier, int source);
void korvalune0601OnReady(std::uint64_t handle, const char* error);
void korvalune0601OnValue(std::uint64_t handle, int characteristic, const std::uint8_t* bytes,
                          long length);
void korvalune0601OnDisconnected(std::uint64_t handle, std::int32_t generation);

}  // namespace korvalune::device
