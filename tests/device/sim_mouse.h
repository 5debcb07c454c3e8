// Scripted 0601 mice for the simulated radio, and a recorder of the bridge's callbacks.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "device/ble0601_bridge.h"
#include "device/ble0601_protocol.h"
#include "platform/dbus/testing/sim_bluetooth.h"
#include "support/wait.h"

namespace korvalune::test {

using namespace std::chrono_literals;

inline const std::string kMouseA = "11111111-2222-3333-4444-55555555555A";
inline const std::string kMouseB = "11111111-2222-3333-4444-55555555555B";
inline const std::string kMouseC = "11111111-2222-3333-4444-55555555555C";

// String copies of the protocol's constants, ready for the peripheral spec and for comparing with
// the names passed to its write handler.
inline const std::string kService(device::kBLE0601ServiceUUID);
inline const std::string kButtonChar(device::kBLE0601ButtonCharUUID);
inline const std::string kVoiceChar(device::kBLE0601VoiceCharUUID);
inline const std::string kConfigChar(device::kBLE0601ConfigCharUUID);

// Decides how StandardMouse answers. Left alone, it gives a model 2 mouse with id 0A0B0C that
// replies without delay.
struct MouseScript {
  std::uint8_t model = 2;
  std::array<std::uint8_t, 3> id{0x0A, 0x0B, 0x0C};
  base::Duration reply_delay{0};
  bool answer = true;  // answers commands at all
  // Separate from `answer`, so a mouse can identify itself normally and yet stay silent on
  // recording commands.
  bool answer_recording = true;
  // The whole frame, header included, so a malformed or truncated reply can be scripted too.
  std::optional<device::Bytes> model_reply;  // replaces the model reply
};

// Lets a test change a few defaults inside an expression, for example Script([](MouseScript& s) {
// s.model = 1; }).
inline MouseScript Script(const std::function<void(MouseScript&)>& change) {
  MouseScript s;
  change(s);
  return s;
}

// A mouse offering the 0601 service, answering model, id and recording commands.
inline platform::SimPeripheralSpec StandardMouse(const std::string& identifier,
                                                 MouseScript script = {}) {
  platform::SimPeripheralSpec p;
  p.identifier = identifier;
  p.local_name = "Korvalune Mouse";
  p.name = "Korvalune Mouse";
  p.advertised_services = {kService};
  const std::uint32_t notify = platform::kPropertyNotify;
  p.services = {
      {kService,
       {{kButtonChar, notify},
        {kVoiceChar, notify},
        {kConfigChar, notify | platform::kPropertyWriteWithoutResponse}},
       {}},
      {"180A",
       {{"2A29", platform::kPropertyRead}, {"2A25", platform::kPropertyRead}},
       {{"2A29", device::Bytes{'A', 'c', 'm', 'e'}},
        {"2A25", device::Bytes{'S', 'N', '4', '2', '4', '2'}}}},
  };
  // The script is captured by value: the handler outlives this call, and later changes to the
  // caller's copy do not reach it.
  p.on_write = [script](const std::string& characteristic,
                        const device::Bytes& frame) -> std::vector<platform::SimNotification> {
    if (characteristic != kConfigChar || frame.empty() || !script.answer) return {};
    device::Bytes reply;
    if (frame == device::Bytes{0x04, 0x00}) {
      // The second byte counts the data bytes that follow: 04 01 02 for the default model, 05 03
      // 0A 0B 0C for the default id.
      reply = script.model_reply.value_or(device::Bytes{0x04, 0x01, script.model});
    } else if (frame == device::Bytes{0x05, 0x00}) {
      reply = {0x05, 0x03, script.id[0], script.id[1], script.id[2]};
    } else if (frame.size() == 3 && frame[0] == 0x03 && script.answer_recording) {
      // A recording command is acknowledged by echoing it unchanged.
      reply = frame;
    } else {
      // An unknown command gets no notification at all, rather than an empty one.
      return {};
    }
    return {{script.reply_delay, kConfigChar, reply}};
  };
  return p;
}

// Cuts a stream of ADPCM bytes into voice frames of `payload` bytes, each led by its offset
// within the current 256-byte block.
inline std::vector<device::Bytes> VoiceFrames(const device::Bytes& stream, std::size_t payload) {
  // With a payload of 128, a stream of 300 bytes gives frames led by 0, 128 and 0 that carry 128,
  // 128 and 44 bytes. The payload must not be zero, or the position would never advance.
  std::vector<device::Bytes> frames;
  for (std::size_t pos = 0; pos < stream.size(); pos += payload) {
    device::Bytes f{static_cast<std::uint8_t>(pos % 256)};
    const std::size_t end = std::min(stream.size(), pos + payload);
    f.insert(f.end(), stream.begin() + pos, stream.begin() + end);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Records the bridge's callbacks as text: "state:5", "discovered:<id>:<source>", "ready:" or
// "ready:<error>", "value:<id>:<hex>", "disconnected:<generation>".
class Recorder final : public device::CommandBLE0601NativeCallbacks {
 public:
  void OnCentralState(platform::CentralState state) override {
    Add(base::Sprintf("state:%d", static_cast<int>(state)));
  }
  void OnDisconnected(std::int32_t generation) override {
    Add(base::Sprintf("disconnected:%d", generation));
  }
  void OnDiscovered(const std::string& identifier, int source) override {
    Add(base::Sprintf("discovered:%s:%d", identifier, source));
  }
  void OnReady(const base::Error& error) override {
    // A bare "ready:" therefore means success.
    Add(error ? "ready:" + error.Message() : std::string("ready:"));
  }
  void OnValue(int characteristic, const device::Bytes& value) override {
    std::string hex;
    for (auto b : value) hex += base::Sprintf("%02X", b);
    Add(base::Sprintf("value:%d:%s", characteristic, hex));
  }

  // Waits until an event equal to `event` was recorded after `from`; returns its index, or -1
  // (and fails the test) when none came in time.
  int WaitFor(const std::string& event, std::size_t from = 0) {
    base::MutexLock lock(mu_);
    int found = -1;
    // Each wake-up scans again from `from`, so an event recorded before the call is found at once.
    // Events are only appended, so a returned index stays valid; pass it plus one to wait for a
    // repeat.
    test::WaitFor(
        cv_, mu_,
        [&]() KORVALUNE_REQUIRES(mu_) {
          for (std::size_t i = from; i < events_.size(); ++i) {
            if (events_[i] == event) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        "event " + event);
    return found;
  }
  // Returns a copy, so the caller can read it without the lock while callbacks keep adding.
  std::vector<std::string> Events() const {
    base::MutexLock lock(mu_);
    return events_;
  }
  // Taken before an action and passed to WaitFor as `from`, it keeps earlier equal events from
  // matching.
  std::size_t Size() const {
    base::MutexLock lock(mu_);
    return events_.size();
  }

 private:
  void Add(std::string e) {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(e));
    // Wakes every waiter, since each may be waiting for a different event.
    cv_.NotifyAll();
  }
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> events_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::test
