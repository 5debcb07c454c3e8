// Commands to the mouse, one at a time: the frame is written to the command characteristic and
// the caller waits for the reply that answers it, the command time-out, the end of its context
// or the loss of the link, whichever comes first.
#include "base/sync.h"
#include "device/ble0601_transport.h"

namespace korvalune::device {

base::Result<Bytes> CommandBLE0601BluetoothTransport::ExecuteCommand(const base::Context& ctx,
                                                                     const Bytes& frame) {
  base::MutexLock command_lock(command_mu_);
  if (frame.empty()) return std::unexpected(ErrBLE0601Disconnected());
  auto waiter = std::make_shared<Waiter>();
  waiter->command = frame;
  std::shared_ptr<CommandBLE0601NativeBridge> bridge;
  {
    // Registered under the same lock that sees the link up: a loss after this point fails it.
    base::MutexLock lock(mu_);
    if (!UpLocked() || !bridge_) return std::unexpected(ErrBLE0601Disconnected());
    if (waiter_) return std::unexpected(ErrBLE0601CommandInFlight());
    waiter_ = waiter;
    bridge = bridge_;
  }
  struct Unregister {
    CommandBLE0601BluetoothTransport& t;
    const std::shared_ptr<Waiter>& w;
    ~Unregister() {
      base::MutexLock lock(t.mu_);
      if (t.waiter_ == w) t.waiter_.reset();
    }
  } unregister{*this, waiter};

  ClockTimeout timeout(ctx, clock_, options_.command_timeout);
  if (base::Error err = bridge->Write(kBLE0601ConfigChar, frame)) return std::unexpected(err);

  base::ContextWait wait(timeout.Ctx(), mu_, cv_);
  base::MutexLock lock(mu_);
  if (wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return waiter->result.has_value(); })) {
    if (*waiter->result) return std::unexpected(*waiter->result);
    return waiter->reply;
  }
  const bool up = UpLocked();
  lock.Unlock();
  if (!up) return std::unexpected(ErrBLE0601Disconnected());
  return std::unexpected(timeout.Err());
}

void CommandBLE0601BluetoothTransport::FailWaiterLocked(const base::Error& err) {
  if (waiter_ && !waiter_->result) waiter_->result = err;
  cv_.NotifyAll();
}

void CommandBLE0601BluetoothTransport::OnConfigValue(const Bytes& value) {
  if (value.empty()) return;
  base::MutexLock lock(mu_);
  if (!waiter_ || waiter_->command.empty() || waiter_->command[0] != value[0]) return;
  if (waiter_->result) return;
  if (CommandBLE0601ReplyMatches(waiter_->command, value)) {
    waiter_->result = base::Error();
    waiter_->reply = value;
  } else {
    waiter_->result = ErrBLE0601UnexpectedReply();
  }
  cv_.NotifyAll();
}

base::Error CommandBLE0601BluetoothTransport::SetRecording(const base::Context& ctx, bool on) {
  {
    base::MutexLock lock(mu_);
    if (!connected_) return ErrBLE0601Disconnected();
  }
  auto reply = ExecuteCommand(ctx, CommandBLE0601RecordingCommand(on));
  return reply ? base::Error() : reply.error();
}

}  // namespace korvalune::device
