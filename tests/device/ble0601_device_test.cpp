/*
 * Checks the mouse device on top of a scripted transport: connection reports, the reconnection
 * loop, the key queue, voice capture and health. Key events pass from the transport through a
 * bounded queue to a worker thread that calls the handler, while voice blocks are decoded and
 * handed over on the thread that delivers them. Handlers here append to lists guarded by a mutex,
 * which the tests copy or wait on. Fixture tests run the reconnection pause on a fake clock, so a
 * test must wait for the timer to be armed before moving time. The race tests use a zero pause
 * instead.
 */
#include "device/ble0601_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adpcm_fixture.h"
#include "base/sync.h"
#include "fake_transport.h"
#include "sim_mouse.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace test;
using Report = std::pair<ConnectionState, std::string>;

// A device over a scripted transport, in virtual time for the reconnection pause.
class DeviceTest : public ::testing::Test {
 protected:
  // The two-second pause passes only when a test advances the fake clock. The options hold a plain
  // pointer to that clock, which belongs to env_; env_ is declared ahead of device_ and so is
  // destroyed after it.
  DeviceTest() {
    CommandBLE0601DeviceOptions options;
    options.command_timeout = 100ms;
    options.connect_timeout = 100ms;
    options.reconnect_pause = 2s;
    options.clock = &env_.Clock();
    device_ = CommandBLE0601MouseDevice::Create(transport_, options);
    device_->OnConnectionState([this](ConnectionState s, const std::string& m) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(s, m);
      report_threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    });
  }

  std::vector<Report> Reports() {
    // Returns a copy, so the comparison runs without holding up a handler that wants to add a
    // report.
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits for n reports (a failed test when they do not come).
  std::vector<Report> WaitReports(std::size_t n) {
    // Returns as soon as there are at least n reports, and hands back the whole list, so comparing
    // it with n expected entries also catches extra ones that have arrived by then.
    std::unique_lock lock(mu_);
    test::WaitFor(
        cv_, lock, [&] { return reports_.size() >= n; }, "connection reports");
    return reports_;
  }

  static Report Connected() { return {ConnectionState::kConnected, "命令蓝牙设备已连接"}; }
  static Report Reconnecting() {
    return {ConnectionState::kReconnecting, "正在重新连接命令蓝牙设备"};
  }
  // A requested disconnect and a lost link share the same state and differ only in their text, so
  // comparing whole reports tells them apart.
  static Report Disconnected() { return {ConnectionState::kDisconnected, "命令蓝牙设备已断开"}; }
  static Report LinkLost() { return {ConnectionState::kDisconnected, "命令蓝牙链路已断开"}; }

  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<CommandBLE0601MouseDevice> device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  // Runs parallel to reports_ while the fixture's own handler is installed. Tests that set another
  // handler fill only reports_.
  std::vector<std::thread::id> report_threads_;
};

TEST_F(DeviceTest, ConnectReportsOnTheCallersThreadBeforeReturning) {
  EXPECT_EQ(device_->ProfileID(), "command_ble_0601_v1");
  EXPECT_EQ(device_->ConnectionType(), ConnectionKind::kBLE);
  EXPECT_TRUE(device_->SupportsPCMVoiceCapture());
  ASSERT_FALSE(device_->Connect());
  // Read without waiting: the report has to be complete when Connect returns.
  EXPECT_EQ(Reports(), std::vector{Connected()});
  EXPECT_EQ(report_threads_, std::vector{std::this_thread::get_id()});
  EXPECT_TRUE(device_->IsConnected());
  EXPECT_EQ(device_->DeviceID(), "0A0B0C");
  EXPECT_EQ(device_->CloudDeviceID(), "0A0B0C");
}

