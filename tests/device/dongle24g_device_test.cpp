/*
 * Runs the 2.4G mouse device on its real transport, with a fake receiver in place of the HID
 * backend. Connecting queries the identity with 0x31 and restores the receiver with 0x60; key
 * polls (0x32) then run until a capture (0x62) takes over, which 0x63 and 0x60 end. State reports,
 * key events and audio come back through handlers, so tests collect them under a lock and wait for
 * them. Make builds the stack, and Release must see it gone before the receiver or a handler's
 * captures go.
 */
#include "device/dongle24g_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "adpcm_fixture.h"
#include "base/sync.h"
#include "platform/hid/testing/fake_receiver.h"
#include "stt/adpcm.h"
#include "support/log_capture.h"
#include "support/named_threads.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace std::chrono_literals;
using platform::FakeHidBackend;
using platform::FakeReceiver;

constexpr const char* kCmd = FakeReceiver::kCommandPath;

// Short enough for quick tests, long enough that a loaded machine's late replies are not read as
// a silent or absent receiver (eight silent command reads end the link).
Dongle24GTiming Timing() {
  Dongle24GTiming t;
  t.poll = 10ms;
  t.command_read = 1s;
  t.voice_read = 50ms;
  t.info_timeout = 1s;
  t.connect_wait = 2s;
  t.reconnect_pause = 20ms;
  return t;
}

// Connection-state reports as the runtime sees them.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<ConnectionState, std::string>> seen;
  // The handler captures this struct, so the device has to be gone first; TearDown sees to that
  // through Release.
  ConnectionStateHandler Handler() {
    return [this](ConnectionState s, const std::string& m) {
      std::lock_guard lock(mu);
      seen.emplace_back(s, m);
    };
  }
  std::vector<std::pair<ConnectionState, std::string>> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::size_t Size() { return Get().size(); }
};

struct DeviceFixture : ::testing::Test {
  std::shared_ptr<FakeReceiver> rx = std::make_shared<FakeReceiver>();
  std::shared_ptr<Dongle24GMouseDevice> device;
  Reports reports;
  Dongle24GTiming timing = Timing();

  // Reads `timing` when called, so a test changes it before Make. The clock goes to the device
  // alone; the transport is given none.
  void Make(base::Clock* clock = &base::RealClock()) {
    Dongle24GTransportOptions t;
    // A raw pointer: the transport must not outlast this receiver, which is why tests that loop
    // call Release before they replace rx.
    t.backend = rx.get();
    t.timing = timing;
    Dongle24GDeviceOptions o;
    o.timing = timing;
    o.clock = clock;
    auto transport = Dongle24GHidapiTransport::Create(t);
    // Held weakly, so that the fixture does not keep the transport alive and Release can see it
    // go.
    transport_ref = transport;
    device = Dongle24GMouseDevice::Create(transport, o);
    device->OnConnectionState(reports.Handler());
  }
  std::size_t Count(std::uint8_t code) {
    std::size_t n = 0;
    // Byte 1 holds the command code; the comparison adds 1 for a match and 0 otherwise.
    for (const Bytes& w : rx->WritesTo(kCmd)) n += w[1] == code;
    return n;
  }
  // The commands written, key polls left out.
  std::vector<std::uint8_t> Commands() {
    std::vector<std::uint8_t> out;
    for (const Bytes& w : rx->WritesTo(kCmd)) {
      // How many polls fall between two commands depends on timing, so with them no exact
      // comparison of the list would hold.
      if (w[1] != 0x32) out.push_back(w[1]);
    }
    return out;
  }
  // Lets the device go and waits until nothing holds it or its transport any more (a reader
  // may hold the device for a moment, the transport's workers hold the transport).
  void Release() {
    std::weak_ptr<Dongle24GMouseDevice> weak = device;
    device.reset();
    ASSERT_TRUE(test::WaitUntil([&] { return weak.expired() && transport_ref.expired(); }));
  }
  void TearDown() override {
    Release();
    EXPECT_FALSE(rx->Overlapped());
  }
  std::weak_ptr<Dongle24GHidapiTransport> transport_ref;
};

