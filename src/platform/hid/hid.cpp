#include "platform/hid/hid.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"

namespace korvalune::platform {

const base::Error& ErrHidPermissionDenied() {
  static const base::Error e("HID open denied by system permission");
  return e;
}

namespace {

constexpr std::string_view kRegistryPrefix = "DevSrvsID:";
constexpr std::string_view kHidrawPrefix = "/dev/hidraw";

std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The library's texts are wide strings (UTF-32 here).
std::string WideToUTF8(const wchar_t* w) {
  std::string out;
  if (!w) return out;
  for (; *w; ++w) base::AppendRune(out, static_cast<char32_t>(*w));
  return out;
}

// hid_init, hid_enumerate, hid_open_path and hid_error(NULL) share the library's global error
// text, which each of them may free: they run one at a time.
base::Mutex& GlobalMu() {
  static base::Mutex mu;
  return mu;
}

std::string GlobalErrorLocked(std::string_view fallback) KORVALUNE_REQUIRES(GlobalMu()) {
  std::string text = WideToUTF8(hid_error(nullptr));
  return text.empty() ? std::string(fallback) : text;
}

// The library keeps its file descriptor to itself, so a wait for input watches a second
// descriptor of the same hidraw node: the kernel hands every report to each open descriptor, and
// the wait empties its own copy. An eventfd cuts the wait short.
class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(hid_device* dev, base::UniqueFd watch, base::UniqueFd wake)
      : dev_(dev), watch_(std::move(watch)), wake_(std::move(wake)) {}
  ~HidapiDevice() override {
    if (dev_) hid_close(dev_);
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> report) override {
    if (!dev_) return std::unexpected(base::Error("HID device closed"));
    const int n = hid_write(dev_, report.data(), report.size());
    if (n < 0) return std::unexpected(DeviceError("write failed"));
    return static_cast<std::size_t>(n);
  }

  base::Result<std::size_t> ReadTimeout(std::span<std::uint8_t> buf, int timeout_ms) override {
    if (!dev_) return std::unexpected(base::Error("HID device closed"));
    const int n = hid_read_timeout(dev_, buf.data(), buf.size(), timeout_ms);
    if (n < 0) return std::unexpected(DeviceError("read failed"));
    return static_cast<std::size_t>(n);
  }

  base::Result<HidWait> WaitReadable(int timeout_ms) override {
    pollfd fds[2] = {{watch_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(base::Errorf("poll: %s", std::strerror(errno)));
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_.Get(), &count, sizeof count);  // resets the counter
      return HidWait::kWoken;
    }
    if (n == 0) return HidWait::kTimeout;
    // The report itself is read through the library; this copy only said it came. An error
    // or hang-up also counts as readable: the read reports it.
    std::uint8_t drain[64];
    while (::read(watch_.Get(), drain, sizeof drain) > 0) {
    }
    return HidWait::kReadable;
  }

  void Wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  base::Error Close() override {
    if (dev_) hid_close(std::exchange(dev_, nullptr));
    return {};
  }

 private:
  base::Error DeviceError(std::string_view fallback) {
    std::string text = WideToUTF8(hid_error(dev_));
    return base::Error(text.empty() ? std::string(fallback) : text);
  }

  hid_device* dev_;
  const base::UniqueFd watch_;  // the same node, non-blocking, for WaitReadable only
  const base::UniqueFd wake_;   // eventfd
};

class Hidapi final : public HidBackend {
 public:
  // The library starts once per process; every call returns that first result.
  base::Error Init() override {
    std::call_once(init_once_, [this] {
      base::MutexLock lock(GlobalMu());
      if (hid_init() != 0) init_result_ = base::Error(GlobalErrorLocked("hid_init failed"));
    });
    return init_result_;
  }

  // hidraw opens are always shared.
  void SetOpenExclusive(bool) override {}