TEST_F(DeviceTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeTransport&)> script;
    std::string error;
  };
  // The script runs before the device is created. Together the cases cover a failing transport, an
  // unacceptable model or ID, and a link that is gone again right after the transport connected.
  const Case cases[] = {
      {"transport error",
       [](FakeTransport& t) {
         t.QueueConnectResults({base::Error("zudazuv IZO 0601 service candidate not found")});
       },
       "zudazuv IZO 0601 service candidate not found"},
      {"model 3", [](FakeTransport& t) { t.model = 3; },
       "zudazuv IZO 0601 returned an invalid model or device ID"},
      {"zero id", [](FakeTransport& t) { t.id = "000000"; },
       "zudazuv IZO 0601 returned an invalid model or device ID"},
      {"lost before the check", [](FakeTransport& t) { t.up_after_connect = false; },
       "zudazuv IZO 0601 is disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>();
    c.script(*transport);
    auto device = NewCommandBLE0601MouseDeviceWithTransport(transport, 0s);
    std::atomic<int> reports{0};
    device->OnConnectionState([&](ConnectionState, const std::string&) { ++reports; });
    EXPECT_EQ(device->Connect().Message(), c.error);
    // The transport is told to disconnect after any of these failures, even when its own connect
    // returned the error.
    EXPECT_GE(transport->Disconnects(), 1);
    EXPECT_FALSE(device->IsConnected());
    // A failed Connect speaks only through its return value; no handler call goes with it.
    EXPECT_EQ(reports.load(), 0);
    EXPECT_EQ(device->DeviceID(), "");
  }
}

// A null transport is allowed: connecting returns an error, and disconnecting or cancelling a
// capture does nothing.
TEST_F(DeviceTest, DeviceWithoutTransport) {
  auto device = CommandBLE0601MouseDevice::Create(nullptr);
  EXPECT_EQ(device->Connect().Message(), "zudazuv IZO 0601 is only available on Windows and macOS");
  EXPECT_FALSE(device->IsConnected());
  device->Disconnect();
  device->CancelPCMVoiceCapture();
  EXPECT_EQ(device->ProfileID(), "command_ble_0601_v1");
}

TEST_F(DeviceTest, DisconnectReportsOnlyWhenConnected) {
  device_->Disconnect();
  EXPECT_TRUE(Reports().empty());
  ASSERT_FALSE(device_->Connect());
  // With reconnection enabled, a disconnect the caller asked for must still end in the plain
  // disconnected report and not in a reconnection.
  device_->EnableAutoReconnect();
  device_->Disconnect();
  EXPECT_EQ(Reports(), (std::vector{Connected(), Disconnected()}));
  device_->Disconnect();
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_FALSE(device_->IsConnected());
}

TEST_F(DeviceTest, ConnectWhileConnectedKeepsTheLink) {
  ASSERT_FALSE(device_->Connect());
  ASSERT_FALSE(device_->Connect());
  // The second Connect succeeds without reaching the transport, and so without a second report.
  EXPECT_EQ(transport_->Connects(), 1);
  EXPECT_EQ(transport_->Disconnects(), 0);
  EXPECT_TRUE(device_->IsConnected());
  EXPECT_EQ(Reports(), std::vector{Connected()});
}

TEST_F(DeviceTest, ReconnectLoopReportsEachAttempt) {
  // Two queued errors make the first two attempts fail and the third succeed. Each attempt reports
  // reconnecting first, which gives three such reports and one connected.
  transport_->QueueConnectResults({base::Error("a"), base::Error("b")});
  device_->EnableAutoReconnect();
  device_->StartReconnect();
  device_->StartReconnect();  // the loop already runs: nothing more
  for (int pause = 0; pause < 2; ++pause) {
    // The loop must have armed its pause before time moves, or the two seconds would pass without
    // waking it.
    clock_.WaitForTimers(1);
    ASSERT_TRUE(env_.FastForwardBy(2s));
  }
  const auto reports = WaitReports(4);
  EXPECT_EQ(reports, (std::vector{Reconnecting(), Reconnecting(), Reconnecting(), Connected()}));
  EXPECT_EQ(transport_->Connects(), 3);
  // Connected: a new request starts nothing.
  device_->StartReconnect();
  EXPECT_EQ(transport_->Connects(), 3);
}

