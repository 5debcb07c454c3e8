// The rules that choose between the two links of one mouse (the Bluetooth link and the 2.4 GHz
// receiver), as plain decisions: which link replaces a current device that is not ready, when a
// ready Bluetooth mouse is probed against the receiver and what proves the mouse is there, when an
// idle receiver is replaced by a Bluetooth mouse, and what happens to the Bluetooth link held
// beside a receiver (the standby link).
//
// The arbitration takes what the devices report and the events of the session (an adoption, a
// lost link, a probe made) and answers with a decision; it keeps the few facts that outlive one
// step (when the Bluetooth mouse was adopted, whether its receiver probe is due or done, when the
// idle receiver last had a Bluetooth probe). Time comes from the clock it is given. It starts no
// thread, takes no lock and calls no device: the device session holds it under its failover lock,
// reads the devices outside that lock and carries out the decisions.
#pragma once

#include <optional>
#include <vector>

#include "base/clock.h"
#include "device/mouse_device.h"

namespace korvalune::core {

class DeviceArbitration {
 public:
  using Kind = device::ConnectionKind;

  // A ready Bluetooth mouse is probed against the receiver this long after its adoption when it
  // has delivered no mouse input by then.
  static constexpr base::Duration kQuietBluetoothAfter = std::chrono::seconds(15);
  // An opened receiver proves the mouse is on it by answering a key poll within this window;
  // the answer is looked for at this pause.
  static constexpr base::Duration kReceiverProofWindow = std::chrono::seconds(2);
  static constexpr base::Duration kReceiverProofPause = std::chrono::milliseconds(100);
  // A receiver's key poll answered this recently shows the mouse on it.
  static constexpr base::Duration kPollReplyFresh = std::chrono::seconds(3);
  // A receiver without fresh poll answers, idle this long, is probed for a Bluetooth mouse, at
  // most once per spacing.
  static constexpr base::Duration kReceiverIdleBeforeProbe = std::chrono::seconds(5);
  static constexpr base::Duration kIdleProbeSpacing = std::chrono::seconds(5);

  explicit DeviceArbitration(base::Clock& clock) : clock_(clock) {}

  // --- Failover while the current device is not ready.
  // The links to try, in order, in place of a current device of `current` kind that is not
  // ready: the Bluetooth link first, never the current device's own kind. When none connects
  // the current device reconnects on its own.
  static std::vector<Kind> ReplacementOrder(Kind current);

  // --- Adoption and link events.
  // A Bluetooth mouse became current: its receiver probe starts over and its quiet time counts
  // from now.
  void OnBluetoothAdopted();
  // The receiver became current: no probe is due and its idle probes start over.
  void OnReceiverAdopted();
  // The current device lost its link; a Bluetooth mouse that comes back is probed against the
  // receiver at once.
  void OnCurrentLinkLost(Kind kind);

  // --- A ready Bluetooth mouse probed against the receiver.
  enum class ReceiverProbe {
    kNone,            // keep the Bluetooth mouse
    kAfterReconnect,  // probe: the Bluetooth link came back after a loss
    kNoMouseInput,    // probe: no mouse input since the adoption
    kAskMouseInput,   // ask the Bluetooth mouse whether it delivered mouse input; answer below
  };
  // Whether a probe is due now (kAskMouseInput: it depends on the mouse's input).
  ReceiverProbe CheckReceiverProbe() const;
  // The answer to kAskMouseInput. A mouse with input is never probed again for this adoption.
  ReceiverProbe AnswerMouseInput(bool verified_mouse_input);
  // A probe was made (whatever it found): none again for this adoption, until a link loss.
  void OnReceiverProbed();

  // The end of the window in which an opened receiver must prove the mouse is on it.
  base::SteadyTime ReceiverProofDeadline() const;
  enum class ReceiverProof { kProved, kDisproved, kWait };
  // `answers_polls`: the receiver reports its key-poll answers (one that does not is taken as
  // proof); `last_poll_reply`: its last answer ({} for none yet).
  ReceiverProof CheckReceiverProof(bool answers_polls, base::WallTime last_poll_reply,
                                   base::SteadyTime deadline) const;

  // --- An idle receiver replaced by a Bluetooth mouse.
  // What the current receiver reports ({} for never or not reported).
  struct ReceiverReport {
    base::WallTime last_poll_reply{};
    base::WallTime last_key_event{};
  };
  bool PollReplyFresh(base::WallTime last_poll_reply) const;
  base::Duration IdleFor(base::WallTime last_key_event) const;
  enum class IdleReceiver { kKeep, kProbeBluetooth };
  // Probe for a Bluetooth mouse when the receiver's polls go unanswered, its keys are idle, no
  // standby link is held and the last such probe is a spacing ago.
  IdleReceiver CheckIdleReceiver(const ReceiverReport& report, bool standby_held) const;
  // A Bluetooth probe for the idle receiver was made (whatever it found).
  void OnIdleReceiverProbed();

  // --- The standby Bluetooth link.
  // A current device of this kind keeps a standby Bluetooth link beside it.
  static bool HoldsStandbyBeside(Kind current);
  // A device leaving the current slot: a Bluetooth link is held as the standby link (replacing
  // the one held), anything else is retired.
  enum class Demotion { kHoldAsStandby, kRetire };
  static Demotion Demote(Kind kind);
  // A Bluetooth link just connected in the background is installed as the standby link only
  // beside a current receiver and when no standby link is held; otherwise it is retired.
  static bool InstallsStandby(std::optional<Kind> current, bool standby_held);
  // A key event of one device: processed when it is the current device; a key of the connected
  // standby link first switches back to it; anything else is dropped.
  enum class KeyRoute { kProcess, kPromoteStandby, kDrop };
  static KeyRoute RouteKeyEvent(bool from_current, bool from_standby, bool connected);

 private:
  base::Clock& clock_;
  bool probe_after_reconnect_ = false;  // a lost Bluetooth link asks for a probe
  bool adoption_probe_done_ = false;    // the probe of this Bluetooth adoption is settled
  base::SteadyTime bluetooth_adopted_at_{};
  base::SteadyTime last_idle_probe_at_{};
};

}  // namespace korvalune::core
