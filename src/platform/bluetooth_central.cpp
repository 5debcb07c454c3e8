/*
 * Supplies a Bluetooth central that never finds a device: queries come back empty or false,
 * commands do nothing, and the one thing a delegate hears is the unsupported state. The default
 * factory builds the central and posts that report to the caller's queue. The delegate pointer is
 * the only mutable state, and a mutex guards it because Close may drop it while the report is
 * still queued.
 */
#include "platform/bluetooth_central.h"

#include <unistd.h>

#include "base/mutex.h"

namespace korvalune::platform {
namespace {

// No Bluetooth hardware: the state is "unsupported" and nothing is ever found.
class UnavailableCentral final : public BluetoothCentral {
 public:
  explicit UnavailableCentral(std::shared_ptr<BluetoothCentralDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  CentralState State() override { return kCentralUnsupported; }
  std::vector<std::string> RetrieveConnectedPeripherals(const std::string&) override { return {}; }
  bool RetrievePeripheral(const std::string&) override { return false; }
  void ScanForPeripherals(const std::optional<std::string>&) override {}
  void StopScan() override {}
  void Connect(const std::string&) override {}
  void CancelConnection(const std::string&) override {}
  void DiscoverServices(const std::string&, const std::vector<std::string>&) override {}
  void DiscoverCharacteristics(const std::string&, const std::string&,
                               const std::vector<std::string>&) override {}
  void SetNotify(const std::string&, const std::string&, const std::string&, bool) override {}
  void WriteWithoutResponse(const std::string&, const std::string&, const std::string&,
                            const Bytes&) override {}
  void Read(const std::string&, const std::string&, const std::string&) override {}
  bool CanSendWriteWithoutResponse(const std::string&) override { return false; }
  void Close() override {
    // A report that runs after this finds a null delegate and tells nobody; a second Close changes
    // nothing.
    base::MutexLock lock(mu_);
    delegate_.reset();
  }

  void ReportState() {
    // The pointer is copied under the lock and called after its release, so a delegate may call
    // Close from DidUpdateState without locking mu_ twice. The copy also keeps the delegate alive
    // if Close runs meanwhile.
    std::shared_ptr<BluetoothCentralDelegate> delegate;
    {
      base::MutexLock lock(mu_);
      delegate = delegate_;
    }
    if (delegate) delegate->DidUpdateState(kCentralUnsupported);
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<BluetoothCentralDelegate> delegate_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace

base::Hook<std::shared_ptr<BluetoothCentral>(std::shared_ptr<BluetoothCentralDelegate>,
                                             std::shared_ptr<base::SerialQueue>)>
    NewBluetoothCentral(
        [](std::shared_ptr<BluetoothCentralDelegate> delegate,
           std::shared_ptr<base::SerialQueue> queue) -> std::shared_ptr<BluetoothCentral> {
          auto central = std::make_shared<UnavailableCentral>(std::move(delegate));
          // The queued task holds only a weak pointer: a central released before the task runs is
          // not kept alive by it, and no state is reported.
          std::weak_ptr<UnavailableCentral> weak = central;
          queue->Post([weak] {
            if (auto c = weak.lock()) c->ReportState();
          });
          return central;
        });

base::Hook<void(const std::string& line)> BluetoothLog([](const std::string& line) {
  // Joined first so that line and newline go out in one write; a failed or short write is ignored.
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
});

}  // namespace korvalune::platform
