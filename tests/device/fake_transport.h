// A scripted transport for the device's own logic.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "device/ble0601_transport.h"

namespace korvalune::test {

// Stands in for the mouse link: a test scripts the outcomes, the code under test drives the
// overridden calls, and the test then reads back counts and requests. One mutex guards the link
// state, the handlers and the tallies. Handlers and hooks are copied out under it and run after it
// is released, on the thread of whoever made the call, so they may call back into the fake.
class FakeTransport final : public device::CommandBLE0601Transport {
 public:
  // Script (set before use, or under the fake's own calls).
  std::uint8_t model = 2;
  std::string id = "0A0B0C";
  bool up_after_connect = true;

  // Results of the coming Connect calls, in order; success once they run out.
  void QueueConnectResults(std::vector<base::Error> results) {
    base::MutexLock lock(mu_);
    // Appends, so results left over from an earlier call are still served first.
    for (auto& r : results) connect_results_.push_back(std::move(r));
  }
  // Runs inside each Connect, before it returns.
  void DuringConnect(std::function<void()> fn) {
    base::MutexLock lock(mu_);
    during_connect_ = std::move(fn);
  }
  void RecordingResult(bool on, base::Error err) {
    base::MutexLock lock(mu_);
    (on ? recording_on_error_ : recording_off_error_) = std::move(err);
  }

  base::Error Connect(const base::Context&) override {
    std::function<void()> during;
    base::Error result;
    {
      base::MutexLock lock(mu_);
      // Counted before the hook runs, so Connects() called from the hook already includes this
      // attempt.
      ++connects_;
      during = during_connect_;
      if (!connect_results_.empty()) {
        // With {E, Error()} queued, the first Connect returns E, the second succeeds, and the
        // third finds the queue empty and succeeds too.
        result = connect_results_.front();
        connect_results_.pop_front();
      }
    }
    if (during) during();
    base::MutexLock lock(mu_);
    // Set after the hook, so a successful result overrides a LoseLink made inside it. A failed
    // result leaves the link state as it was.
    if (!result) up_ = up_after_connect;
    return result;
  }
  // Does not run the on_disconnect_ handler; only LoseLink does.
  void Disconnect() override {
    base::MutexLock lock(mu_);
    ++disconnects_;
    up_ = false;
  }
  std::string HardwareDeviceID() override {
    base::MutexLock lock(mu_);
    return id;
  }
  bool IsConnected() override {
    base::MutexLock lock(mu_);
    return up_;
  }
  std::uint8_t VerifiedModelID() override {
    base::MutexLock lock(mu_);
    return model;
  }
  void OnButtonEvent(device::ButtonEventHandler handler) override {
    base::MutexLock lock(mu_);
    on_button_ = std::move(handler);
  }
  void OnDisconnected(std::function<void()> handler) override {
    base::MutexLock lock(mu_);
    on_disconnect_ = std::move(handler);
  }
  void OnEncodedVoiceData(std::function<void(const device::Bytes&)> handler) override {
    base::MutexLock lock(mu_);
    on_voice_ = std::move(handler);
  }
  base::Error SetRecording(const base::Context&, bool on) override {
    base::MutexLock lock(mu_);
    // Logged before the link check, so requests refused while down, or failed by script, also show
    // in Recordings().
    recordings_.push_back(on);
    if (!up_) return device::ErrBLE0601Disconnected();
    // Unlike the connect results, these are not used up: the same error returns until
    // RecordingResult replaces it.
    return on ? recording_on_error_ : recording_off_error_;
  }

  // The mouse side: deliveries as the bridge's queue thread would make them.
  void Button(device::ButtonEvent e) {
    device::ButtonEventHandler h;
    {
      base::MutexLock lock(mu_);
      h = on_button_;
    }
    // Delivered whatever up_ says, and dropped if no handler is set.
    if (h) h(e);
  }
  void Voice(const device::Bytes& frame) {
    std::function<void(const device::Bytes&)> h;
    {
      base::MutexLock lock(mu_);
      h = on_voice_;
    }
    if (h) h(frame);
  }
  void LoseLink() {
    std::function<void()> h;
    {
      base::MutexLock lock(mu_);
      // Cleared before the handler runs, so IsConnected() is already false inside it.
      // Disconnects() does not count this loss.
      up_ = false;
      h = on_disconnect_;
    }
    if (h) h();
  }

  int Connects() {
    base::MutexLock lock(mu_);
    return connects_;
  }
  int Disconnects() {
    base::MutexLock lock(mu_);
    return disconnects_;
  }
  std::vector<bool> Recordings() {
    base::MutexLock lock(mu_);
    return recordings_;
  }

 private:
  base::Mutex mu_;
  std::deque<base::Error> connect_results_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void()> during_connect_ KORVALUNE_GUARDED_BY(mu_);
  base::Error recording_on_error_ KORVALUNE_GUARDED_BY(mu_);
  base::Error recording_off_error_ KORVALUNE_GUARDED_BY(mu_);
  bool up_ KORVALUNE_GUARDED_BY(mu_) = false;
  int connects_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int disconnects_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::vector<bool> recordings_ KORVALUNE_GUARDED_BY(mu_);
  device::ButtonEventHandler on_button_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void()> on_disconnect_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void(const device::Bytes&)> on_voice_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::test