TEST_F(DeviceTest, ReconnectNeedsTheFlag) {
  // Covers both ways the flag can be off: never set, and set and cleared again. StartReconnect
  // then makes no attempt and no report.
  device_->StartReconnect();
  device_->EnableAutoReconnect();
  device_->DisableAutoReconnect();
  device_->StartReconnect();
  EXPECT_EQ(transport_->Connects(), 0);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(DeviceTest, DisablingEndsAFailingLoop) {
  transport_->QueueConnectResults({base::Error("a"), base::Error("b"), base::Error("c")});
  device_->EnableAutoReconnect();
  device_->StartReconnect();
  clock_.WaitForTimers(1);
  // Cleared while the loop sleeps between attempts. Moving the clock then wakes it, so that it can
  // see the flag.
  device_->DisableAutoReconnect();
  ASSERT_TRUE(env_.FastForwardBy(2s));
  // The loop ends at its next check; a new one can start once it has.
  device_->EnableAutoReconnect();
  // A request made while the old loop is still running starts nothing, so it is repeated until the
  // second attempt shows up.
  test::WaitUntil(
      [&] {
        device_->StartReconnect();
        return transport_->Connects() >= 2;
      },
      "a second reconnection");
  // The second attempt fails with "b" and its loop then sleeps on the fake clock. Time stands
  // still, so the count stays at two.
  EXPECT_EQ(transport_->Connects(), 2);
  const auto reports = WaitReports(2);
  EXPECT_EQ(reports, (std::vector{Reconnecting(), Reconnecting()}));
  // Clears the flag and wakes the sleeping loop so that it can end, since nothing else would move
  // the clock.
  device_->DisableAutoReconnect();
  clock_.WaitForTimers(1);
  ASSERT_TRUE(env_.FastForwardBy(2s));
}

TEST_F(DeviceTest, SuccessAfterTheFlagWasClearedDisconnectsAgain) {
  // Clears the flag in the middle of the loop's connect. The attempt still succeeds and is
  // reported, and the loop then has to undo it.
  transport_->DuringConnect([this] { device_->DisableAutoReconnect(); });
  device_->EnableAutoReconnect();
  device_->StartReconnect();
  EXPECT_EQ(WaitReports(3), (std::vector{Reconnecting(), Connected(), Disconnected()}));
  EXPECT_FALSE(device_->IsConnected());
}

TEST_F(DeviceTest, ALinkLostAsTheLoopEndsIsReconnected) {
  // The loop's link is lost, and a reconnection asked for, before the loop has ended.
  device_->EnableAutoReconnect();
  // Replaces the fixture's handler. The size is 2 just for the first connected report, after
  // reconnecting; the second one arrives as the fifth report, so the link is dropped only once.
  device_->OnConnectionState([this](ConnectionState s, const std::string& m) {
    std::lock_guard lock(mu_);
    reports_.emplace_back(s, m);
    cv_.notify_all();
    if (s == ConnectionState::kConnected && reports_.size() == 2) {
      // The disconnect leads to another report, which locks mu_ in this same handler, so the mutex
      // is released around the device calls. It has to be locked again afterwards because the
      // lock_guard will unlock it.
      mu_.unlock();
      device_->Disconnect();
      device_->StartReconnect();
      mu_.lock();
    }
  });
  device_->StartReconnect();
  WaitReports(3);
  // The request made inside the handler is served after a pause, so its timer must be armed before
  // the clock moves.
  clock_.WaitForTimers(1);
  ASSERT_TRUE(env_.FastForwardBy(2s));
  EXPECT_EQ(WaitReports(5), (std::vector{Reconnecting(), Connected(), Disconnected(),
                                         Reconnecting(), Connected()}));
  EXPECT_TRUE(device_->IsConnected());
}

TEST_F(DeviceTest, RacingConnectDoesNotTearDownTheLoopsLink) {
  // The runtime's own Connect succeeds while the loop's attempt is about to start.
  device_->EnableAutoReconnect();
  base::OneShotEvent reconnecting;
  // Called from inside the loop's own report. The join makes the other thread's Connect finish
  // before the loop goes on to its attempt, which fixes the order the test is about. It also means
  // that Connect must not wait for the running report to end, or neither thread could continue.
  device_->OnConnectionState([&](ConnectionState s, const std::string& m) {
    {
      // Held only for the append. The handler then waits for another thread whose report needs the
      // same mutex.
      std::lock_guard lock(mu_);
      reports_.emplace_back(s, m);
    }
    if (s == ConnectionState::kReconnecting && !reconnecting.IsSet()) {
      // Inside the loop's report, before its Connect: the runtime connects first.
      std::thread([this] { device_->Connect().IgnoreError(); }).join();
      reconnecting.Set();
    }
  });
  device_->StartReconnect();
  ASSERT_TRUE(test::WaitFor(reconnecting, "reconnecting"));
  // Let the device go; it is gone once the loop has finished its attempt.
  std::weak_ptr<CommandBLE0601MouseDevice> weak = device_;
  device_.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return weak.expired(); }, "the device to be gone"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(reports_, (std::vector{Reconnecting(), Connected()}));
  // The loop found the link already up and left it alone: no disconnect and no second connected
  // report.
  EXPECT_EQ(transport_->Disconnects(), 0);
  EXPECT_TRUE(transport_->IsConnected());
}