TEST(Dongle24GDevice, WithoutATransportItCannotConnect) {
  auto device = Dongle24GMouseDevice::Create(nullptr);
  EXPECT_EQ(device->Connect().Message(), "2.4G dongle is unavailable on this platform build");
  EXPECT_FALSE(device->IsConnected());
  EXPECT_FALSE(device->SupportsPCMVoiceCapture());
  EXPECT_EQ(device->ConnectionType(), ConnectionKind::kDongle24G);
  EXPECT_EQ(device->ProfileID(), "dongle_24g_v1");
}

TEST_F(DeviceFixture, ConnectsReportsAndRestores) {
  Make();
  ASSERT_FALSE(device->Connect());
  EXPECT_TRUE(device->IsConnected());
  EXPECT_EQ(device->DeviceID(), "0A1BFF");
  EXPECT_EQ(device->CloudDeviceID(), "0A1BFF");
  EXPECT_TRUE(device->SupportsPCMVoiceCapture());
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x31, 0x60}));
  ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() == 1; }));
  EXPECT_EQ(reports.Get()[0],
            std::make_pair(ConnectionState::kConnected, std::string(kDongleConnectedMessage)));
  // A default time means that no poll has been answered yet, so this waits until key polling
  // works.
  ASSERT_TRUE(test::WaitUntil([&] { return device->LastPollReplyAt() != base::WallTime{}; }));

  // A second Connect keeps the link: no new identity query, no second report.
  ASSERT_FALSE(device->Connect());
  EXPECT_TRUE(device->IsConnected());
  EXPECT_EQ(Count(0x31), 1u);
  // An absence cannot be waited for, so a stray second report gets 30 ms to show up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reports.Size(), 1u);

  device->Disconnect();
  EXPECT_FALSE(device->IsConnected());
  EXPECT_EQ(device->DeviceID(), "");
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x31, 0x60, 0x63, 0x60}))
      << "a disconnect cancels the capture on the receiver";
  ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() == 2; }));
  EXPECT_EQ(reports.Get()[1], std::make_pair(ConnectionState::kDisconnected,
                                             std::string(kDongleDisconnectedMessage)));
  EXPECT_TRUE(test::WaitUntil([&] { return rx->OpenHandles() == 0; }));
}

