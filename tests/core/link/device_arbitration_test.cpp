#include "core/link/device_arbitration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/task_environment.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using Kind = device::ConnectionKind;
using Probe = DeviceArbitration::ReceiverProbe;
using Proof = DeviceArbitration::ReceiverProof;
using Idle = DeviceArbitration::IdleReceiver;
using Route = DeviceArbitration::KeyRoute;

// What happens to the session before a decision is asked for, then how long the clock moves on.
enum class Event {
  kNothing,
  kBluetoothAdopted,
  kReceiverAdopted,
  kBluetoothLost,
  kReceiverLost,
  kReceiverProbed,
  kIdleReceiverProbed,
};
struct Step {
  Event event = Event::kNothing;
  base::Duration then{0};
};

void Apply(DeviceArbitration& a, test::TaskEnvironment& env, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.event) {
      case Event::kNothing:
        break;
      case Event::kBluetoothAdopted:
        a.OnBluetoothAdopted();
        break;
      case Event::kReceiverAdopted:
        a.OnReceiverAdopted();
        break;
      case Event::kBluetoothLost:
        a.OnCurrentLinkLost(Kind::kBLE);
        break;
      case Event::kReceiverLost:
        a.OnCurrentLinkLost(Kind::kDongle24G);
        break;
      case Event::kReceiverProbed:
        a.OnReceiverProbed();
        break;
      case Event::kIdleReceiverProbed:
        a.OnIdleReceiverProbed();
        break;
    }
    if (s.then > base::Duration::zero()) {
      ASSERT_TRUE(env.FastForwardBy(s.then));
    }
  }
}

