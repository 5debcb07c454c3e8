// A scripted mouse for the runtime's tests: one fake whose connection kind, name, readiness
// record, profile, cloud id, captured PCM, Connect result and poll reply time the test sets,
// which notes the calls it gets in a journal and delivers key events and connection reports
// from a thread of its own, as a device's worker would.
//
// The runtime finds a device's optional interfaces by asking it (dynamic_cast), and several
// tests are about a device that lacks one. So which interfaces a fake offers is chosen by its
// type: FakeMouse offers MouseDevice alone, and each With... layer adds one interface:
//
//   auto bare = std::make_shared<test::FakeMouse>(test::FakeMouse::Options{.connected = true});
//   auto health = std::make_shared<test::WithHealth<test::FakeMouse>>(options);
//   auto full = std::make_shared<test::ScriptedMouse>(ConnectionKind::kBLE, "ble", &journal);
//
// Threads: every operation may be called from any thread; handlers run with no lock of the
// fake held.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/mouse_device.h"

namespace korvalune::test {

// What happened, in order, from any thread.
class Journal {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  bool Has(const std::string& event) const;
  int Count(const std::string& event) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeMouse : public device::MouseDevice {
 public:
  struct Options {
    // By default the readiness record's kind when one is given, else Bluetooth.
    std::optional<device::ConnectionKind> kind = std::nullopt;
    // Prefixes its journal entries ("<name>.connect").
    std::string name = "mouse";
    // Where the calls are noted; none: not noted.
    Journal* journal = nullptr;
    // Connected from the start, with an online link and working keys and voice.
    bool connected = false;
    // The readiness record, as given; its transport flag is then the connection. By default
    // the kind's empty record (made ready when connected).
    std::optional<device::DeviceHealth> health = std::nullopt;
    // The profile; by default the kind's.
    std::optional<std::string> profile = std::nullopt;
    std::string cloud_id = {};
    // Whether the voice capture is offered (SupportsPCMVoiceCapture).
    bool voice = true;
  };

  explicit FakeMouse(Options options);
  FakeMouse(device::ConnectionKind kind, std::string name, Journal* journal);
  FakeMouse(const FakeMouse&) = delete;
  FakeMouse& operator=(const FakeMouse&) = delete;

  // Script.
  void FailConnect(std::string error);
  // Connected with an online link and working keys (true), or gone (false).
  void SetReady(bool ready);
  void EditHealth(const std::function<void(device::DeviceHealth&)>& edit);
  void SetProfile(std::string profile);
  void SetCloudID(std::string id);
  // What the next capture stops with.
  void SetCapturedPCM(std::string_view pcm);
  // The next stops answer only once `until` is ready (a device that has not answered yet); a
  // stop held longer than the test wait bound fails the test and answers.
  void HoldStop(std::shared_future<void> until);
  void SetLastPollReplyAt(base::WallTime t);
  // Delivers a report or a key event on a thread of the device's own and waits for it.
  void Emit(device::ConnectionState state, const std::string& message);
  void Key(device::Button button, device::Action action);
  // The thread the last report or key event was delivered on, and the last cancel's.
  std::thread::id HandlerThread() const;
  std::thread::id CancelThread() const;
  const std::string& Name() const { return name_; }

  // MouseDevice.
  base::Error Connect() override;
  device::ConnectionKind ConnectionType() const override { return kind_; }
  void Disconnect() override;
  void EnableAutoReconnect() override;
  bool IsConnected() override;
  void OnButtonEvent(device::ButtonEventHandler handler) override;
  void OnConnectionState(device::ConnectionStateHandler handler) override;
  void StartReconnect() override;

 protected:
  // What the optional interfaces answer; the With... layers offer them.
  void NoteDisableAutoReconnect();
  device::DeviceHealth CurrentHealth();
  std::string CurrentProfile() const;
  std::string CurrentCloudID();
  base::WallTime CurrentPollReplyAt();
  void CancelCapture();
  base::Error StartCapture();
  device::CapturedPCM StopCapture();
  bool CaptureSupported() const { return voice_; }

 private:
  void Note(std::string_view what);
  void SetReadyLocked(bool ready);
  template <class F>
  void RunOnDeviceThread(F&& f);

  const device::ConnectionKind kind_;
  const std::string name_;
  Journal* const journal_;
  const bool voice_;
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

// The optional interfaces, one layer each over a FakeMouse (or another layer).
template <class Base>
class WithAutoReconnect : public Base, public device::AutoReconnectController {
 public:
  using Base::Base;
  void DisableAutoReconnect() override { this->NoteDisableAutoReconnect(); }
};

template <class Base>
class WithHealth : public Base, public device::DeviceHealthProvider {
 public:
  using Base::Base;
  device::DeviceHealth DeviceHealth() override { return this->CurrentHealth(); }
};

template <class Base>
class WithProfile : public Base, public device::DeviceProfileProvider {
 public:
  using Base::Base;
  std::string ProfileID() const override { return this->CurrentProfile(); }
};

template <class Base>
class WithCloudID : public Base, public device::CloudDeviceIDProvider {
 public:
  using Base::Base;
  std::string CloudDeviceID() override { return this->CurrentCloudID(); }
};

template <class Base>
class WithPollReply : public Base, public device::PollReplyReporter {
 public:
  using Base::Base;
  base::WallTime LastPollReplyAt() override { return this->CurrentPollReplyAt(); }
};

template <class Base>
class WithVoiceCapture : public Base, public device::PCMVoiceCaptureDevice {
 public:
  using Base::Base;
  void CancelPCMVoiceCapture() override { this->CancelCapture(); }
  base::Error StartPCMVoiceCapture() override { return this->StartCapture(); }
  device::CapturedPCM StopPCMVoiceCapture() override { return this->StopCapture(); }
  bool SupportsPCMVoiceCapture() override { return this->CaptureSupported(); }
};

// Every optional interface but the streaming capture: the device the session tables drive.
using ScriptedMouse = WithAutoReconnect<
    WithHealth<WithProfile<WithCloudID<WithPollReply<WithVoiceCapture<FakeMouse>>>>>>;

}  // namespace korvalune::test
