#include "device/dongle24g_transport.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/hid/testing/fake_receiver.h"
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
constexpr const char* kVoice = FakeReceiver::kVoicePath;

// This process's thread of that name, when there is exactly one.
std::optional<pid_t> ThreadNamed(std::string_view name) {
  const std::vector<pid_t> found = test::ThreadsNamed(name);
  if (found.size() != 1) return std::nullopt;
  return found[0];
}

// The times the thread gave up its CPU to wait for something.
std::uint64_t VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  constexpr std::string_view kKey = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(kKey)) return std::stoull(line.substr(kKey.size()));
  }
  ADD_FAILURE() << "no switch count for thread " << tid;
  return 0;
}

Dongle24GTiming FastTiming() {
  Dongle24GTiming t;
  t.poll = 10ms;
  // Eight silent reads in a row end the link: long enough that a loaded machine's late poll or
  // a test that lets the polls rest for a while does not lose it.
  t.command_read = 1s;
  t.voice_read = 40ms;
  t.info_timeout = 300ms;
  t.connect_wait = 2s;
  return t;
}

std::size_t CountCommand(const FakeHidBackend& b, std::uint8_t code) {
  std::size_t n = 0;
  for (const Bytes& w : b.WritesTo(kCmd)) n += w.size() >= 2 && w[1] == code;
  return n;
}

struct TransportFixture : ::testing::Test {
  std::shared_ptr<FakeReceiver> rx = std::make_shared<FakeReceiver>();
  std::shared_ptr<Dongle24GHidapiTransport> transport;
  Dongle24GTiming timing = FastTiming();
  void Make(base::Clock* clock = &base::RealClock()) {
    Dongle24GTransportOptions o;
    o.backend = rx.get();
    o.timing = timing;
    o.clock = clock;
    transport = Dongle24GHidapiTransport::Create(o);
  }
  // Lets the transport go and waits until its workers have let go of it too.
  void Release() {
    if (!transport) return;
    transport->Disconnect();
    std::weak_ptr<Dongle24GHidapiTransport> weak = transport;
    transport.reset();
    ASSERT_TRUE(test::WaitUntil([&] { return weak.expired(); }));
  }
  void TearDown() override {
    Release();
    EXPECT_FALSE(rx->Overlapped()) << "two library calls ran on one handle at once";
  }
};