// Starts a and b at the same moment on two threads; b is repeated until a has returned.
void Race(const std::function<void()>& a, const std::function<void()>& b) {
  std::atomic<int> ready{0};
  std::atomic<bool> a_done{false};
  auto start = [&] {
    ++ready;
    // Spins instead of sleeping so that both threads leave the gate as close together as possible.
    while (ready.load() < 2) {
    }
  };
  std::thread ta([&] {
    start();
    a();
    a_done = true;
  });
  std::thread tb([&] {
    start();
    // Runs b at least once, even when a has already returned, and keeps it overlapping with a for
    // as long as a runs.
    do {
      b();
    } while (!a_done.load());
  });
  ta.join();
  tb.join();
}

// Reports of a device that arrive in the order of the changes they tell about: connected and
// disconnected alternate, starting with connected, and the last one tells the state the device
// ended in.
TEST(DeviceReportOrderTest, ReportsFollowTheStateThroughRaces) {
  struct Case {
    const char* name;
    std::function<void(CommandBLE0601MouseDevice&)> a, b;
  };
  const Case cases[] = {
      {"Disconnect just after Connect", [](auto& d) { d.Connect().IgnoreError(); },
       [](auto& d) { d.Disconnect(); }},
      {"Connect while the reconnection loop starts",
       [](auto& d) {
         d.EnableAutoReconnect();
         d.StartReconnect();
       },
       [](auto& d) { d.Connect().IgnoreError(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether the calls collide depends on timing, so each case is repeated many times with a new
    // device and transport.
    for (int trial = 0; trial < 1000; ++trial) {
      auto transport = std::make_shared<FakeTransport>();
      auto device = NewCommandBLE0601MouseDeviceWithTransport(transport, 0s);
      std::mutex mu;
      std::vector<ConnectionState> reports;
      // Locked because reports can come from either racing thread or from the reconnection loop.
      device->OnConnectionState([&](ConnectionState s, const std::string&) {
        std::lock_guard lock(mu);
        reports.push_back(s);
      });
      Race([&] { c.a(*device); }, [&] { c.b(*device); });
      // Read before the device is released, and compared further down with the last report.
      const bool connected = device->IsConnected();
      // Gone once the reconnection loop has made its last report.
      std::weak_ptr<CommandBLE0601MouseDevice> weak = device;
      device.reset();
      ASSERT_TRUE(test::WaitUntil([&] { return weak.expired(); }, "the device to be gone"));
      std::lock_guard lock(mu);
      std::vector<ConnectionState> changes;
      for (ConnectionState s : reports) {
        // A reconnecting report announces an attempt and does not change whether there is a link,
        // so it is left out of the alternation check.
        if (s != ConnectionState::kReconnecting) changes.push_back(s);
      }
      bool ordered = true;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        // Even positions must be connected and odd ones disconnected: connected, disconnected,
        // connected passes, while two connected in a row does not.
        ordered = ordered && changes[i] == (i % 2 ? ConnectionState::kDisconnected
                                                  : ConnectionState::kConnected);
      }
      // Uses the full list, so a trailing reconnecting report also fails the check. A trial with
      // no reports passes.
      const bool last_tells_state =
          reports.empty() || reports.back() == (connected ? ConnectionState::kConnected
                                                          : ConnectionState::kDisconnected);
      if (!ordered || !last_tells_state) {
        std::string seen;
        // Writes the states as a row of digits to show the order that failed. One bad trial is
        // enough, so the case stops there.
        for (ConnectionState s : reports) seen += std::to_string(static_cast<int>(s));
        ADD_FAILURE() << "trial " << trial << ": reports " << seen << ", ended "
                      << (connected ? "connected" : "disconnected");
        break;
      }
    }
  }
}

TEST_F(DeviceTest, HandlerThatDisconnectsGetsItsReportNext) {
  device_->OnConnectionState([this](ConnectionState s, const std::string& m) {
    {
      // The lock ends before Disconnect is called, because the report that follows comes back to
      // this handler and std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu_);
      reports_.emplace_back(s, m);
    }
    if (s == ConnectionState::kConnected) device_->Disconnect();
  });
  ASSERT_FALSE(device_->Connect());
  // Both reports are in before Connect returns, and in the order the changes happened.
  EXPECT_EQ(Reports(), (std::vector{Connected(), Disconnected()}));
  EXPECT_FALSE(device_->IsConnected());
}

TEST_F(DeviceTest, KeyQueueHoldsSixteenWhileTheHandlerIsBusy) {
  test::LogCapture log;
  ASSERT_FALSE(device_->Connect());
  base::OneShotEvent entered, release;
  std::mutex got_mu;
  std::vector<ButtonEvent> got;
  std::atomic<bool> on_worker{true};
  const auto test_thread = std::this_thread::get_id();
  // The handler blocks on its first event until the test releases it, which keeps the worker busy
  // while the queue fills.
  device_->OnButtonEvent([&](ButtonEvent e) {
    if (std::this_thread::get_id() == test_thread) on_worker = false;
    entered.Set();
    test::WaitFor(release, "the test to release the handler");
    std::lock_guard lock(got_mu);
    got.push_back(e);
  });
  std::vector<ButtonEvent> sent;
  // The first event is taken by the worker, the next sixteen fill the queue, and the eighteenth
  // finds no room: 1 + 16 = 17 are delivered.
  for (int i = 0; i < 18; ++i) {
    // Buttons alternate and the action changes every two events. The last one, i = 17, is odd and
    // 17 / 2 = 8 is even, so it is a press of kM, the event the log line below reports as dropped.
    const ButtonEvent e{i % 2 ? Button::kM : Button::kVoice,
                        (i / 2) % 2 ? Action::kRelease : Action::kPress};
    sent.push_back(e);
    transport_->Button(e);
    if (i == 0) {
      // Waits until the first event has left the queue. Otherwise it might still hold a place
      // there, and an earlier event would be dropped.
      ASSERT_TRUE(test::WaitFor(entered, "entered"));
    }
  }
  release.Set();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard lock(got_mu);
        return got.size() >= 17;
      },
      "the queued events"));
  std::lock_guard lock(got_mu);
  sent.pop_back();  // the 18th found the queue full
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(on_worker.load());
  EXPECT_TRUE(log.Contains("命令蓝牙 0601 按钮事件队列已满，丢弃事件: button=5 action=0"));
  EXPECT_EQ(device_->DeviceHealth().last_button_event_at, clock_.WallNow());
}