// A ready Bluetooth mouse is probed against the receiver once its link came back after a loss,
// or once it has been quiet for 15 s since its adoption; a mouse that delivered input, or one
// already probed, is left alone until the next adoption or loss.
TEST(DeviceArbitrationTest, AReadyBluetoothMouseIsProbedAgainstTheReceiver) {
  struct Case {
    std::string name{};
    std::vector<Step> steps{};
    bool mouse_input = false;  // the mouse's answer, when it is asked
    bool asked = false;        // the mouse is asked for its input
    Probe want = Probe::kNone;
    Probe want_next = Probe::kNone;  // a second check, the mouse then without input
  };
  const std::vector<Case> cases = {
      {.name = "nothing adopted yet", .steps = {{Event::kNothing, 1h}}},
      {.name = "quiet for 14.9 s", .steps = {{Event::kBluetoothAdopted, 14900ms}}},
      {.name = "quiet for 15 s",
       .steps = {{Event::kBluetoothAdopted, 15s}},
       .asked = true,
       .want = Probe::kNoMouseInput,
       .want_next = Probe::kNoMouseInput},
      {.name = "input delivered settles this adoption",
       .steps = {{Event::kBluetoothAdopted, 15s}},
       .mouse_input = true,
       .asked = true,
       .want = Probe::kNone,
       .want_next = Probe::kNone},
      {.name = "probed once for this adoption",
       .steps = {{Event::kBluetoothAdopted, 15s}, {Event::kReceiverProbed, 1h}}},
      {.name = "a new adoption counts from its own time",
       .steps = {{Event::kBluetoothAdopted, 15s},
                 {Event::kReceiverProbed},
                 {Event::kBluetoothAdopted, 14s}}},
      {.name = "a new adoption is probed again",
       .steps = {{Event::kBluetoothAdopted, 15s},
                 {Event::kReceiverProbed},
                 {Event::kBluetoothAdopted, 15s}},
       .asked = true,
       .want = Probe::kNoMouseInput,
       .want_next = Probe::kNoMouseInput},
      {.name = "a lost Bluetooth link asks at once",
       .steps = {{Event::kBluetoothAdopted}, {Event::kBluetoothLost}},
       .want = Probe::kAfterReconnect,
       .want_next = Probe::kAfterReconnect},
      {.name = "a lost Bluetooth link asks even when input was seen",
       .steps = {{Event::kBluetoothAdopted, 15s},
                 {Event::kReceiverProbed},
                 {Event::kBluetoothLost}},
       .want = Probe::kAfterReconnect,
       .want_next = Probe::kAfterReconnect},
      {.name = "a lost receiver asks nothing",
       .steps = {{Event::kBluetoothAdopted}, {Event::kReceiverLost}}},
      {.name = "the probe after a loss is made once",
       .steps = {{Event::kBluetoothAdopted},
                 {Event::kBluetoothLost},
                 {Event::kReceiverProbed, 1h}}},
      {.name = "a receiver adoption drops the probe after a loss",
       .steps = {{Event::kBluetoothAdopted}, {Event::kBluetoothLost}, {Event::kReceiverAdopted}}},
      {.name = "a Bluetooth adoption drops the probe after a loss",
       .steps = {{Event::kBluetoothLost}, {Event::kBluetoothAdopted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    DeviceArbitration a(clock);
    Apply(a, env, c.steps);
    Probe got = a.CheckReceiverProbe();
    EXPECT_EQ(got == Probe::kAskMouseInput, c.asked);
    if (got == Probe::kAskMouseInput) got = a.AnswerMouseInput(c.mouse_input);
    EXPECT_EQ(got, c.want);
    Probe next = a.CheckReceiverProbe();
    if (next == Probe::kAskMouseInput) next = a.AnswerMouseInput(false);
    EXPECT_EQ(next, c.want_next);
  }
}

// An opened receiver proves the mouse is on it by a key-poll answer within 2 s; a receiver that
// reports no poll answers at all is taken at its word.
TEST(DeviceArbitrationTest, AnOpenedReceiverProvesTheMouseWithinItsWindow) {
  struct Case {
    std::string name{};
    bool answers_polls = true;
    std::optional<base::Duration> reply_after{};  // a poll answer this long after the start
    base::Duration elapsed{0};                    // when the check is made
    Proof want = Proof::kWait;
  };
  const std::vector<Case> cases = {
      {.name = "reports no poll answers", .answers_polls = false, .want = Proof::kProved},
      {.name = "answered at once", .reply_after = 0ms, .want = Proof::kProved},
      {.name = "answered late in the window",
       .reply_after = 1900ms,
       .elapsed = 1900ms,
       .want = Proof::kProved},
      {.name = "no answer yet", .elapsed = 1900ms, .want = Proof::kWait},
      {.name = "no answer in the window", .elapsed = 2s, .want = Proof::kDisproved},
      {.name = "an answer after the window still counts",
       .reply_after = 2500ms,
       .elapsed = 2500ms,
       .want = Proof::kProved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    DeviceArbitration a(clock);
    const base::WallTime start = clock.WallNow();
    const base::SteadyTime deadline = a.ReceiverProofDeadline();
    ASSERT_TRUE(env.FastForwardBy(c.elapsed));
    const base::WallTime reply = c.reply_after ? start + *c.reply_after : base::WallTime{};
    EXPECT_EQ(a.CheckReceiverProof(c.answers_polls, reply, deadline), c.want);
  }
}

// A receiver whose key polls have gone unanswered for 3 s and whose keys have been idle for 5 s
// is probed for a Bluetooth mouse, unless a standby link is held, at most every 5 s.
TEST(DeviceArbitrationTest, AnIdleReceiverIsProbedForABluetoothMouseAtMostEveryFiveSeconds) {
  struct Case {
    std::string name{};
    std::optional<base::Duration> poll_age{};  // none: never answered
    std::optional<base::Duration> idle{};      // none: no key event yet
    bool standby = false;
    std::vector<Step> steps{};  // before the receiver's report is taken
    Idle want = Idle::kKeep;
  };
  const std::vector<Case> cases = {
      {.name = "poll answered 2.9 s ago", .poll_age = 2900ms, .idle = 10s, .want = Idle::kKeep},
      {.name = "keys idle 4.9 s", .poll_age = 3s, .idle = 4900ms, .want = Idle::kKeep},
      {.name = "stale and idle", .poll_age = 3s, .idle = 5s, .want = Idle::kProbeBluetooth},
      {.name = "never answered, idle", .idle = 5s, .want = Idle::kProbeBluetooth},
      {.name = "no key event yet counts as busy", .poll_age = 1h, .want = Idle::kKeep},
      {.name = "standby link held",
       .poll_age = 3s,
       .idle = 5s,
       .standby = true,
       .want = Idle::kKeep},
      {.name = "probed 4.9 s ago",
       .poll_age = 1h,
       .idle = 1h,
       .steps = {{Event::kIdleReceiverProbed, 4900ms}},
       .want = Idle::kKeep},
      {.name = "probed 5 s ago",
       .poll_age = 1h,
       .idle = 1h,
       .steps = {{Event::kIdleReceiverProbed, 5s}},
       .want = Idle::kProbeBluetooth},
      {.name = "a receiver adoption restarts the spacing",
       .poll_age = 1h,
       .idle = 1h,
       .steps = {{Event::kIdleReceiverProbed, 1s}, {Event::kReceiverAdopted}},
       .want = Idle::kProbeBluetooth},
      {.name = "a Bluetooth adoption keeps the spacing",
       .poll_age = 1h,
       .idle = 1h,
       .steps = {{Event::kIdleReceiverProbed, 1s}, {Event::kBluetoothAdopted}},
       .want = Idle::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    DeviceArbitration a(clock);
    Apply(a, env, c.steps);
    const base::WallTime now = clock.WallNow();
    const DeviceArbitration::ReceiverReport report{
        .last_poll_reply = c.poll_age ? now - *c.poll_age : base::WallTime{},
        .last_key_event = c.idle ? now - *c.idle : base::WallTime{},
    };
    EXPECT_EQ(a.CheckIdleReceiver(report, c.standby), c.want);
    EXPECT_EQ(a.PollReplyFresh(report.last_poll_reply), c.poll_age && *c.poll_age < 3s);
    EXPECT_EQ(a.IdleFor(report.last_key_event), c.idle.value_or(base::Duration::zero()));
  }
}

// A current device that is not ready is replaced by the other link, Bluetooth first; a receiver
// keeps a standby Bluetooth link beside it, which a key press of its own brings back.
TEST(DeviceArbitrationTest, TheLinksReplaceEachOtherAndTheStandbyLinkComesBackOnAKey) {
  EXPECT_EQ(DeviceArbitration::ReplacementOrder(Kind::kBLE), std::vector<Kind>{Kind::kDongle24G});
  EXPECT_EQ(DeviceArbitration::ReplacementOrder(Kind::kDongle24G), std::vector<Kind>{Kind::kBLE});
  EXPECT_EQ(DeviceArbitration::ReplacementOrder(Kind::kNone),
            (std::vector<Kind>{Kind::kBLE, Kind::kDongle24G}));

  EXPECT_TRUE(DeviceArbitration::HoldsStandbyBeside(Kind::kDongle24G));
  EXPECT_FALSE(DeviceArbitration::HoldsStandbyBeside(Kind::kBLE));
  EXPECT_EQ(DeviceArbitration::Demote(Kind::kBLE), DeviceArbitration::Demotion::kHoldAsStandby);
  EXPECT_EQ(DeviceArbitration::Demote(Kind::kDongle24G), DeviceArbitration::Demotion::kRetire);

  struct Install {
    std::string name{};
    std::optional<Kind> current{};
    bool standby_held = false;
    bool want = false;
  };
  for (const Install& c : std::vector<Install>{
           {.name = "beside a receiver", .current = Kind::kDongle24G, .want = true},
           {.name = "a link already held",
           .current = Kind::kDongle24G,
           .standby_held = true,
           .want = false},
           {.name = "beside a Bluetooth mouse", .current = Kind::kBLE, .want = false},
           {.name = "no current device", .want = false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceArbitration::InstallsStandby(c.current, c.standby_held), c.want);
  }

  struct Key {
    std::string name{};
    bool from_current = false;
    bool from_standby = false;
    bool connected = false;
    Route want = Route::kDrop;
  };
  for (const Key& c : std::vector<Key>{
           {.name = "the current device", .from_current = true, .want = Route::kProcess},
           {.name = "the connected standby link",
           .from_standby = true,
           .connected = true,
           .want = Route::kPromoteStandby},
           {.name = "a standby link not connected", .from_standby = true, .want = Route::kDrop},
           {.name = "another device", .connected = true, .want = Route::kDrop},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceArbitration::RouteKeyEvent(c.from_current, c.from_standby, c.connected),
              c.want);
  }
}

}  // namespace
}  // namespace korvalune::core