TEST(Dongle24GPairing, FindsBothInterfacesOfOneReceiver) {
  using platform::HidDeviceInfo;
  struct Case {
    const char* name;
    std::vector<HidDeviceInfo> entries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ancestors;
    Dongle24GPaths paths;
    std::string error;
  } cases[] = {
      {"one receiver",
       {{"DevSrvsID:101", 0xFFB5}, {"DevSrvsID:102", 0xFF07}},
       {{101, 100}, {102, 100}},
       {"DevSrvsID:101", "DevSrvsID:102"},
       ""},
      {"the other receiver's voice interface is skipped",
       {{"DevSrvsID:101", 0xFFB5}, {"DevSrvsID:202", 0xFF07}, {"DevSrvsID:102", 0xFF07}},
       {{101, 100}, {102, 100}, {202, 200}},
       {"DevSrvsID:101", "DevSrvsID:102"},
       ""},
      {"without its own voice interface",
       {{"DevSrvsID:101", 0xFFB5}, {"DevSrvsID:202", 0xFF07}},
       {{101, 100}, {202, 200}},
       {"DevSrvsID:101", ""},
       ""},
      {"an unresolvable voice interface ends the search",
       {{"DevSrvsID:101", 0xFFB5}, {"DevSrvsID:x", 0xFF07}, {"DevSrvsID:102", 0xFF07}},
       {{101, 100}, {102, 100}},
       {},
       "resolve voice receiver: invalid macOS HID registry ID"},
      {"a device path",
       {{"/dev/hidraw0", 0xFFB5}},
       {},
       {},
       "resolve command receiver: unsupported macOS HID registry path"},
      {"a bare prefix",
       {{"DevSrvsID:", 0xFFB5}},
       {},
       {},
       "resolve command receiver: invalid macOS HID registry ID"},
      {"a number beyond 64 bits",
       {{"DevSrvsID:18446744073709551616", 0xFFB5}},
       {},
       {},
       "resolve command receiver: invalid macOS HID registry ID"},
      {"no USB ancestor",
       {{"DevSrvsID:101", 0xFFB5}},
       {},
       {},
       "resolve command receiver: 2.4G HID interface has no live physical USB ancestor"},
      {"no command interface", {{"DevSrvsID:102", 0xFF07}}, {{102, 100}}, {"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHidBackend backend;
    backend.SetEntries(c.entries);
    for (auto [entry, usb] : c.ancestors) backend.SetAncestor(entry, usb);
    auto paths = Dongle24GFindHidapiPaths(backend);
    if (c.error.empty()) {
      ASSERT_TRUE(paths.has_value()) << paths.error().Message();
      EXPECT_EQ(*paths, c.paths);
    } else {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(paths.error().Message(), c.error);
    }
  }
}

TEST_F(TransportFixture, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeReceiver&)> script;
    std::string error;
    bool permission = false;
  } cases[] = {
      {"no receiver", [](FakeReceiver& r) { r.SetEntries({}); }, "2.4G USB dongle not found"},
      {"library start fails", [](FakeReceiver& r) { r.FailInit("no udev"); },
       "hidapi init: no udev"},
      {"refused as on macOS",
       [](FakeReceiver& r) {
         r.FailOpen(kCmd, FakeHidBackend::OpenFailure::kError, "(iokit/common) not permitted");
       },
       "2.4G dongle open denied by system permission: (iokit/common) not permitted", true},
      {"refused as on Linux",
       [](FakeReceiver& r) {
         r.FailOpen(kCmd, FakeHidBackend::OpenFailure::kPermission, "Permission denied");
       },
       "2.4G dongle open denied by system permission: Permission denied", true},
      {"busy",
       [](FakeReceiver& r) { r.FailOpen(kCmd, FakeHidBackend::OpenFailure::kError, "busy"); },
       "open 2.4G command channel: busy"},
      {"the library throws",
       [](FakeReceiver& r) { r.FailOpen(kCmd, FakeHidBackend::OpenFailure::kThrow, "boom"); },
       "open 2.4G command channel: open command channel: hidapi panic: boom"},
      {"query not written", [](FakeReceiver& r) { r.FailWrites(1); },
       "send device info query: write refused"},
      {"no mouse answers", [](FakeReceiver& r) { r.SetMouseAbsent(true); },
       "read device info: timeout"},
      {"model 3",
       [](FakeReceiver& r) {
         r.SetIdentity(3, {1, 2, 3});
       },
       "read device info: timeout"},
      {"id 000000",
       [](FakeReceiver& r) {
         r.SetIdentity(2, {0, 0, 0});
       },
       "read device info: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx = std::make_shared<FakeReceiver>();
    c.script(*rx);
    Make();
    auto info = transport->Connect(base::Context::Background());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Message(), c.error);
    EXPECT_EQ(base::Is(info.error(), ErrDongle24GPermissionDenied()), c.permission);
    EXPECT_EQ(rx->OpenHandles(), 0) << "a failed connect leaves nothing open";
    EXPECT_FALSE(transport->IsConnected());
    Release();
  }
}

TEST_F(TransportFixture, ConnectsWithoutVoiceWhenItsInterfaceFailsToOpen) {
  test::LogCapture logs;
  rx->FailOpen(kVoice, FakeHidBackend::OpenFailure::kError, "busy");
  Make();
  auto info = transport->Connect(base::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(*info, (Dongle24GDeviceInfo{2, "0A1BFF"}));
  EXPECT_FALSE(transport->HasVoice());
  EXPECT_TRUE(logs.Contains("2.4G voice interface unavailable: busy"));
  EXPECT_EQ(transport->Connect(base::Context::Background()).error().Message(),
            "2.4G transport connection already active");
}

// The poll sender sleeps on the test's clock: each advance by the poll interval is one turn of
// its loop, and its next sleep shows that the turn is over.
TEST_F(TransportFixture, PollsUnlessSuspended) {
  timing.command_read = 5s;  // a suspended poll leaves the command interface silent
  test::TaskEnvironment env;
  test::FakeClock& clock = env.Clock();
  Make(&clock);
  std::atomic<int> replies{0};
  transport->OnButtonState([&](const Bytes& b) {
    if (b.size() >= 3 && b[1] == 0x32) ++replies;
  });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  auto turn = [&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    ASSERT_TRUE(env.FastForwardBy(timing.poll));
    ASSERT_TRUE(clock.WaitForTimers(1));  // the turn is over: the sender sleeps again
  };
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(CountCommand(*rx, 0x32), 3u);
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() == 3; }));

  transport->SetButtonPollSuspended(true);
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(CountCommand(*rx, 0x32), 3u) << "no key poll while suspended";

  transport->SetButtonPollSuspended(false);
  turn();
  EXPECT_EQ(CountCommand(*rx, 0x32), 4u);
  Release();  // before the clock it sleeps on and the handlers' captures go
}

