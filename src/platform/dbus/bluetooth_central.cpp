#include "platform/dbus/bluetooth_central.h"

#include <unistd.h>

#include "platform/dbus/bluez_central.h"

namespace korvalune::platform {

// The product's central is BlueZ's on the system bus; without a bus or a Bluetooth service it
// reports "unsupported" and knows no peripherals.
base::Hook<std::shared_ptr<BluetoothCentral>(std::shared_ptr<BluetoothCentralDelegate>,
                                             std::shared_ptr<base::Sequence>)>
    NewBluetoothCentral(
        [](std::shared_ptr<BluetoothCentralDelegate> delegate,
           std::shared_ptr<base::Sequence> queue) -> std::shared_ptr<BluetoothCentral> {
          return NewBluezCentral(std::move(delegate), std::move(queue));
        });

base::Hook<void(const std::string& line)> BluetoothLog([](const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
});

}  // namespace korvalune::platform