TEST_F(DeviceFixture, FailedConnections) {
  struct Case {
    const char* name;
    std::function<void(FakeReceiver&)> script;
    std::string error;
    std::string_view recovery;
    // How many 0x60 writes the attempt makes: none if it fails before the restore, three when each
    // try of the restore is refused.
    std::size_t restores;
  } cases[] = {
      {"permission refused",
       [](FakeReceiver& r) {
         r.FailOpen(kCmd, FakeHidBackend::OpenFailure::kPermission, "Permission denied");
       },
       "2.4G dongle open denied by system permission: Permission denied",
       kRecoveryPermissionBlocked, 0},
      {"model 3",
       [](FakeReceiver& r) {
         // An identity reply for model 3 does not count as an answer, so the failure shows as the
         // info time-out, one second here.
         r.SetIdentity(3, {1, 2, 3});
       },
       "read device info: timeout", kRecoveryDisconnected, 0},
      {"restore refused three times", [](FakeReceiver& r) { r.FailCommand(0x60, 3); },
       "2.4G B5 60 connect restore failed after 3 attempts: HID output report failed: write "
       "refused",
       kRecoveryDisconnected, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx = std::make_shared<FakeReceiver>();
    c.script(*rx);
    Make();
    EXPECT_EQ(device->Connect().Message(), c.error);
    EXPECT_FALSE(device->IsConnected());
    EXPECT_EQ(device->DeviceHealth().recovery_state, c.recovery);
    EXPECT_EQ(Count(0x60), c.restores);
    EXPECT_TRUE(test::WaitUntil([&] { return rx->OpenHandles() == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(reports.Get().empty()) << "a failed connection reports nothing";
    Release();
  }
}

TEST_F(DeviceFixture, PermissionBlockClearsOnSuccess) {
  // The failure kind is the general one, so it is the text that has to mark this as a permission
  // refusal.
  rx->FailOpen(kCmd, FakeHidBackend::OpenFailure::kError, "(iokit/common) not permitted");
  Make();
  EXPECT_TRUE(base::Is(device->Connect(), ErrDongle24GPermissionDenied()));
  EXPECT_EQ(device->DeviceHealth().recovery_state, kRecoveryPermissionBlocked);
  rx->LiftOpenFailure(kCmd);
  ASSERT_FALSE(device->Connect());
  EXPECT_EQ(device->DeviceHealth().recovery_state, kRecoveryReady);
}

TEST_F(DeviceFixture, KeyEventsSkipKeysHeldAtConnection) {
  rx->SetKeys(0x10);
  Make();
  std::mutex mu;
  std::vector<ButtonEvent> events;
  device->OnButtonEvent([&](ButtonEvent e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  ASSERT_FALSE(device->Connect());
  // The first poll reply sets the baseline with 0x10 already down, so no press is reported. Were
  // the keys changed before it, the baseline would be empty and the release below would not be
  // reported either.
  ASSERT_TRUE(test::WaitUntil([&] { return device->LastPollReplyAt() != base::WallTime{}; }));
  rx->SetKeys(0x00);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  rx->SetKeys(0x80);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu);
    return events.size() == 2;
  }));
  Release();  // before the handlers' captures go
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<ButtonEvent>{{Button::kVoice, Action::kRelease},
                                              {Button::kAI, Action::kPress}}));
}

TEST_F(DeviceFixture, HealthTurnsUnknownAfterThirtyQuietSeconds) {
  test::TaskEnvironment env;
  Make(&env.Clock());
  ASSERT_FALSE(device->Connect());
  auto health = device->DeviceHealth();
  EXPECT_EQ(health.physical_link, kPhysicalLinkOnline);
  EXPECT_TRUE(health.audio_ready);
  EXPECT_EQ(health.details, (std::map<std::string, std::string>{{"profile", "dongle_24g_v1"}}));
  // 31 s is just past the limit of 30.
  ASSERT_TRUE(env.FastForwardBy(31s));
  EXPECT_EQ(device->DeviceHealth().physical_link, kPhysicalLinkUnknown);
  ASSERT_TRUE(test::WaitUntil([&] { return device->LastPollReplyAt() != base::WallTime{}; }));
  // The polls answered so far carried the same keys; the test uses a change of keys to bring the
  // link back online.
  rx->SetKeys(0x40);
  EXPECT_TRUE(
      test::WaitUntil([&] { return device->DeviceHealth().physical_link == kPhysicalLinkOnline; }));
  Release();  // before the clock
}

TEST_F(DeviceFixture, StaleReportsAreDropped) {
  Make();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<ConnectionState> seen;
  // Replaces the fixture's handler and, by blocking in its first call, lets later reports pile up
  // behind it. The wait gives up the mutex, so the test can look at `seen` meanwhile.
  device->OnConnectionState([&](ConnectionState s, const std::string&) {
    std::unique_lock lock(mu);
    seen.push_back(s);
    cv.notify_all();
    // The first report holds the worker.
    test::WaitFor(
        cv, lock, [&] { return release; }, "the test's release");
  });
  ASSERT_FALSE(device->Connect());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(test::WaitFor(
        cv, lock, [&] { return !seen.empty(); }, "the first report"));
  }
  device->Disconnect();             // its report is overtaken by the reconnection
  ASSERT_FALSE(device->Connect());  // its "connected" is overtaken by the disconnection
  device->Disconnect();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Of four state changes two are delivered: the first, already in the handler, and the last. The
  // two in between are out of date by the time their turn comes.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  std::this_thread::sleep_for(30ms);
  Release();  // before the handlers' captures go
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::kConnected,
                                                ConnectionState::kDisconnected}));
}