TEST_F(TransportFixture, CommandWritesArePaddedOrCut) {
  Make();
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  transport->SetButtonPollSuspended(true);
  ASSERT_FALSE(transport->SendCommand(Bytes{0xB5, 0x60}));
  ASSERT_FALSE(transport->SendCommand(Bytes{0xB5, 0x62, 1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<Bytes> sent;
  for (const Bytes& w : rx->WritesTo(kCmd)) {
    if (w[1] != 0x32) sent.push_back(w);
  }
  EXPECT_EQ(sent, (std::vector<Bytes>{{0xB5, 0x31, 0, 0, 0, 0, 0, 0},
                                      {0xB5, 0x60, 0, 0, 0, 0, 0, 0},
                                      {0xB5, 0x62, 1, 2, 3, 4, 5, 6}}));
  rx->FailWrites(1);
  EXPECT_EQ(transport->SendCommand(Bytes{0xB5, 0x60}).Message(),
            "HID output report failed: write refused");
  transport->Disconnect();
  EXPECT_EQ(transport->SendCommand(Bytes{0xB5, 0x60}).Message(), "2.4G transport disconnected");
}

TEST_F(TransportFixture, EightFailedReadsInARowLoseTheLink) {
  // Long reads: while the key poll runs, only the failures scripted here can fail a read.
  timing.command_read = 5s;
  Make();
  std::atomic<int> lost{0};
  std::vector<std::string> closes_at_loss;
  std::mutex mu;
  transport->OnDisconnected([&] {
    std::lock_guard lock(mu);
    closes_at_loss = rx->Closes();
    ++lost;
  });
  std::atomic<int> replies{0};
  transport->OnButtonState([&](const Bytes&) { ++replies; });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());

  rx->FailReads(kCmd, 7);
  const int seen = replies.load();
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() > seen + 2; }));
  EXPECT_TRUE(transport->IsConnected()) << "seven failures and a good read keep the link";
  EXPECT_EQ(lost.load(), 0);

  rx->FailReads(kCmd, 8);
  ASSERT_TRUE(test::WaitUntil([&] { return lost.load() == 1; }));
  EXPECT_FALSE(transport->IsConnected());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(closes_at_loss, (std::vector<std::string>{kVoice, kCmd}));
  }
  transport->Disconnect();  // nothing more to do
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(rx->OpenHandles(), 0);
  Release();  // before the handlers' captures go
}

TEST_F(TransportFixture, SilentCommandInterfaceLosesTheLinkAlsoWhileSuspended) {
  timing.command_read = 20ms;  // the silence this test waits for is short
  Make();
  std::atomic<int> lost{0};
  transport->OnDisconnected([&] { ++lost; });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  transport->SetButtonPollSuspended(true);
  ASSERT_TRUE(test::WaitUntil([&] { return lost.load() == 1; }));
  Release();  // before the handlers' captures go
}

TEST_F(TransportFixture, DisconnectClosesVoiceThenCommandWithoutCallback) {
  Make();
  std::atomic<int> lost{0};
  transport->OnDisconnected([&] { ++lost; });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  transport->Disconnect();
  EXPECT_FALSE(transport->IsConnected());
  ASSERT_TRUE(test::WaitUntil([&] { return rx->OpenHandles() == 0; }));
  EXPECT_EQ(rx->Closes(), (std::vector<std::string>{kVoice, kCmd}));
  // A reconnect after the clean-up works; and a lost link of the old connection is ignored.
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  EXPECT_EQ(lost.load(), 0);
  Release();  // before the handlers' captures go
}

