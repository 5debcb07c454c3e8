// The lock-screen action against the desktop's services: python-dbusmock stand-ins for the
// session's screen saver and for the login manager, each on a bus of the test's own.
#include "platform/dbus/screen_lock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "core/action_fakes.h"
#include "core/keys/mouse_actions.h"
#include "core/keys/system_actions.h"
#include "platform/dbus/dbus_call.h"
#include "platform/dbus/testing/private_bus.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using platform::dbus::Connection;

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// A call to a stand-in's mock interface (or any other); true when it answered.
bool Call(Connection::Bus bus, const char* dest, const char* path, const char* interface,
          const char* member, platform::dbus::ArgsWriter args = nullptr) {
  platform::dbus::OneShotCall call;
  call.bus = bus;
  call.destination = dest;
  call.path = path;
  call.interface = interface;
  call.member = member;
  call.args = std::move(args);
  return !platform::dbus::CallOnce(call);
}

bool AddMethod(Connection::Bus bus, const char* dest, const char* path, const char* interface,
               const char* name, const char* in, const char* out, const char* code) {
  return Call(bus, dest, path, kMockInterface, "AddMethod", [=](sd_bus_message* m) {
    return sd_bus_message_append(m, "sssss", interface, name, in, out, code);
  });
}

// The names of the methods a stand-in object recorded.
std::vector<std::string> Calls(Connection::Bus bus, const char* dest, const char* path) {
  std::vector<std::string> names;
  platform::dbus::OneShotCall call;
  call.bus = bus;
  call.destination = dest;
  call.path = path;
  call.interface = kMockInterface;
  call.member = "GetCalls";
  call.read = [&names](sd_bus_message* m) {
    int r = sd_bus_message_enter_container(m, 'a', "(tsav)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "tsav")) > 0) {
      std::uint64_t when = 0;
      const char* method = nullptr;
      if ((r = sd_bus_message_read(m, "ts", &when, &method)) < 0) break;
      names.emplace_back(method ? method : "");
      if ((r = sd_bus_message_skip(m, "av")) < 0) break;
      r = sd_bus_message_exit_container(m);
    }
    return r;
  };
  if (platform::dbus::CallOnce(call)) return {};
  return names;
}

// The two buses of a desktop session, each a daemon of the test's own, and the stand-ins on
// them (ended with the object).
class DesktopBuses {
 public:
  DesktopBuses() {
    auto session = platform::PrivateBus::Start();
    auto system = platform::PrivateBus::Start();
    EXPECT_TRUE(session && system);
    if (!session || !system) return;
    session_ = std::move(*session);
    system_ = std::move(*system);
    session_env_ =
        std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_->Address().c_str());
    system_env_ =
        std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", system_->Address().c_str());
  }
  ~DesktopBuses() {
    for (auto& m : mocks_) m->Kill();
  }

  // python3 -m dbusmock with these arguments on the session or the system bus; waits until
  // `ready` answers on it.
  bool StartMock(std::vector<std::string> args, Connection::Bus bus, const char* name,
                 const char* path) {
    base::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", "-m", "dbusmock"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = base::CurrentEnv();
    auto started = base::Process::Start(std::move(opts));
    if (!started) return false;
    mocks_.push_back(std::move(*started));
    return test::WaitUntil([&] { return Call(bus, name, path, kMockInterface, "GetCalls"); },
                           "the stand-in");
  }

 private:
  std::unique_ptr<platform::PrivateBus> session_, system_;
  std::unique_ptr<test::ScopedEnv> session_env_, system_env_;
  std::vector<std::unique_ptr<base::Process>> mocks_;
};

