// The transport under the Bluetooth mouse: finds the mouse among system-connected and
// advertising peripherals, verifies each candidate over GATT (service, characteristics, model
// and hardware id), keeps the link, runs commands one at a time, turns key notifications into
// key events, hands voice notifications on, and reports the loss of a verified link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "device/ble0601_bridge.h"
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
};

class CommandBLE0601DarwinTransport final
    : public CommandBLE0601Transport,
      public CommandBLE0601NativeCallbacks,
      public std::enable_shared_from_this<CommandBLE0601DarwinTransport> {
 public:
  static std::shared_ptr<CommandBLE0601DarwinTransport> Create(
      CommandBLE0601TransportOptions options = {});
  ~CommandBLE0601DarwinTransport() override;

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
  void OnCentralState(int state) override;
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
  class ContextWake;

  explicit CommandBLE0601DarwinTransport(CommandBLE0601TransportOptions options);

  base::Error ConnectSession(const base::Context& ctx);
  base::Error EnsureBridge(std::shared_ptr<CommandBLE0601NativeBridge>& bridge);
  base::Error WaitPoweredOn(const base::Context& ctx);
  base::Result<Candidate> WaitCandidate(const base::Context& ctx,
                                        std::optional<base::SteadyTime> phase_end);
  base::Error TryCandidate(const base::Context& ctx, CommandBLE0601NativeBridge& bridge,
                           const Candidate& candidate);
  base::Result<Bytes> ExecuteCommand(const base::Context& ctx, const Bytes& frame);
  // Fails the command in flight (mu_ held).
  void FailWaiterLocked(const base::Error& err);
  void PushReadyLocked(const base::Error& err);

  const CommandBLE0601TransportOptions options_;
  std::mutex connect_mu_;
  std::mutex command_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<CommandBLE0601NativeBridge> bridge_;
  bool central_started_ = false;
  int central_state_ = 0;
  std::deque<int> state_ch_;
  std::deque<Candidate> discovered_ch_;
  std::optional<std::deque<base::Error>> ready_ch_;
  bool connecting_ = false;
  bool connected_ = false;
  std::int32_t active_generation_ = 0;
  std::int32_t disconnected_generation_ = 0;
  std::string hardware_device_id_;
  std::uint8_t verified_model_id_ = 0;
  ButtonEventHandler on_button_;
  std::function<void(const Bytes&)> on_voice_;
  std::function<void()> on_disconnect_;
  std::shared_ptr<Waiter> waiter_;
  CommandBLE0601ButtonTracker button_tracker_;
};

// Whether a 0601 mouse can be seen within the timeout (5 s when zero or less), connecting to
// nothing: first among system-connected and service-advertising peripherals, after three fifths
// of the time also among peripherals named like a mouse.
bool CommandBLE0601HasCandidateWithFactory(const CommandBLE0601BridgeFactory& factory,
                                           base::Duration timeout);
bool HasCommandBLE0601Candidate();

}  // namespace korvalune::device
