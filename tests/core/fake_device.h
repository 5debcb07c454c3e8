// A scripted mouse for the device-session tables: a connection kind and profile, a scripted
// Connect result, a readiness record the test sets, a cloud id, a poll reply time, and a journal
// of the calls the session makes. Reports and key events are delivered from a thread of their
// own, as a device's worker would.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/mouse_device.h"
#include "support/wait.h"

namespace korvalune::test {

// Records what happened, in order, from any thread.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so a test can walk the list while other threads go on adding to it.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Has(const std::string& event) const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  // Matches whole strings, and each comparison adds 0 or 1: after "m.connect", "m.disconnect",
  // "m.connect", Count("m.connect") is 2.
  int Count(const std::string& event) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The session's calls and the test's script meet in the fields guarded by mu_, which is not
// recursive. Code holding it must therefore not call another locking method, and handlers run only
// after it is released.
class FakeDevice : public device::MouseDevice,
                         public device::AutoReconnectController,
                         public device::DeviceHealthProvider,
                         public device::DeviceProfileProvider,
                         public device::CloudDeviceIDProvider,
                         public device::PCMVoiceCaptureDevice,
                         public device::PollReplyReporter {
 public:
  // The journal is borrowed and used without a null check, so it must be non-null and outlive the
  // device. Every kind other than the 2.4G dongle starts with the BLE command profile.
  FakeDevice(device::ConnectionKind kind, std::string name, Journal* journal)
      : kind_(kind), name_(std::move(name)), journal_(journal) {
    profile_ =
        std::string(kind == device::ConnectionKind::kDongle24G ? device::kProfileDongle24G
                                                               : device::kProfileCommandBLE0601);
    health_.connection_type = kind;
  }

  // Script.
  void FailConnect(std::string error) {
    // The error stays in force for each later Connect; nothing here clears it.
    std::lock_guard lock(mu_);
    connect_error_ = std::move(error);
  }
  // Connected with an online link and working keys (true), or gone (false).
  void SetReady(bool ready) {
    // The flag and the record change under one lock, so IsConnected and DeviceHealth agree once
    // this returns. No state handler is called; a test that wants a report uses Emit as well.
    std::lock_guard lock(mu_);
    connected_ = ready;
    health_.transport_ready = ready;
    health_.button_ready = ready;
    health_.audio_ready = ready;
    health_.physical_link = ready ? "online" : "offline";
    health_.recovery_state = ready ? "ready" : "disconnected";
  }
  // The edit runs with mu_ held, so it must change only the record it is given; calling a locking
  // method of this device from it would deadlock.
  void EditHealth(const std::function<void(device::DeviceHealth&)>& edit) {
    std::lock_guard lock(mu_);
    edit(health_);
    // Connection follows the transport alone: an edit that clears button_ready but leaves
    // transport_ready true still counts as connected.
    connected_ = health_.transport_ready;
  }
  void SetProfile(std::string profile) {
    std::lock_guard lock(mu_);
    profile_ = std::move(profile);
  }
  void SetCloudID(std::string id) {
    std::lock_guard lock(mu_);
    cloud_id_ = std::move(id);
  }
  // What the next capture stops with.
  void SetCapturedPCM(std::string_view pcm) {
    std::lock_guard lock(mu_);
    captured_.assign(pcm.begin(), pcm.end());
  }
  // The next stops answer only once `until` is ready (a device that has not answered yet).
  void HoldStop(std::shared_future<void> until) {
    // The hold applies to every later stop until it is replaced; an empty future lifts it.
    std::lock_guard lock(mu_);
    stop_hold_ = std::move(until);
  }
  void SetLastPollReplyAt(base::WallTime t) {
    std::lock_guard lock(mu_);
    last_poll_reply_ = t;
  }
  // Delivers a report or a key event on a thread of the device's own and waits for it.
  void Emit(device::ConnectionState state, const std::string& message) {
    device::ConnectionStateHandler h;
    {
      std::lock_guard lock(mu_);
      // The handler is copied out so that it can run without mu_; it may then call IsConnected or
      // DeviceHealth, which take the same lock.
      h = on_state_;
    }
    RunOnDeviceThread([&] {
      if (h) h(state, message);
    });
  }
  void Key(device::Button button, device::Action action) {
    device::ButtonEventHandler h;
    {
      std::lock_guard lock(mu_);
      h = on_button_;
    }
    RunOnDeviceThread([&] {
      if (h) h({button, action});
    });
  }
  // The thread the last report or key event was delivered on.
  std::thread::id HandlerThread() const {
    // Holds the default id until the first delivery. Each delivery's thread has ended by the time
    // Emit or Key returns, so its id may be reused; it can't tell two deliveries apart.
    std::lock_guard lock(mu_);
    return handler_thread_;
  }
  std::thread::id CancelThread() const {
    std::lock_guard lock(mu_);
    return cancel_thread_;
  }
  const std::string& Name() const { return name_; }

  // MouseDevice.
  base::Error Connect() override {
    // Noted before the outcome is known, so a failed attempt is in the journal too.
    journal_->Add(name_ + ".connect");
    std::optional<std::string> err;
    {
      std::lock_guard lock(mu_);
      err = connect_error_;
    }
    if (err) return base::Error(*err);
    // Must come after the scope above has released mu_, since SetReady locks it again.
    SetReady(true);
    return {};
  }
  device::ConnectionKind ConnectionType() const override { return kind_; }
  void Disconnect() override {
    journal_->Add(name_ + ".disconnect");
    SetReady(false);
  }
  void EnableAutoReconnect() override { journal_->Add(name_ + ".auto-reconnect"); }
  void DisableAutoReconnect() override { journal_->Add(name_ + ".no-reconnect"); }
  bool IsConnected() override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  void OnButtonEvent(device::ButtonEventHandler handler) override {
    std::lock_guard lock(mu_);
    on_button_ = std::move(handler);
  }
  void OnConnectionState(device::ConnectionStateHandler handler) override {
    std::lock_guard lock(mu_);
    on_state_ = std::move(handler);
  }
  void StartReconnect() override { journal_->Add(name_ + ".start-reconnect"); }

  device::DeviceHealth DeviceHealth() override {
    std::lock_guard lock(mu_);
    return health_;
  }
  std::string ProfileID() const override {
    std::lock_guard lock(mu_);
    return profile_;
  }
  std::string CloudDeviceID() override {
    std::lock_guard lock(mu_);
    return cloud_id_;
  }
  base::WallTime LastPollReplyAt() override {
    std::lock_guard lock(mu_);
    return last_poll_reply_;
  }
  void CancelPCMVoiceCapture() override {
    {
      std::lock_guard lock(mu_);
      // Stored before the journal entry, so a test that has seen ".cancel-capture" reads the id of
      // the thread that made that call.
      cancel_thread_ = std::this_thread::get_id();
    }
    journal_->Add(name_ + ".cancel-capture");
  }
  base::Error StartPCMVoiceCapture() override {
    journal_->Add(name_ + ".start-capture");
    return {};
  }
  device::CapturedPCM StopPCMVoiceCapture() override {
    // Noted before any hold, so a test can see that the stop has begun while it is still
    // unanswered.
    journal_->Add(name_ + ".stop-capture");
    std::shared_future<void> hold;
    {
      std::lock_guard lock(mu_);
      // The future is copied so that the wait happens without mu_; the setters and a cancel can
      // still get through meanwhile.
      hold = stop_hold_;
    }
    if (hold.valid()) WaitFor(hold, "the held capture stop to be answered");
    // The bytes are read after the hold, so PCM set during the wait is what this stop returns.
    // They are not cleared, and a second stop returns them again.
    std::lock_guard lock(mu_);
    return {captured_, {}};
  }
  bool SupportsPCMVoiceCapture() override { return true; }

 private:
  template <class F>
  void RunOnDeviceThread(F&& f) {
    // Capturing by reference is sound because the join below keeps this frame alive until the
    // thread ends. The handler must not wait for something the calling thread does after Emit or
    // Key, or neither would finish.
    std::thread t([&] {
      {
        // Scoped so that the lock is gone before f runs the handler.
        std::lock_guard lock(mu_);
        handler_thread_ = std::this_thread::get_id();
      }
      f();
    });
    t.join();
  }

  const device::ConnectionKind kind_;
  const std::string name_;
  Journal* const journal_;
  mutable std::mutex mu_;
  std::string profile_;
  std::optional<std::string> connect_error_;
  bool connected_ = false;
  device::DeviceHealth health_;
  std::string cloud_id_;
  base::WallTime last_poll_reply_{};
  device::ButtonEventHandler on_button_;
  device::ConnectionStateHandler on_state_;
  std::shared_future<void> stop_hold_;
  std::thread::id handler_thread_;
  std::thread::id cancel_thread_;
  std::vector<std::uint8_t> captured_;
};

}  // namespace korvalune::test
