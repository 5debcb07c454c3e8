// Notifications on the desktop's notification service over the session bus.
#include "platform/dbus/desktop_notifications.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/dbus/dbus.h"
#include "platform/dbus/testing/private_bus.h"
#include "platform/notification_center.h"
#include "support/wait.h"

namespace korvalune::platform {
namespace {

// A call the mock notification daemon recorded: its method and the arguments it could read.
struct MockCall {
  std::string method;
  std::vector<dbus::Value> args;
};

// The calls recorded by a python-dbusmock object (org.freedesktop.DBus.Mock.GetCalls).
std::vector<MockCall> GetCalls(const std::string& bus_address, const char* service, const char* path) {
  // The query gets a connection of its own, apart from the notifier's. If it can't be opened, the
  // test fails and the caller still gets an empty list.
  auto conn = dbus::Connection::OpenAddress(bus_address, "mock-calls");
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  // Carries the calls from the reply handler to the waiting test thread.
  std::promise<std::vector<MockCall>> got;
  (*conn)->Post([&](sd_bus* bus) {
    dbus::Connection::Call(
        bus, service, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
        [&](sd_bus_message* m, const dbus::CallError* e) {
          std::vector<MockCall> calls;
          // The reply is an array of (time, method, arguments) structs. An error reply skips the
          // parsing but still fulfils the promise below, so the waiter gets an empty list instead
          // of a time-out.
          if (!e && sd_bus_message_enter_container(m, 'a', "(tsav)") >= 0) {
            while (sd_bus_message_enter_container(m, 'r', "tsav") > 0) {
              std::uint64_t when = 0;
              const char* method = nullptr;
              MockCall call;
              if (sd_bus_message_read(m, "ts", &when, &method) < 0) break;
              call.method = method ? method : "";
              if (sd_bus_message_enter_container(m, 'a', "v") < 0) break;
              // The arguments are variants of differing number and type. Reading stops at the end
              // of the array or at the first value ReadVariant can't take.
              for (;;) {
                dbus::Value v;
                if (sd_bus_message_at_end(m, false) > 0 || dbus::ReadVariant(m, &v) < 0) break;
                call.args.push_back(std::move(v));
              }
              // The first exit leaves the argument array, the second the struct. The next struct
              // can only be entered from the outer array.
              sd_bus_message_exit_container(m);
              sd_bus_message_exit_container(m);
              calls.push_back(std::move(call));
            }
          }
          got.set_value(std::move(calls));
        });
  });
  std::shared_future<std::vector<MockCall>> future = got.get_future().share();
  if (!test::WaitFor(future, "the mock's calls")) return {};
  return future.get();
}

// The notification service of a desktop: python-dbusmock's notification daemon on a bus of the
// test's own.
TEST(DesktopNotificationTest, NotificationsReachTheDesktopService) {
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  auto notifier = DesktopNotifier::Open((*bus)->Address());
  ASSERT_TRUE(notifier.has_value());
  // No service yet: not available, and the time-out is the call's own.
  EXPECT_FALSE((*notifier)->Available(std::chrono::milliseconds(300)));

  // The mock starts only after the notifier was opened, so Available has to turn true on a
  // notifier that already exists.
  base::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"};
  opts.env = base::CurrentEnv();
  opts.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address());
  auto mock = base::Process::Start(std::move(opts));
  ASSERT_TRUE(mock.has_value()) << mock.error().Message();
  ASSERT_TRUE(test::WaitUntil([&] { return (*notifier)->Available(std::chrono::milliseconds(500)); },
                              "the notification daemon"));

  // NotifyInit and NotifyDeliver take no notifier; the hook makes them use the one on the private
  // bus.
  auto hook = ProcessDesktopNotifier.Replace([&] { return notifier->get(); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(NotifyInit(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  NotifyDeliver("Korvalune ✅", "任务完成 <b>&</b>");
  // The byte 0xff occurs in no UTF-8 text, and D-Bus strings must be valid UTF-8.
  NotifyDeliver("t", "bad \xff");  // not UTF-8: sent without the body

  std::vector<MockCall> notes;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // Each poll fetches the whole record again. Without the clear, a single Notify seen by two
        // polls would count as two.
        notes.clear();
        for (auto& c : GetCalls((*bus)->Address(), "org.freedesktop.Notifications",
                                "/org/freedesktop/Notifications")) {
          if (c.method == "Notify") notes.push_back(std::move(c));
        }
        return notes.size() >= 2;
      },
      "two notifications"));
  // Notify takes the app name, the id to replace, the icon, the summary and the body, in that
  // order: indices 0 to 4.
  ASSERT_GE(notes[0].args.size(), 5u);
  EXPECT_EQ(std::get<std::string>(notes[0].args[0]), program_invocation_short_name);  // app name
  EXPECT_EQ(std::get<std::string>(notes[0].args[2]), "input-mouse");  // an icon themes install
  EXPECT_EQ(std::get<std::string>(notes[0].args[3]), "Korvalune ✅");
  EXPECT_EQ(std::get<std::string>(notes[0].args[4]), "任务完成 <b>&</b>");
  EXPECT_EQ(std::get<std::string>(notes[1].args[4]), "");
}

}  // namespace
}  // namespace korvalune::platform
