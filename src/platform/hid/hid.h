// The HID library calls the receiver layer makes, in place of the system's HID stack: library
// start-up, enumeration by vendor and product (path and usage page of each interface), opening
// by path, reads with a time-out, writes, closing, and the registry walk that finds the USB
// device above a HID interface.
//
// Interface paths are registry paths, "DevSrvsID:<decimal entry id>". The product form on this
// platform is the real HID library (hidraw): it names each /dev/hidrawN interface by such a path
// and answers the registry walk from sysfs, where the parent of a HID interface is the USB device
// that carries it. Tests put a scripted receiver in its place (platform/hid/testing/fake_receiver.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvalune::platform {

struct HidDeviceInfo {
  std::string path;
  std::uint16_t usage_page = 0;
};

// The system refused to open an interface for lack of permission (EACCES or EPERM); the error
// that carries the library's text wraps it.
const base::Error& ErrHidPermissionDenied();

// How a wait for input ended.
enum class HidWait {
  kReadable,  // a report can be read (or the interface failed: the read tells)
  kTimeout,
  kWoken,  // Wake cut it short
};

// One open HID interface. Write, ReadTimeout and Close on one handle must not overlap: the
// library frees and replaces the handle's error text in every read and write. The owner
// serialises them. WaitReadable and Wake make no library call: they may run beside any of them.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report (its first byte is the report number): the bytes written.
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> report) = 0;
  // Reads one input report, waiting up to timeout_ms: the bytes read, 0 when none came.
  virtual base::Result<std::size_t> ReadTimeout(std::span<std::uint8_t> buf, int timeout_ms) = 0;
  // Sleeps until an input report arrives, timeout_ms pass or Wake is called, whichever comes
  // first. A report that arrived before the call may be reported or not: read once without
  // waiting before calling it. At most one thread waits at a time.
  virtual base::Result<HidWait> WaitReadable(int timeout_ms) = 0;
  // Ends the running wait, or the next one when none runs, with kWoken. Any thread.
  virtual void Wake() = 0;
  // Closes the handle; every later call fails.
  virtual base::Error Close() = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual base::Error Init() = 0;
  // Shared (false) or exclusive opening of the following opens.
  virtual void SetOpenExclusive(bool exclusive) = 0;
  // The interfaces of the given vendor and product, in the library's order; an empty list when
  // none is present.
  virtual base::Result<std::vector<HidDeviceInfo>> Enumerate(std::uint16_t vendor,
                                                             std::uint16_t product) = 0;
  virtual base::Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) = 0;
  // The registry walk: the entry id of the first USB device at or above the entry, 0 when there
  // is none (or the entry is gone).
  virtual std::uint64_t USBHostAncestor(std::uint64_t entry_id) = 0;
};

// The real HID library, one per process.
HidBackend& HidapiBackend();

// The registry of this platform, read from sysfs under root ("" for the live system): the
// interface /dev/hidrawN is the entry N + 1; a USB device is the entry (busnum << 32) | devnum.
class SysfsHidRegistry {
 public:
  explicit SysfsHidRegistry(std::string root = "") : root_(std::move(root)) {}
  std::uint64_t USBHostAncestor(std::uint64_t entry_id) const;

  // "/dev/hidrawN" → "DevSrvsID:<N + 1>"; any other path is returned unchanged.
  static std::string RegistryPath(std::string_view device_path);
  // "DevSrvsID:<N + 1>" → "/dev/hidrawN"; any other path is returned unchanged.
  static std::string DevicePath(std::string_view registry_path);

 private:
  std::string root_;
};

}  // namespace korvalune::platform
