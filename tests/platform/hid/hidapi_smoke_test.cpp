// The real HID library, on a machine without the receiver, and the registry read from sysfs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device/dongle24g_device.h"
#include "device/dongle24g_transport.h"
#include "platform/hid/hid.h"

namespace korvalune::device {
namespace {

// Checks the HID layer against the real library and a sysfs tree built in a temporary directory.
// The first test follows a missing receiver upwards, from raw enumeration through path lookup and
// transport to the mouse device, where an empty result turns into a "not found" error. The others
// cover a failed open and the mapping from hidraw nodes to the USB device above them. The registry
// takes its root as an argument, so its tests need no hardware.
TEST(HidapiSmoke, NoReceiverIsAnEmptyEnumeration) {
  platform::HidBackend& hid = platform::HidapiBackend();
  ASSERT_FALSE(Dongle24GInitHID(hid)) << "the library starts";
  auto devices = hid.Enumerate(kDongle24GVendorID, kDongle24GProductID);
  ASSERT_TRUE(devices.has_value()) << devices.error().Message();
  // GTEST_SKIP returns from the test, so the connection attempts below never reach a receiver that
  // is really plugged in.
  if (!devices->empty()) GTEST_SKIP() << "a receiver is plugged in";
  auto paths = Dongle24GFindHidapiPaths(hid);
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->command.empty());

  auto transport = Dongle24GHidapiTransport::Create();
  auto info = transport->Connect(base::Context::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), "2.4G USB dongle not found");

  EXPECT_FALSE(HasDongle24GCandidate());
  auto device = NewDongle24GMouseDevice();
  EXPECT_EQ(device->Connect().Message(), "2.4G USB dongle not found");
  EXPECT_EQ(device->DeviceHealth().recovery_state, kRecoveryDisconnected);
}

TEST(HidapiSmoke, OpeningAMissingPathIsNotAPermissionRefusal) {
  auto dev = platform::HidapiBackend().OpenPath("/nonexistent");
  ASSERT_FALSE(dev.has_value());
  EXPECT_FALSE(dev.error().Message().empty());
  EXPECT_FALSE(base::Is(dev.error(), platform::ErrHidPermissionDenied()));
}

TEST(SysfsHidRegistry, WalksFromTheInterfaceToItsUSBDevice) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and remove_all clears what an aborted run with the
  // same id left behind.
  const fs::path root = fs::temp_directory_path() / ("hidreg-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path hub = root / "sys/devices/pci0000:00/usb1";
  const fs::path usb = hub / "1-2";
  const fs::path iface = usb / "1-2:1.1/0003:32C2:0022.0004";
  fs::create_directories(iface);
  auto write = [](const fs::path& p, const char* text) { std::ofstream(p) << text; };
  // The hub carries busnum and devnum too, so the walk has to stop at the nearest USB ancestor;
  // going on to the hub would give bus 1 device 1.
  write(hub / "busnum", "1\n");
  write(hub / "devnum", "1\n");
  write(usb / "busnum", "3\n");
  write(usb / "devnum", "7\n");
  fs::create_directories(root / "sys/class/hidraw/hidraw3");
  // A relative link resolves from the directory that holds it, hence the path is computed from
  // hidraw3 itself.
  fs::create_symlink(fs::relative(iface, root / "sys/class/hidraw/hidraw3"),
                     root / "sys/class/hidraw/hidraw3/device");
  fs::create_directories(root / "sys/class/hidraw/hidraw5");
  fs::create_symlink(
      fs::relative(root / "sys/devices/virtual/x", root / "sys/class/hidraw/hidraw5"),
      root / "sys/class/hidraw/hidraw5/device");
  fs::create_directories(root / "sys/devices/virtual/x");

  platform::SysfsHidRegistry registry(root.string());
  // Ids are the hidraw number plus one, so 4 means hidraw3. The bus sits in the upper 32 bits and
  // the device number in the lower: bus 3, device 7.
  EXPECT_EQ(registry.USBHostAncestor(4), (3ull << 32) | 7) << "hidraw3, under bus 3 device 7";
  EXPECT_EQ(registry.USBHostAncestor(6), 0u) << "a HID device with no USB device above it";
  EXPECT_EQ(registry.USBHostAncestor(9), 0u) << "no such interface";
  EXPECT_EQ(registry.USBHostAncestor(0), 0u);
  fs::remove_all(root);

  // The same offset of one applies to the textual form. Id 0 has no hidraw number behind it and
  // comes back unchanged, as does a path that is not a hidraw node.
  EXPECT_EQ(platform::SysfsHidRegistry::RegistryPath("/dev/hidraw3"), "DevSrvsID:4");
  EXPECT_EQ(platform::SysfsHidRegistry::DevicePath("DevSrvsID:4"), "/dev/hidraw3");
  EXPECT_EQ(platform::SysfsHidRegistry::RegistryPath("/dev/other"), "/dev/other");
  EXPECT_EQ(platform::SysfsHidRegistry::DevicePath("DevSrvsID:0"), "DevSrvsID:0");
}

}  // namespace
}  // namespace korvalune::device