TEST_F(TransportFixture, ConnectWaitsForTheCleanUp) {
  Make();
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  rx->SetCloseDelay(100ms);
  transport->Disconnect();
  auto [expired, cancel] = base::WithTimeout(base::Context::Background(), 0ms);
  auto r = transport->Connect(expired);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  r = transport->Connect(base::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(rx->Closes().size(), 2u) << "the clean-up finished before the new connection";
}

TEST_F(TransportFixture, VoicePacketsGetTheirReportNumberBack) {
  Make();
  std::mutex mu;
  std::vector<Bytes> packets;
  transport->OnVoicePkt([&](const Bytes& p) {
    std::lock_guard lock(mu);
    packets.push_back(p);
  });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  Bytes stripped(16, 0x55);
  stripped[0] = 0x21;
  Bytes zero_first(16, 0x55);
  zero_first[0] = 0x00;
  rx->Queue(kVoice, stripped);
  rx->Queue(kVoice, zero_first);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu);
    return packets.size() == 2;
  }));
  Release();  // before the handlers' captures go
  std::lock_guard lock(mu);
  EXPECT_EQ(packets[0].size(), 17u);
  EXPECT_EQ(packets[0][0], 0x00);
  EXPECT_EQ(packets[0][1], 0x21);
  EXPECT_EQ(packets[1], zero_first);
}

TEST_F(TransportFixture, ForeignReportsAndKeyReplyChangesAreLoggedSparingly) {
  test::TaskEnvironment env;
  test::LogCapture logs;
  rx->SetPollSilent(true);
  Make(&env.Clock());
  std::atomic<int> replies{0};
  transport->OnButtonState([&](const Bytes&) { ++replies; });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  for (int i = 0; i < 10; ++i) rx->Foreign({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  rx->Queue(kCmd, {0xB5, 0x32, 0x10});
  rx->Queue(kCmd, {0xB5, 0x32, 0x10});
  rx->Queue(kCmd, {0xB5, 0x32, 0x00});
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() == 3; }));
  EXPECT_EQ(count("2.4G FFB5 非 B5 报文"), 1);
  EXPECT_TRUE(logs.Contains("2.4G FFB5 非 B5 报文: 01 02 03 04 05 06 07 08 (累计 1 条)"));
  EXPECT_EQ(count("2.4G B5 32 应答内容变化"), 2);
  EXPECT_TRUE(logs.Contains("2.4G B5 32 应答内容变化: B5 32 10 00 00 00 00 00"));

  ASSERT_TRUE(env.FastForwardBy(5s));
  rx->Foreign({0xAA});
  rx->Queue(kCmd, {0xB5, 0x32, 0x00});
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() == 4; }));
  EXPECT_TRUE(logs.Contains("2.4G FFB5 非 B5 报文: AA (累计 11 条)"));
  Release();  // before the clock it sleeps on
}

// An idle link costs a wake-up per report: the readers sleep in the interface's wait for their
// whole read time instead of asking the library again and again. Reads that never end let the
// library's read count show it; the stop wakes them.
TEST_F(TransportFixture, IdleReadersSleepUntilAReportComes) {
  timing.poll = 50ms;
  timing.command_read = 1h;
  timing.voice_read = 1h;
  Make();
  std::atomic<int> replies{0};
  transport->OnButtonState([&](const Bytes&) { ++replies; });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() >= 20; }));
  const int cmd_reads = rx->ReadCalls(kCmd);
  const int voice_reads = rx->ReadCalls(kVoice);
  const int seen = replies.load();
  // The identity reply and each key-poll reply: one read that finds it, one that finds nothing
  // more before the reader sleeps again.
  EXPECT_LE(cmd_reads, 2 * (seen + 2)) << "the command reader polls the library";
  EXPECT_LE(voice_reads, 1) << "a silent voice interface is read once, then waited on";
  EXPECT_TRUE(transport->IsConnected());

  transport->Disconnect();
  EXPECT_TRUE(test::WaitUntil([&] { return rx->OpenHandles() == 0; }))
      << "the stop wakes readers that sleep for an hour";
  Release();  // before the handlers' captures go
}