TEST_F(DeviceTest, KeysWhileDisconnectedAreDropped) {
  std::atomic<int> got{0};
  device_->OnButtonEvent([&](ButtonEvent) { ++got; });
  // One press comes before any connection and another after the link is lost; neither may reach
  // the handler.
  transport_->Button({Button::kAI, Action::kPress});
  ASSERT_FALSE(device_->Connect());
  transport_->LoseLink();
  transport_->Button({Button::kAI, Action::kPress});
  device_.reset();  // drains the worker
  EXPECT_EQ(got.load(), 0);
}

// Frames of 70 bytes carrying `total` bytes of a stream made of whole blocks.
std::vector<Bytes> FramesOf(const Bytes& adpcm, std::size_t total) {
  // The total may end inside a block but must not exceed the size of the encoded data, since it is
  // used as an iterator offset.
  return VoiceFrames(Bytes(adpcm.begin(), adpcm.begin() + total), 70);
}

TEST_F(DeviceTest, CaptureHandsEachBlockOverAndReturnsTheWhole) {
  const Bytes adpcm = EncodeBlocks(TestSignal(505 * 3));
  ASSERT_FALSE(device_->Connect());
  std::vector<Bytes> chunks;
  const auto test_thread = std::this_thread::get_id();
  bool on_delivery_thread = true;
  ASSERT_FALSE(device_->StartPCMVoiceCaptureWithHandler([&](const Bytes& pcm) {
    chunks.push_back(pcm);
    on_delivery_thread = on_delivery_thread && std::this_thread::get_id() == test_thread;
  }));
  EXPECT_EQ(device_->StartPCMVoiceCapture().Message(),
            "zudazuv IZO 0601 PCM capture is already active");
  // 700 bytes are two blocks of 256 and 188 bytes of a third, which never becomes complete and so
  // is never decoded.
  for (const Bytes& f : FramesOf(adpcm, 700)) transport_->Voice(f);
  const Bytes expected = ExpectedPCM(Bytes(adpcm.begin(), adpcm.begin() + 512));
  ASSERT_EQ(chunks.size(), 2u);
  // A block decodes to 505 samples of two bytes, 1010 bytes, so the first chunk ends at that
  // offset and the second takes the rest.
  EXPECT_EQ(chunks[0], Bytes(expected.begin(), expected.begin() + 1010));
  EXPECT_EQ(chunks[1], Bytes(expected.begin() + 1010, expected.end()));
  EXPECT_TRUE(on_delivery_thread);
  auto stopped = device_->StopPCMVoiceCapture();
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(stopped.pcm, expected);  // the 188 bytes of the third block are dropped
  // One start and one stop reached the mouse; the start refused as already active sent nothing.
  EXPECT_EQ(transport_->Recordings(), (std::vector<bool>{true, false}));
  EXPECT_EQ(device_->DeviceHealth().last_audio_at, clock_.WallNow());
  EXPECT_EQ(device_->StopPCMVoiceCapture().error.Message(),
            "zudazuv IZO 0601 PCM capture is not active");
}

