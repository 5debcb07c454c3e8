/*
 * Turns notifications into asynchronous Notify calls on a bus connection of their own. Work is
 * posted to the bus thread, and a counter shared with the reply handlers tracks calls still
 * waiting for an answer. Notify raises it, each reply or error lowers it, and WaitSent sleeps
 * until it reaches zero, so WaitSent has to come after the Notify calls it is meant to cover.
 */
#include "platform/dbus/desktop_notifications.h"

#include <future>

#include "base/mutex.h"
#include "platform/dbus/dbus.h"

namespace korvalune::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

// The notifications sent and not yet answered.
struct DesktopNotifier::Outstanding {
  // The struct is held by shared_ptr because reply handlers keep their own reference and so do not
  // depend on the notifier's lifetime.
  base::Mutex mu;
  base::CondVar answered;
  int count KORVALUNE_GUARDED_BY(mu) = 0;

  void Done() {
    base::MutexLock lock(mu);
    --count;
    answered.NotifyAll();
  }
};

base::Result<std::unique_ptr<DesktopNotifier>> DesktopNotifier::Open(const std::string& bus_address) {
  auto conn = bus_address.empty()
                  ? dbus::Connection::Open(dbus::Connection::Bus::kSession, "notifications")
                  : dbus::Connection::OpenAddress(bus_address, "notifications");
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<DesktopNotifier>(new DesktopNotifier(std::move(*conn)));
}

DesktopNotifier::DesktopNotifier(std::unique_ptr<dbus::Connection> conn)
    : conn_(std::move(conn)), outstanding_(std::make_shared<Outstanding>()) {}

DesktopNotifier::~DesktopNotifier() = default;

// Blocks the caller, so it must not run on the bus thread, which has to deliver the answer. With
// 1500 ms, the call itself times out after 1500000 µs and the future is given 2500 ms.
bool DesktopNotifier::Available(std::chrono::milliseconds timeout) {
  // Shared with the reply handler, which may still run after this method has given up waiting and
  // returned.
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answered->get_future();
  conn_->Post([answered, timeout](sd_bus* bus) {
    dbus::Connection::Call(
        bus, kService, kPath, kService, "GetServerInformation", nullptr,
        [answered](sd_bus_message*, const dbus::CallError* e) { answered->set_value(e == nullptr); },
        static_cast<std::uint64_t>(timeout.count()) * 1000);
  });
  // The bus's own time-out answers first; this bound only guards a bus thread that has stopped.
  return result.wait_for(timeout + std::chrono::seconds(1)) == std::future_status::ready && result.get();
}

void DesktopNotifier::Notify(const std::string& app_name, const std::string& icon,
                             const std::string& title, const std::string& body,
                             std::function<void(const std::string& error)> on_error) {
  {
    // Counted before the task is posted: a WaitSent right after Notify would otherwise find zero
    // and return while the call was still queued.
    base::MutexLock lock(outstanding_->mu);
    ++outstanding_->count;
  }
  conn_->Post([=, outstanding = outstanding_](sd_bus* bus) {
    dbus::Connection::Call(
        bus, kService, kPath, kService, "Notify",
        [&](sd_bus_message* m) {
          // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
          int r = sd_bus_message_append(m, "susss", app_name.c_str(), 0u, icon.c_str(), title.c_str(),
                                        body.c_str());
          // The arguments must follow the signature susssasa{sv}i in order. The empty action list
          // and hints are still written, and -1 leaves the display time to the service.
          if (r >= 0) r = sd_bus_message_append(m, "as", 0);
          if (r >= 0) r = dbus::AppendProperties(m, {});
          if (r >= 0) r = sd_bus_message_append(m, "i", -1);
          return r;
        },
        [on_error, outstanding](sd_bus_message*, const dbus::CallError* e) {
          // The error is reported before the count drops, so once WaitSent returns true the error
          // callbacks of the answered calls have finished.
          if (e && on_error) on_error(e->name + ": " + e->message);
          outstanding->Done();
        });
  });
}

bool DesktopNotifier::WaitSent(std::chrono::milliseconds timeout) {
  base::MutexLock lock(outstanding_->mu);
  // The count is shared by all callers, so a Notify from another thread during the wait extends
  // it.
  return outstanding_->answered.WaitFor(
      outstanding_->mu, timeout,
      [&]() KORVALUNE_REQUIRES(outstanding_->mu) { return outstanding_->count == 0; });
}

base::Hook<DesktopNotifier*()> ProcessDesktopNotifier([]() -> DesktopNotifier* {
  // Opened once and kept for the life of the process: notifications come from any thread at any
  // time, and the process ends with _Exit.
  static DesktopNotifier* notifier = [] {
    // A failed opening is remembered as null too; later calls do not try the bus again.
    auto opened = DesktopNotifier::Open();
    return opened ? opened->release() : nullptr;
  }();
  return notifier;
});

}  // namespace korvalune::platform
