/*
 * Plays a mouse for tests: the setters, Connect and Disconnect change the scripted state under
 * mu_, and the queries return copies of it. Emit and Key copy the registered handler under the
 * lock, then run it unlocked on a short-lived thread and join that thread, so a handler may call
 * back into the fake. Commands from the runtime are noted in the journal as "<name>.<what>", while
 * plain queries leave no entry.
 */
#include "device/testing/fake_mouse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/thread.h"

namespace korvalune::test {

namespace {
// The bound of the tests' own waits (tests/support/wait.h).
constexpr std::chrono::seconds kHoldBound{10};
}  // namespace

void Journal::Add(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<std::string> Journal::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Compares whole entries: with a mouse named "ble", "ble.connect" is found but "connect" is not.
bool Journal::Has(const std::string& event) const {
  std::lock_guard lock(mu_);
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

int Journal::Count(const std::string& event) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(events_.begin(), events_.end(), event));
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

FakeMouse::FakeMouse(Options options)
    : kind_(options.kind     ? *options.kind
            : options.health ? options.health->connection_type
                             : device::ConnectionKind::kBLE),
      name_(std::move(options.name)),
      journal_(options.journal),
      voice_(options.voice) {
  // Needs kind_ already settled, because the default profile follows from it.
  profile_ = options.profile ? std::move(*options.profile)
                             : std::string(kind_ == device::ConnectionKind::kDongle24G
                                               ? device::kProfileDongle24G
                                               : device::kProfileCommandBLE0601);
  cloud_id_ = std::move(options.cloud_id);
  // A given record wins over options.connected: connected = true with transport_ready false starts
  // disconnected.
  if (options.health) {
    health_ = std::move(*options.health);
    connected_ = health_.transport_ready;
  } else {
    health_.connection_type = kind_;
    // No lock is needed here, as no other thread can have the object yet.
    if (options.connected) SetReadyLocked(true);
  }
}

FakeMouse::FakeMouse(device::ConnectionKind kind, std::string name, Journal* journal)
    : FakeMouse(Options{.kind = kind, .name = std::move(name), .journal = journal}) {}

void FakeMouse::FailConnect(std::string error) {
  std::lock_guard lock(mu_);
  connect_error_ = std::move(error);
}

void FakeMouse::SetReady(bool ready) {
  std::lock_guard lock(mu_);
  SetReadyLocked(ready);
}

// The caller holds mu_. Overwrites the flags and both state texts together, so a button_ready
// cleared through EditHealth is true again after a successful Connect.
void FakeMouse::SetReadyLocked(bool ready) {
  connected_ = ready;
  health_.transport_ready = ready;
  health_.button_ready = ready;
  health_.audio_ready = ready;
  health_.physical_link = ready ? "online" : "offline";
  health_.recovery_state = ready ? "ready" : "disconnected";
}

void FakeMouse::EditHealth(const std::function<void(device::DeviceHealth&)>& edit) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, which is not recursive: an edit that calls back into the fake would
  // deadlock.
  edit(health_);
  connected_ = health_.transport_ready;
}

void FakeMouse::SetProfile(std::string profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
}

void FakeMouse::SetCloudID(std::string id) {
  std::lock_guard lock(mu_);
  cloud_id_ = std::move(id);
}

void FakeMouse::SetCapturedPCM(std::string_view pcm) {
  std::lock_guard lock(mu_);
  captured_.assign(pcm.begin(), pcm.end());
}

void FakeMouse::HoldStop(std::shared_future<void> until) {
  std::lock_guard lock(mu_);
  stop_hold_ = std::move(until);
}

void FakeMouse::SetLastPollReplyAt(base::WallTime t) {
  std::lock_guard lock(mu_);
  last_poll_reply_ = t;
}

template <class F>
void FakeMouse::RunOnDeviceThread(F&& f) {
  base::NamedThread t("fake-device", [&] {
    {
      // Stored before f runs, so a handler can already compare HandlerThread() with its own id.
      std::lock_guard lock(mu_);
      handler_thread_ = std::this_thread::get_id();
    }
    f();
  });
  // The join keeps the by-reference captures alive for the whole call. A handler that waits for
  // the thread calling Emit or Key would therefore hang.
  t.Join();
}

void FakeMouse::Emit(device::ConnectionState state, const std::string& message) {
  device::ConnectionStateHandler h;
  {
    std::lock_guard lock(mu_);
    h = on_state_;
  }
  RunOnDeviceThread([&] {
    if (h) h(state, message);
  });
}

void FakeMouse::Key(device::Button button, device::Action action) {
  device::ButtonEventHandler h;
  {
    std::lock_guard lock(mu_);
    h = on_button_;
  }
  RunOnDeviceThread([&] {
    if (h) h({button, action});
  });
}

std::thread::id FakeMouse::HandlerThread() const {
  std::lock_guard lock(mu_);
  return handler_thread_;
}

std::thread::id FakeMouse::CancelThread() const {
  std::lock_guard lock(mu_);
  return cancel_thread_;
}

void FakeMouse::Note(std::string_view what) {
  if (journal_ != nullptr) journal_->Add(name_ + "." + std::string(what));
}

// The attempt is noted even when it fails. A scripted error leaves readiness as it was and stays
// set, so later calls fail too.
base::Error FakeMouse::Connect() {
  Note("connect");
  std::optional<std::string> err;
  {
    std::lock_guard lock(mu_);
    err = connect_error_;
  }
  if (err) return base::Error(*err);
  SetReady(true);
  return {};
}

// Changes the state only; a test that wants the connection handler called must use Emit.
void FakeMouse::Disconnect() {
  Note("disconnect");
  SetReady(false);
}

void FakeMouse::EnableAutoReconnect() { Note("auto-reconnect"); }

bool FakeMouse::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

void FakeMouse::OnButtonEvent(device::ButtonEventHandler handler) {
  std::lock_guard lock(mu_);
  on_button_ = std::move(handler);
}

void FakeMouse::OnConnectionState(device::ConnectionStateHandler handler) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(handler);
}