TEST_F(DeviceTest, CaptureErrors) {
  EXPECT_EQ(device_->StartPCMVoiceCapture().Message(), "zudazuv IZO 0601 is disconnected");
  ASSERT_FALSE(device_->Connect());
  // A failed start leaves no capture behind.
  transport_->RecordingResult(true, base::ErrDeadlineExceeded());
  // The transport's own error is passed on, and the stop that follows proves that the capture was
  // taken back.
  EXPECT_TRUE(device_->StartPCMVoiceCapture().SameAs(base::ErrDeadlineExceeded()));
  EXPECT_EQ(device_->StopPCMVoiceCapture().error.Message(),
            "zudazuv IZO 0601 PCM capture is not active");
  // A failed stop still returns what was captured.
  transport_->RecordingResult(true, {});
  transport_->RecordingResult(false, base::ErrDeadlineExceeded());
  const Bytes adpcm = EncodeBlocks(TestSignal(505));
  ASSERT_FALSE(device_->StartPCMVoiceCapture());
  for (const Bytes& f : FramesOf(adpcm, 256)) transport_->Voice(f);
  auto stopped = device_->StopPCMVoiceCapture();
  // Error and audio come back together, so a caller must not discard the audio just because the
  // error is set.
  EXPECT_TRUE(stopped.error.SameAs(base::ErrDeadlineExceeded()));
  EXPECT_EQ(stopped.pcm, ExpectedPCM(adpcm));
  // Cancel discards and tells the mouse to stop.
  ASSERT_FALSE(device_->StartPCMVoiceCapture());
  for (const Bytes& f : FramesOf(adpcm, 256)) transport_->Voice(f);
  device_->CancelPCMVoiceCapture();
  // Checks only the latest command, since earlier captures in this test have left theirs in the
  // list.
  EXPECT_EQ(transport_->Recordings().back(), false);
  EXPECT_EQ(device_->StopPCMVoiceCapture().error.Message(),
            "zudazuv IZO 0601 PCM capture is not active");
  // Voice outside a capture is ignored.
  transport_->Voice(VoiceFrames(adpcm, 256)[0]);
}

