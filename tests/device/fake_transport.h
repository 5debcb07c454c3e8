// A scripted transport for the device's own logic.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/ble0601_transport.h"

namespace korvalune::device::sim {

class FakeTransport final : public CommandBLE0601Transport {
 public:
  // Script (set before use, or under the fake's own calls).
  std::uint8_t model = 2;
  std::string id = "0A0B0C";
  bool up_after_connect = true;

  // Results of the coming Connect calls, in order; success once they run out.
  void QueueConnectResults(std::vector<base::Error> results) {
    std::lock_guard lock(mu_);
    for (auto& r : results) connect_results_.push_back(std::move(r));
  }
  // Runs inside each Connect, before it returns.
  void DuringConnect(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    during_connect_ = std::move(fn);
  }
  void RecordingResult(bool on, base::Error err) {
    std::lock_guard lock(mu_);
    (on ? recording_on_error_ : recording_off_error_) = std::move(err);
  }

  base::Error Connect(const base::Context&) override {
    std::function<void()> during;
    base::Error result;
    {
      std::lock_guard lock(mu_);
      ++connects_;
      during = during_connect_;
      if (!connect_results_.empty()) {
        result = connect_results_.front();
        connect_results_.pop_front();
      }
    }
    if (during) during();
    std::lock_guard lock(mu_);
    if (!result) up_ = up_after_connect;
    return result;
  }
  void Disconnect() override {
    std::lock_guard lock(mu_);
    ++disconnects_;
    up_ = false;
  }
  std::string HardwareDeviceID() override {
    std::lock_guard lock(mu_);
    return id;
  }
  bool IsConnected() override {
    std::lock_guard lock(mu_);
    return up_;
  }
  std::uint8_t VerifiedModelID() override {
    std::lock_guard lock(mu_);
    return model;
  }
  void OnButtonEvent(ButtonEventHandler handler) override {
    std::lock_guard lock(mu_);
    on_button_ = std::move(handler);
  }
  void OnDisconnected(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    on_disconnect_ = std::move(handler);
  }
  void OnEncodedVoiceData(std::function<void(const Bytes&)> handler) override {
    std::lock_guard lock(mu_);
    on_voice_ = std::move(handler);
  }
  base::Error SetRecording(const base::Context&, bool on) override {
    std::lock_guard lock(mu_);
    recordings_.push_back(on);
    if (!up_) return ErrBLE0601Disconnected();
    return on ? recording_on_error_ : recording_off_error_;
  }

  // The mouse side: deliveries as the bridge's queue thread would make them.
  void Button(ButtonEvent e) {
    if (auto h = Handler(on_button_)) h(e);
  }
  void Voice(const Bytes& frame) {
    if (auto h = Handler(on_voice_)) h(frame);
  }
  void LoseLink() {
    {
      std::lock_guard lock(mu_);
      up_ = false;
    }
    if (auto h = Handler(on_disconnect_)) h();
  }

  int Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  int Disconnects() {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  std::vector<bool> Recordings() {
    std::lock_guard lock(mu_);
    return recordings_;
  }

 private:
  template <class F>
  F Handler(const F& f) {
    std::lock_guard lock(mu_);
    return f;
  }

  std::mutex mu_;
  std::deque<base::Error> connect_results_;
  std::function<void()> during_connect_;
  base::Error recording_on_error_, recording_off_error_;
  bool up_ = false;
  int connects_ = 0;
  int disconnects_ = 0;
  std::vector<bool> recordings_;
  ButtonEventHandler on_button_;
  std::function<void()> on_disconnect_;
  std::function<void(const Bytes&)> on_voice_;
};

}  // namespace korvalune::device::sim