// A reader sleeps only in the interface's wait: each of its wake-ups is the end of a wait (a
// report came, or the read time ran out), never a lock hand-off or a sleep of its own between
// waits. Counted as the system counts them: the voluntary context switches of its thread.
TEST_F(TransportFixture, ReadersWakeOnlyWhenTheirWaitEnds) {
  Make();
  std::atomic<int> replies{0};
  transport->OnButtonState([&](const Bytes&) { ++replies; });
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() >= 5; }));
  struct Reader {
    const char* thread;
    const char* path;
    std::optional<pid_t> tid = std::nullopt;
    std::uint64_t switches = 0;
    int waits = 0;
  } readers[] = {{.thread = "rx-command", .path = kCmd}, {.thread = "rx-voice", .path = kVoice}};
  for (Reader& r : readers) {
    r.tid = ThreadNamed(r.thread);
    ASSERT_TRUE(r.tid) << "no thread named " << r.thread;
    r.switches = VoluntarySwitches(*r.tid);
    r.waits = rx->WaitCalls(r.path);
  }
  // About a second of key polls every 10 ms, and 25 voice read times of 40 ms.
  const int seen = replies.load();
  ASSERT_TRUE(test::WaitUntil([&] { return replies.load() >= seen + 100; }));
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.thread);
    const auto switches = VoluntarySwitches(*r.tid) - r.switches;
    const int waits = rx->WaitCalls(r.path) - r.waits;
    EXPECT_GT(waits, 10);
    // A little room for a lock that happened to be taken.
    EXPECT_LE(switches, static_cast<std::uint64_t>(waits + waits / 4 + 3))
        << waits << " waits ended";
  }
  Release();  // before the handler's capture goes
}

// The voice reader counts its failed reads (time-outs are not failures): eight in a row close
// the voice interface alone, fewer are forgotten by the next good read.
TEST_F(TransportFixture, AVoiceInterfaceThatKeepsFailingIsClosedAlone) {
  struct Case {
    const char* name;
    int failures;
    bool voice_kept;
  } cases[] = {{"seven failures, then a packet", 7, true}, {"eight failures", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rx = std::make_shared<FakeReceiver>();
    timing.voice_read = 5ms;  // many time-outs beside the failures
    test::LogCapture logs;
    Make();
    std::atomic<int> packets{0};
    std::atomic<int> replies{0};
    std::atomic<int> lost{0};
    transport->OnVoicePkt([&](const Bytes&) { ++packets; });
    transport->OnButtonState([&](const Bytes&) { ++replies; });
    transport->OnDisconnected([&] { ++lost; });
    ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
    ASSERT_TRUE(test::WaitUntil([&] { return rx->ReadCalls(kVoice) > 20; }));
    EXPECT_TRUE(transport->HasVoice()) << "time-outs are not failures";

    rx->FailReads(kVoice, c.failures);
    if (c.voice_kept) {
      ASSERT_TRUE(test::WaitUntil([&] { return rx->ReadCalls(kVoice) > 20 + c.failures + 2; }));
      rx->Queue(kVoice, Bytes(17, 0x11));
      ASSERT_TRUE(test::WaitUntil([&] { return packets.load() == 1; }));
      EXPECT_TRUE(transport->HasVoice());
      EXPECT_FALSE(logs.Contains("2.4G voice interface unavailable"));
    } else {
      ASSERT_TRUE(test::WaitUntil([&] { return !transport->HasVoice(); }));
      EXPECT_TRUE(logs.Contains("2.4G voice interface unavailable: read refused"));
      // The interface is marked gone before its handle is closed.
      EXPECT_TRUE(
          test::WaitUntil([&] { return !rx->Closes().empty(); }, "the voice handle's close"));
      EXPECT_EQ(rx->Closes(), std::vector<std::string>{kVoice});
      const int seen = replies.load();
      ASSERT_TRUE(test::WaitUntil([&] { return replies.load() > seen + 2; }))
          << "the link goes on without voice";
      EXPECT_TRUE(transport->IsConnected());
      EXPECT_EQ(lost.load(), 0);
    }
    Release();  // before the handlers' captures go
    EXPECT_EQ(rx->OpenHandles(), 0);
  }
}

// Writes from several threads beside the readers: every call on a handle must run alone.
TEST_F(TransportFixture, CallsOnOneHandleNeverOverlap) {
  Make();
  ASSERT_TRUE(transport->Connect(base::Context::Background()).has_value());
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (transport->SendCommand(Bytes{0xB5, 0x60})) return;
      }
    });
  }
  for (auto& w : writers) w.join();
  rx->Unplug();  // reads and writes fail together, as at a real unplug
  for (int i = 0; i < 20; ++i) transport->SendCommand(Bytes{0xB5, 0x60}).IgnoreError();
  EXPECT_TRUE(test::WaitUntil([&] { return !transport->IsConnected(); }));
  EXPECT_FALSE(rx->Overlapped());
}

}  // namespace
}  // namespace korvalune::device