TEST_F(DeviceTest, LinkLossEndsTheCapture) {
  ASSERT_FALSE(device_->Connect());
  ASSERT_FALSE(device_->StartPCMVoiceCapture());
  const Bytes adpcm = EncodeBlocks(TestSignal(505));
  for (const Bytes& f : FramesOf(adpcm, 256)) transport_->Voice(f);
  // The loss comes from a thread of its own, to show that the report is made on whichever thread
  // delivers it.
  std::thread loss([&] { transport_->LoseLink(); });
  // Read before the join, because a joined std::thread no longer has the id of the thread it ran.
  const auto loss_thread = loss.get_id();
  loss.join();
  EXPECT_EQ(Reports(), (std::vector{Connected(), LinkLost()}));
  EXPECT_EQ(report_threads_.back(), loss_thread);
  // The audio received before the loss is not kept for a later stop.
  EXPECT_EQ(device_->StopPCMVoiceCapture().error.Message(),
            "zudazuv IZO 0601 PCM capture is not active");
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_EQ(device_->DeviceHealth().physical_link, "offline");
  // The loss has already been reported, so an explicit disconnect afterwards adds nothing.
  device_->Disconnect();
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(DeviceTest, Health) {
  // Without a connection the connection type is already known, but the details stay empty.
  auto h = device_->DeviceHealth();
  EXPECT_EQ(h.connection_type, ConnectionKind::kBLE);
  EXPECT_EQ(h.physical_link, "offline");
  EXPECT_EQ(h.recovery_state, "disconnected");
  EXPECT_TRUE(h.details.empty());
  ASSERT_FALSE(device_->Connect());
  h = device_->DeviceHealth();
  EXPECT_EQ(h.connection_type, ConnectionKind::kBLE);
  EXPECT_EQ(h.device_id, "0A0B0C");
  EXPECT_EQ(h.cloud_device_id, h.device_id);
  EXPECT_TRUE(h.transport_ready && h.button_ready && h.audio_ready);
  // Connected does not mean every field is filled: there is no receiver to be ready, and the
  // battery level is absent instead of zero.
  EXPECT_FALSE(h.receiver_ready);
  EXPECT_FALSE(h.battery_level.has_value());
  EXPECT_EQ(h.physical_link, "online");
  EXPECT_EQ(h.recovery_state, "ready");
  // A default WallTime stands for an event that has not happened yet.
  EXPECT_EQ(h.last_button_event_at, base::WallTime{});
  EXPECT_EQ(h.last_callback_refresh_at, base::WallTime{});
  EXPECT_EQ(h.details, (std::map<std::string, std::string>{
                           {"profile", "command_ble_0601_v1"},
                           {"audio", "ima-adpcm-16khz-mono-block256-low-nibble-first"}}));
}

TEST_F(DeviceTest, RetiredDeviceOutlivesItsCallbacks) {
  ASSERT_FALSE(device_->Connect());
  // The key handler drops the last owner of the device from the key-event worker.
  base::OneShotEvent done;
  // A shared pointer to a shared pointer: the handler owns the outer one and can empty the inner
  // one while it is still running.
  auto holder = std::make_shared<std::shared_ptr<CommandBLE0601MouseDevice>>(device_);
  device_->OnButtonEvent([holder, &done](ButtonEvent) {
    holder->reset();
    done.Set();
  });
  // Removes the fixture's handler, so the loss at the end has no report to make there.
  device_->OnConnectionState(nullptr);
  // Leaves the holder as the test's remaining owner. The key event then destroys the device from
  // its own worker, so the destructor must not wait for that thread to finish.
  device_.reset();
  transport_->Button({Button::kAI, Action::kPress});
  ASSERT_TRUE(test::WaitFor(done, "done"));
  // The transport outlives the device: its deliveries now reach nothing.
  transport_->Button({Button::kAI, Action::kRelease});
  transport_->Voice({0, 1, 2});
  transport_->LoseLink();
}

}  // namespace
}  // namespace korvalune::device