// The login manager with this process's session c1; `locks` decides whether the session's
// Lock makes it report itself locked, as a running screen locker does.
bool StartLogind(DesktopBuses& buses, bool locks) {
  const auto sys = Connection::Bus::kSystem;
  const char* login = "org.freedesktop.login1";
  if (!buses.StartMock({"--system", "--template", "logind"}, sys, login,
                       "/org/freedesktop/login1")) {
    return false;
  }
  if (!Call(sys, login, "/org/freedesktop/login1", kMockInterface, "AddSession",
            [](sd_bus_message* m) {
              return sd_bus_message_append(m, "ssusb", "c1", "seat0", 1000u, "user", 1);
            })) {
    return false;
  }
  if (!AddMethod(sys, login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                 "GetSessionByPID", "u", "o", "ret = '/org/freedesktop/login1/session/c1'")) {
    return false;
  }
  return !locks ||
         AddMethod(sys, login, kSessionPath, "org.freedesktop.login1.Session", "Lock", "", "",
                   "self.UpdateProperties('org.freedesktop.login1.Session', "
                   "{'LockedHint': dbus.Boolean(True)})");
}

TEST(ScreenLockTest, TheScreenSaverLocksFirst) {
  DesktopBuses buses;
  const auto session = Connection::Bus::kSession;
  ASSERT_TRUE(buses.StartMock({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver"},
                              session, "org.freedesktop.ScreenSaver",
                              "/org/freedesktop/ScreenSaver"));
  ASSERT_TRUE(AddMethod(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "",
                        "Lock", "", "", ""));
  ASSERT_TRUE(StartLogind(buses, /*locks=*/true));

  EXPECT_FALSE(platform::LockScreen());
  EXPECT_EQ(Calls(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
            std::vector<std::string>{"Lock"});
  EXPECT_TRUE(Calls(Connection::Bus::kSystem, "org.freedesktop.login1", kSessionPath).empty())
      << "the session's lock is only the second way";
}

// Without a screen saver, the login manager locks this process's session; the lock counts only
// once the session says it is locked.
TEST(ScreenLockTest, TheSessionLockCountsOnceTheSessionIsLocked) {
  for (const bool locks : {true, false}) {
    SCOPED_TRACE(locks);
    DesktopBuses buses;
    ASSERT_TRUE(StartLogind(buses, locks));
    // A session that locks may answer late on a loaded machine; one that never locks is given
    // up on after the short bound.
    platform::ScreenLockOptions options;
    options.locked_within = locks ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(300);
    base::Error err = platform::LockScreen(options);
    EXPECT_EQ(static_cast<bool>(err), !locks) << err.Message();
    EXPECT_EQ(Calls(Connection::Bus::kSystem, "org.freedesktop.login1", kSessionPath),
              std::vector<std::string>{"Lock"});
    if (!locks) {
      EXPECT_NE(err.Message().find("登录会话也未锁定"), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find("未在 300ms 内锁定"), std::string::npos) << err.Message();
    }
  }
}

// With neither service the action fails as the others do: the log line and the failure card,
// and no key reaches the focused application.
TEST(ScreenLockTest, WithNeitherServiceTheFailureCardShows) {
  DesktopBuses buses;
  test::LogCapture logs;
  test::FakeSystemServices keys;  // the screen lock is the desktop's
  test::FakeCards cards;
  struct NoGuide final : DictationInputActions,
                         ActionFailureGuide,
                         TranslationTriggers,
                         CodexTaskOpener {
    void HandOffDictationInput() override {}
    bool ConfirmPendingTranscript() override { return false; }
    void ShowAccessibilityGuideForError(const base::Error&) override {}
    void OpenLatestCodexTask() override {}
    void TranslateSelectedText() override {}
    void TranslateScreenshot() override {}
  } targets;
  {
    MouseActions actions({targets, targets, targets, targets}, keys, cards);
    actions.Execute("lock_screen", "k", "单击");
  }
  EXPECT_TRUE(keys.Events().empty());
  ASSERT_EQ(cards.Shown().size(), 1u);
  EXPECT_EQ(cards.Shown()[0].title, "鼠标动作未完成");
  EXPECT_TRUE(logs.Contains("一键锁屏失败: 屏幕保护程序不可用")) << logs.Text();
}

}  // namespace
}  // namespace korvalune::core