TEST_F(DeviceFixture, CaptureCommandsAndTheirErrors) {
  Make();
  EXPECT_EQ(device->StartPCMVoiceCapture().Message(), "2.4G voice capture unavailable");
  ASSERT_FALSE(device->Connect());
  EXPECT_EQ(device->StopPCMVoiceCapture().error.Message(), "2.4G voice capture not active");

  device->CancelPCMVoiceCapture();  // no capture: both commands all the same
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x31, 0x60, 0x63, 0x60}));

  ASSERT_FALSE(device->StartPCMVoiceCapture());
  // The refused second start must not disturb the running capture: it writes no further 0x62, and
  // the stop still succeeds.
  EXPECT_EQ(device->StartPCMVoiceCapture().Message(), "2.4G voice capture already active");
  auto captured = device->StopPCMVoiceCapture();
  EXPECT_FALSE(captured.error);
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x31, 0x60, 0x63, 0x60, 0x62, 0x63, 0x60}));
  EXPECT_TRUE(device->IsConnected());
}

TEST_F(DeviceFixture, FailedVoiceStopStillReturnsTheAudioAndDropsTheLink) {
  timing.command_read = 2s;  // the silent command interface must not end the link first
  // 17 blocks of 505 samples, each coded in 256 bytes: a 4-byte header holds the first sample and
  // 252 bytes hold two each, 1 + 504 = 505.
  const Bytes adpcm = test::EncodeBlocks(test::TestSignal(17 * 505));
  rx->SetVoiceStream(adpcm);
  Make();
  ASSERT_FALSE(device->Connect());
  // The connected report has to be delivered before the link drops; overtaken by the loss it would
  // be dropped as stale, and no second report would come.
  ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() == 1; }));
  ASSERT_FALSE(device->StartPCMVoiceCapture());
  ASSERT_TRUE(rx->WaitVoiceSent());
  // Three refusals use up the tries of the stop, as they do for the restore in FailedConnections.
  // They are set after the voice was sent, so there is audio to return.
  rx->FailCommand(0x63, 3);
  auto captured = device->StopPCMVoiceCapture();
  EXPECT_FALSE(captured.pcm.empty());
  EXPECT_NE(captured.error.Message().find("B5 63 voice stop"), std::string::npos)
      << captured.error.Message();
  EXPECT_FALSE(device->IsConnected());
  ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() == 2; }));
  EXPECT_EQ(reports.Get()[1],
            std::make_pair(ConnectionState::kDisconnected, std::string(kDongleLinkLostMessage)));
}

