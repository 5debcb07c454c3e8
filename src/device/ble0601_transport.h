// The transport under the Bluetooth mouse: finds the mouse among system-connected and
// advertising peripherals, verifies each candidate over GATT (service, characteristics, model
// and hardware id), keeps the link, runs commands one at a time, turns key notifications into
// key events, hands voice notifications on, and reports the loss of a verified link.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "device/ble0601_bridge.h"
#include "device/ble0601_discovery.h"
#include "device/ble0601_protocol.h"
#include "device/mouse_device.h"

namespace korvalune::device {

const base::Error& ErrBLE0601CandidateNotFound();      // "... service candidate not found"
const base::Error& ErrBLE0601FilteredScanExhausted();  // internal: the filtered phase is over
const base::Error& ErrBLE0601ConnectionActive();       // "... connection already active"
const base::Error& ErrBLE0601CommandInFlight();        // "... already has an in-flight command"

// What the device uses of its transport.
class CommandBLE0601Transport {
 public:
  virtual ~CommandBLE0601Transport() = default;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual void Disconnect() = 0;
  virtual std::string HardwareDeviceID() = 0;
  virtual bool IsConnected() = 0;
  virtual void OnButtonEvent(ButtonEventHandler handler) = 0;
  virtual void OnDisconnected(std::function<void()> handler) = 0;
  virtual void OnEncodedVoiceData(std::function<void(const Bytes&)> handler) = 0;
  virtual base::Error SetRecording(const base::Context& ctx, bool on) = 0;
  virtual std::uint8_t VerifiedModelID() = 0;
};

struct CommandBLE0601TransportOptions {
  CommandBLE0601BridgeFactory bridge_factory = NewCommandBLE0601NativeBridge;
  // The longest wait for one command's reply.
  base::Duration command_timeout = std::chrono::seconds(2);
  // How long the service-filtered search runs before peripherals named like a mouse are tried.
  base::Duration filtered_scan_timeout = std::chrono::seconds(4);
  // What the two time-outs above and the stage timings of the log are counted on.
  base::Clock* clock = &base::RealClock();
};

// The work is spread over four units: the connection and its verification
// (ble0601_transport.cpp), the search for candidates (ble0601_discovery.cpp), the command in
// flight (ble0601_commands.cpp) and the routing of notifications (ble0601_notifications.cpp).
class CommandBLE0601BluetoothTransport final
    : public CommandBLE0601Transport,
      public CommandBLE0601NativeCallbacks,
      public std::enable_shared_from_this<CommandBLE0601BluetoothTransport> {
 public:
  static std::shared_ptr<CommandBLE0601BluetoothTransport> Create(
      CommandBLE0601TransportOptions options = {});
  ~CommandBLE0601BluetoothTransport() override;

  base::Error Connect(const base::Context& ctx) override;
  void Disconnect() override;
  std::string HardwareDeviceID() override;
  bool IsConnected() override;
  void OnButtonEvent(ButtonEventHandler handler) override;
  void OnDisconnected(std::function<void()> handler) override;
  void OnEncodedVoiceData(std::function<void(const Bytes&)> handler) override;
  base::Error SetRecording(const base::Context& ctx, bool on) override;
  std::uint8_t VerifiedModelID() override;

  // Bridge callbacks (on the bridge's queue thread; none blocks).
  void OnCentralState(platform::CentralState state) override;
  void OnDisconnected(std::int32_t generation) override;
  void OnDiscovered(const std::string& identifier, int source) override;
  void OnReady(const base::Error& error) override;
  void OnValue(int characteristic, const Bytes& value) override;

 private:
  struct Candidate {
    std::string identifier;
    int source = 0;
  };
  struct Waiter {
    Bytes command;
    std::optional<base::Error> result;
    Bytes reply;
  };

  explicit CommandBLE0601BluetoothTransport(CommandBLE0601TransportOptions options);

  // Connection and verification.
  base::Error ConnectSession(const base::Context& ctx) KORVALUNE_REQUIRES(connect_mu_);
  base::Error TryCandidate(const base::Context& ctx, CommandBLE0601NativeBridge& bridge,
                           const Candidate& candidate) KORVALUNE_REQUIRES(connect_mu_);
  base::Error WaitReady(const base::Context& ctx) KORVALUNE_EXCLUDES(mu_);
  void PushReadyLocked(const base::Error& err) KORVALUNE_REQUIRES(mu_);

  // Discovery.
  base::Error EnsureBridge(std::shared_ptr<CommandBLE0601NativeBridge>& bridge)
      KORVALUNE_EXCLUDES(mu_);
  // The next candidate not yet reported; ErrBLE0601FilteredScanExhausted once `phase` ended
  // while `ctx` lives.
  base::Result<Candidate> WaitCandidate(const base::Context& ctx, const base::Context& phase)
      KORVALUNE_EXCLUDES(mu_);

  // Commands.
  base::Result<Bytes> ExecuteCommand(const base::Context& ctx, const Bytes& frame)
      KORVALUNE_EXCLUDES(mu_);
  void FailWaiterLocked(const base::Error& err) KORVALUNE_REQUIRES(mu_);
  void OnConfigValue(const Bytes& value) KORVALUNE_EXCLUDES(mu_);

  bool UpLocked() const KORVALUNE_REQUIRES(mu_) { return connecting_ || connected_; }

  const CommandBLE0601TransportOptions options_;
  base::Clock& clock_;
  BLE0601CentralStates central_;

  // Lock order: connect_mu_, then command_mu_ (a verification runs commands), then mu_.
  base::Mutex connect_mu_;
  base::Mutex command_mu_ KORVALUNE_ACQUIRED_AFTER(connect_mu_);
  base::Mutex mu_ KORVALUNE_ACQUIRED_AFTER(connect_mu_, command_mu_);
  base::CondVar cv_;
  std::shared_ptr<CommandBLE0601NativeBridge> bridge_ KORVALUNE_GUARDED_BY(mu_);
  bool central_started_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::deque<Candidate> discovered_ch_ KORVALUNE_GUARDED_BY(mu_);
  std::optional<std::deque<base::Error>> ready_ch_ KORVALUNE_GUARDED_BY(mu_);
  bool connecting_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool connected_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::int32_t active_generation_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::int32_t disconnected_generation_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::string hardware_device_id_ KORVALUNE_GUARDED_BY(mu_);
  std::uint8_t verified_model_id_ KORVALUNE_GUARDED_BY(mu_) = 0;
  ButtonEventHandler on_button_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void(const Bytes&)> on_voice_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void()> on_disconnect_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<Waiter> waiter_ KORVALUNE_GUARDED_BY(mu_);
  CommandBLE0601ButtonTracker button_tracker_ KORVALUNE_GUARDED_BY(mu_);
};

// Whether a 0601 mouse can be seen within the timeout (5 s when zero or less, counted on the
// clock), connecting to nothing: first among system-connected and service-advertising
// peripherals, after three fifths of the time also among peripherals named like a mouse. The
// probe ends early, seeing nothing, when ctx ends.
bool CommandBLE0601HasCandidateWithFactory(const CommandBLE0601BridgeFactory& factory,
                                           base::Duration timeout,
                                           base::Clock& clock = base::RealClock(),
                                           const base::Context& ctx = base::Context::Background());
bool HasCommandBLE0601Candidate(const base::Context& ctx = base::Context::Background());
// HasCommandBLE0601Candidate for one caller that probes again and again (the device monitor):
// it keeps a central between its calls, and while that central says Bluetooth cannot be used
// (unsupported or not authorized) a call answers false at once.
std::function<bool(const base::Context&)> NewCommandBLE0601CandidateProbe();

}  // namespace korvalune::device