void FakeMouse::StartReconnect() { Note("start-reconnect"); }

void FakeMouse::NoteDisableAutoReconnect() { Note("no-reconnect"); }

device::DeviceHealth FakeMouse::CurrentHealth() {
  std::lock_guard lock(mu_);
  return health_;
}

std::string FakeMouse::CurrentProfile() const {
  std::lock_guard lock(mu_);
  return profile_;
}

std::string FakeMouse::CurrentCloudID() {
  std::lock_guard lock(mu_);
  return cloud_id_;
}

base::WallTime FakeMouse::CurrentPollReplyAt() {
  std::lock_guard lock(mu_);
  return last_poll_reply_;
}

void FakeMouse::CancelCapture() {
  {
    std::lock_guard lock(mu_);
    // Set before the note, so a test that has seen "cancel-capture" in the journal can read the
    // thread id.
    cancel_thread_ = std::this_thread::get_id();
  }
  Note("cancel-capture");
}

base::Error FakeMouse::StartCapture() {
  Note("start-capture");
  return {};
}

device::CapturedPCM FakeMouse::StopCapture() {
  Note("stop-capture");
  std::shared_future<void> hold;
  {
    std::lock_guard lock(mu_);
    // Copied so that the wait below holds no lock and other calls still get through.
    hold = stop_hold_;
  }
  // An empty future means no hold; waiting on one is undefined, hence the valid() check first.
  if (hold.valid() && hold.wait_for(kHoldBound) != std::future_status::ready) {
    ADD_FAILURE() << "gave up after " << kHoldBound.count()
                  << " s waiting for the held capture stop to be answered";
  }
  // Locked again only after the wait, so PCM set during the hold is what gets returned. The bytes
  // are kept, and a second stop returns them again.
  std::lock_guard lock(mu_);
  return {captured_, {}};
}

}  // namespace korvalune::test