// The voice stream through the whole stack: receiver, transport, assembly, decoding.
TEST_F(DeviceFixture, StreamingCaptureDeliversTheSourceAudio) {
  Bytes adpcm = test::EncodeBlocks(test::TestSignal(17 * 505));
  // Byte 2 of an IMA block header is the step index, which runs from 0 to 88; 0x59 is 89.
  adpcm[2] = 0x59;  // the first block is implausible and is skipped
  struct Case {
    const char* name;
    platform::FakeVoiceOptions options;
    std::vector<std::size_t> lost = {};  // segments whose second half never comes
  } cases[] = {
      // At the receiver's own pace (a segment about every 4 ms).
      {"17-byte packets", {.pace = 4ms}},
      {"16-byte packets, headers twice",
       {.pace = 4ms, .strip_report_number = true, .duplicate_headers = true}},
      // A lost packet costs its own 34 bytes: the segments after it keep their places.
      {"a second half lost every 40th segment",
       {.pace = 4ms, .drop_second_half_every = 40},
       {39, 79, 119}},
  };
  timing.command_read = 2s;  // the silent command interface must not end the link first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes heard = adpcm;
    // A lost half costs its whole 34-byte segment, replaced by zeros: segment 39 covers bytes 1326
    // to 1359. The stream has 17 * 256 / 34 = 128 segments, so the 40th, 80th and 120th are hit,
    // at indices 39, 79 and 119.
    for (std::size_t k : c.lost) std::fill_n(heard.begin() + k * 34, 34, 0);
    Bytes expected;
    // Decoding starts at byte 256, past the skipped first block. The 16 blocks left give 16 * 505
    // * 2 = 16160 bytes of PCM.
    for (auto s : stt::DecodeIMAAdpcmWithBlocksToPCM(std::span(heard).subspan(256), 256, false)) {
      // Low byte first. The cast to unsigned keeps the sign out of the shift, so -2 (0xFFFE)
      // becomes FE FF.
      expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
      expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    rx = std::make_shared<FakeReceiver>();
    rx->SetVoiceStream(adpcm, c.options);
    Make();
    ASSERT_FALSE(device->Connect());
    std::mutex mu;
    Bytes streamed;
    std::vector<std::size_t> sizes;
    ASSERT_FALSE(device->StartPCMVoiceCaptureWithHandler([&](const Bytes& chunk) {
      std::lock_guard lock(mu);
      sizes.push_back(chunk.size());
      streamed.insert(streamed.end(), chunk.begin(), chunk.end());
    }));
    // Taken after the start, when one poll may still be under way; hence the allowance of one
    // below.
    const auto polls_at_start = Count(0x32);
    ASSERT_TRUE(rx->WaitVoiceSent());
    ASSERT_TRUE(test::WaitUntil([&] {
      std::lock_guard lock(mu);
      return streamed.size() == expected.size();
    }));
    EXPECT_LE(Count(0x32), polls_at_start + 1) << "no key poll while capturing";
    auto captured = device->StopPCMVoiceCapture();
    EXPECT_FALSE(captured.error);
    // Streaming does not use up the audio: the stop returns the same bytes that the handler
    // received.
    EXPECT_EQ(captured.pcm, expected);
    auto cmds = Commands();
    EXPECT_EQ(std::vector<std::uint8_t>(cmds.end() - 3, cmds.end()),
              (std::vector<std::uint8_t>{0x62, 0x63, 0x60}));
    Release();
    std::lock_guard lock(mu);
    EXPECT_EQ(streamed, expected);
    // Chunks are whole blocks: 505 samples of 2 bytes make 1010, and two blocks at once 2020.
    for (std::size_t n : sizes) EXPECT_TRUE(n == 1010 || n == 2020) << n;
  }
}

TEST_F(DeviceFixture, LinkLossesDuringACapture) {
  struct Case {
    const char* name;
    std::function<void(FakeReceiver&)> during;
  } cases[] = {
      {"a capture with nothing on the command interface", [](FakeReceiver&) {}},
      {"unplugged", [](FakeReceiver& r) { r.Unplug(); }},
  };
  // With eight silent reads ending the link, the first case takes about 8 * 200 ms = 1.6 s, where
  // the usual one-second read would take 8 s.
  timing.command_read = 200ms;  // the silence the first case waits for
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx = std::make_shared<FakeReceiver>();
    {
      std::lock_guard lock(reports.mu);
      reports.seen.clear();
    }
    Make();
    ASSERT_FALSE(device->Connect());
    // Reports are delivered on a worker: one the loss overtakes is dropped as stale.
    ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() == 1; }, "the connected report"));
    ASSERT_FALSE(device->StartPCMVoiceCapture());
    c.during(*rx);
    ASSERT_TRUE(test::WaitUntil([&] { return !device->IsConnected(); }));
    // The loss has already ended the capture, so there is nothing left to stop.
    EXPECT_EQ(device->StopPCMVoiceCapture().error.Message(), "2.4G voice capture not active");
    ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() >= 2; }))
        << "reports: " << testing::PrintToString(reports.Get());
    EXPECT_EQ(reports.Get()[1],
              std::make_pair(ConnectionState::kDisconnected, std::string(kDongleLinkLostMessage)));
    EXPECT_TRUE(test::WaitUntil([&] { return rx->OpenHandles() == 0; }));
    // Checked after the handles are closed, to catch a second report of the same loss.
    EXPECT_EQ(reports.Size(), 2u) << testing::PrintToString(reports.Get());
    const auto closes = rx->Closes();
    // The voice interface is closed before the command interface.
    EXPECT_EQ(closes, (std::vector<std::string>{FakeReceiver::kVoicePath, kCmd}));
    Release();
  }
}