  base::Result<std::vector<HidDeviceInfo>> Enumerate(std::uint16_t vendor,
                                                     std::uint16_t product) override {
    base::MutexLock lock(GlobalMu());
    // NULL is both "nothing matched" and a failure; nothing here tells them apart, and a
    // missing receiver is the common case, so both read as an empty list.
    hid_device_info* list = hid_enumerate(vendor, product);
    std::vector<HidDeviceInfo> out;
    for (hid_device_info* d = list; d; d = d->next) {
      out.push_back({SysfsHidRegistry::RegistryPath(d->path ? d->path : ""), d->usage_page});
    }
    hid_free_enumeration(list);
    return out;
  }

  base::Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) override {
    base::MutexLock lock(GlobalMu());
    const std::string device_path = SysfsHidRegistry::DevicePath(path);
    errno = 0;
    hid_device* dev = hid_open_path(device_path.c_str());
    const int saved = errno;
    if (dev) {
      base::UniqueFd watch(::open(device_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      const int watch_errno = errno;
      base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (watch.Valid() && wake.Valid()) {
        return std::make_unique<HidapiDevice>(dev, std::move(watch), std::move(wake));
      }
      hid_close(dev);
      const int e = watch.Valid() ? errno : watch_errno;
      base::Error err = base::Errorf("watch %s: %s", device_path, std::strerror(e));
      if (e == EACCES || e == EPERM)
        return std::unexpected(base::Error::Wrap(err.Message(), {ErrHidPermissionDenied()}));
      return std::unexpected(err);
    }
    std::string text = GlobalErrorLocked("open failed");
    if (saved == EACCES || saved == EPERM ||
        base::ToLowerASCII(text).find("permission denied") != std::string::npos) {
      return std::unexpected(base::Error::Wrap(text, {ErrHidPermissionDenied()}));
    }
    return std::unexpected(base::Error(text));
  }

  std::uint64_t USBHostAncestor(std::uint64_t entry_id) override {
    return SysfsHidRegistry().USBHostAncestor(entry_id);
  }

 private:
  std::once_flag init_once_;
  base::Error init_result_;  // written once, inside init_once_
};

std::optional<std::uint64_t> ReadNumberFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return ParseDecimal(base::TrimSpace(line));
}

}  // namespace

HidBackend& HidapiBackend() {
  static Hidapi backend;
  return backend;
}

std::string SysfsHidRegistry::RegistryPath(std::string_view device_path) {
  if (device_path.starts_with(kHidrawPrefix)) {
    if (auto n = ParseDecimal(device_path.substr(kHidrawPrefix.size())); n && *n < UINT64_MAX) {
      return base::Sprintf("%s%d", kRegistryPrefix, *n + 1);
    }
  }
  return std::string(device_path);
}

std::string SysfsHidRegistry::DevicePath(std::string_view registry_path) {
  if (registry_path.starts_with(kRegistryPrefix)) {
    if (auto id = ParseDecimal(registry_path.substr(kRegistryPrefix.size())); id && *id > 0) {
      return base::Sprintf("%s%d", kHidrawPrefix, *id - 1);
    }
  }
  return std::string(registry_path);
}

std::uint64_t SysfsHidRegistry::USBHostAncestor(std::uint64_t entry_id) const {
  namespace fs = std::filesystem;
  if (entry_id == 0 || entry_id > UINT32_MAX) return 0;
  std::error_code ec;
  const fs::path link =
      fs::path(root_ + "/sys/class/hidraw") / base::Sprintf("hidraw%d", entry_id - 1) / "device";
  fs::path dir = fs::canonical(link, ec);
  if (ec) return 0;
  const fs::path stop = fs::weakly_canonical(fs::path(root_ + "/sys"), ec);
  // Up from the HID interface to the first directory that describes a USB device.
  for (; !dir.empty() && dir != stop && dir != dir.root_path(); dir = dir.parent_path()) {
    if (!fs::exists(dir / "busnum", ec) || !fs::exists(dir / "devnum", ec)) continue;
    auto bus = ReadNumberFile(dir / "busnum");
    auto dev = ReadNumberFile(dir / "devnum");
    if (!bus || !dev || *bus == 0 || *bus > UINT32_MAX || *dev > UINT32_MAX) return 0;
    return (*bus << 32) | *dev;
  }
  return 0;
}

}  // namespace korvalune::platform