TEST_F(DeviceFixture, ReconnectionLoop) {
  // No receiver is listed, so attempts fail until the entries are set again.
  rx->SetEntries({});
  Make();
  device->StartReconnect();  // the flag is off: nothing
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(reports.Get().empty());

  device->EnableAutoReconnect();
  device->StartReconnect();
  device->StartReconnect();  // one loop
  ASSERT_TRUE(test::WaitUntil([&] { return reports.Size() >= 3; }));
  for (const auto& r : reports.Get()) EXPECT_EQ(r.first, ConnectionState::kReconnecting);
  // Both interfaces appear together. Earlier attempts found none to write to, so the single
  // identity query counted below belongs to the attempt that succeeds.
  rx->SetEntries({{kCmd, 0xFFB5}, {FakeReceiver::kVoicePath, 0xFF07}});
  ASSERT_TRUE(test::WaitUntil([&] { return device->IsConnected(); }));
  ASSERT_TRUE(
      test::WaitUntil([&] { return reports.Get().back().first == ConnectionState::kConnected; }));
  EXPECT_EQ(Count(0x31), 1u) << "one attempt, one identity query";

  // The flag cleared while failing: the loop ends.
  device->Disconnect();
  rx->SetEntries({});
  device->StartReconnect();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return reports.Get().back().first == ConnectionState::kReconnecting; }));
  device->DisableAutoReconnect();
  // The loop ends at its next look at the flag, after an attempt under way.
  ASSERT_TRUE(test::WaitUntil([] { return test::ThreadsNamed("rx-reconnect").empty(); }, "the loop's end"));
  const auto n = reports.Size();
  // Five times the 20 ms pause between attempts, enough for a surviving loop to report again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports.Size(), n);
}

TEST_F(DeviceFixture, FlagClearedJustBeforeSuccessDisconnectsAgain) {
  // Leaves the test time to clear the flag and queue the reply before the identity query gives up.
  timing.info_timeout = 5s;
  rx->SetMouseAbsent(true);  // the identity reply waits for the test
  Make();
  device->EnableAutoReconnect();
  device->StartReconnect();
  // Once the query is written the attempt is under way, so clearing the flag now comes too late to
  // prevent it and its success has to be undone.
  ASSERT_TRUE(test::WaitUntil([&] { return Count(0x31) == 1; }));
  device->DisableAutoReconnect();
  rx->Queue(kCmd, {0xB5, 0x31, 0x0A, 0x1B, 0xFF, 0, 0, 0, 2});
  ASSERT_TRUE(test::WaitUntil([&] {
    auto seen = reports.Get();
    return !seen.empty() && seen.back() == std::make_pair(ConnectionState::kDisconnected,
                                                          std::string(kDongleDisconnectedMessage));
  }));
  EXPECT_FALSE(device->IsConnected());
  EXPECT_EQ(Count(0x60), 2u) << "connect restore, then the cancel's restore";
  // The link came up for a moment, but the handler must not hear of it.
  for (const auto& r : reports.Get()) EXPECT_NE(r.first, ConnectionState::kConnected);
}

}  // namespace
}  // namespace korvalune::device
