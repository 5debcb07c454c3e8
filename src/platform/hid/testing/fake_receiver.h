// A scripted HID backend and the 2.4 GHz receiver behind it, for the receiver transport and
// device. The backend enumerates a fixed list of interfaces, answers the registry walk from a
// table, and opens handles whose reads block on a queue of input reports. The receiver reacts to
// the commands written to its command interface as the real one does: identity, key-poll
// replies, and a paced voice stream between voice start and voice stop.
//
// Every call on a handle checks that no other call on the same handle is running (the real
// library frees the handle's error text in every call) and records an overlap otherwise.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "platform/hid/hid.h"

namespace korvalune::platform {

using Bytes = std::vector<std::uint8_t>;

// A backend owned by a shared_ptr stays alive while a device it opened is still open: a
// transport may close its last device on its own thread after the test has let go of it.
class FakeHidBackend : public HidBackend, public std::enable_shared_from_this<FakeHidBackend> {
 public:
  // How the next opens of a path fail.
  enum class OpenFailure { kError, kPermission, kThrow };
  struct WriteRecord {
    std::string path;
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };

  FakeHidBackend();
  ~FakeHidBackend() override;

  // Script.
  void SetEntries(std::vector<HidDeviceInfo> entries);
  void SetAncestor(std::uint64_t entry, std::uint64_t usb_device);
  void FailOpen(const std::string& path, OpenFailure how, std::string text);
  void FailInit(std::string text);
  void LiftOpenFailure(const std::string& path);
  // Queues an input report on the open handle of path (dropped when it is not open).
  void Queue(const std::string& path, Bytes report);
  // Both handles fail every read and write from now on.
  void Unplug();
  // The next n writes fail.
  void FailWrites(int n);
  // The next n writes of the command with this code (byte 1) fail.
  void FailCommand(std::uint8_t code, int n);
  // The next n reads of path fail at once.
  void FailReads(const std::string& path, int n);
  // Closing a handle takes this long.
  void SetCloseDelay(std::chrono::milliseconds d);
  // Closing the handle of path reports this error (the handle closes all the same).
  void FailClose(const std::string& path, std::string text);

  // Observation.
  std::vector<WriteRecord> Writes() const;
  std::vector<Bytes> WritesTo(const std::string& path) const;
  std::vector<std::string> Closes() const;
  int OpenHandles() const;
  // Library reads on path since it was last opened (waits are not library calls).
  int ReadCalls(const std::string& path) const;
  // Waits for input on path that have ended since it was last opened.
  int WaitCalls(const std::string& path) const;
  bool Overlapped() const { return overlapped_.load(); }
  int InitCalls() const;

  // HidBackend.
  base::Error Init() override;
  void SetOpenExclusive(bool exclusive) override;
  base::Result<std::vector<HidDeviceInfo>> Enumerate(std::uint16_t vendor,
                                                     std::uint16_t product) override;
  base::Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) override;
  std::uint64_t USBHostAncestor(std::uint64_t entry_id) override;

  struct HandleState;

 protected:
  // Called after every successful write to path, without the backend's lock.
  virtual void OnWrite(const std::string& path, const Bytes& report);

  mutable base::Mutex mu_;

 private:
  friend class FakeHidDevice;
  base::Result<std::size_t> Read(HandleState& h, std::span<std::uint8_t> buf, int timeout_ms)
      KORVALUNE_EXCLUDES(mu_);
  base::Result<HidWait> WaitReadable(HandleState& h, int timeout_ms) KORVALUNE_EXCLUDES(mu_);
  void Wake(HandleState& h) KORVALUNE_EXCLUDES(mu_);
  base::Result<std::size_t> Write(HandleState& h, std::span<const std::uint8_t> report)
      KORVALUNE_EXCLUDES(mu_);
  base::Error Close(HandleState& h) KORVALUNE_EXCLUDES(mu_);

  std::vector<HidDeviceInfo> entries_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::uint64_t> ancestors_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, std::pair<OpenFailure, std::string>> open_failures_
      KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, std::string> close_failures_ KORVALUNE_GUARDED_BY(mu_);
  std::optional<std::string> init_failure_ KORVALUNE_GUARDED_BY(mu_);
  int init_calls_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<HandleState>> open_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<WriteRecord> writes_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> closes_ KORVALUNE_GUARDED_BY(mu_);
  bool unplugged_ KORVALUNE_GUARDED_BY(mu_) = false;
  int fail_writes_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::map<std::string, int> fail_reads_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::uint8_t, int> fail_commands_ KORVALUNE_GUARDED_BY(mu_);
  std::chrono::milliseconds close_delay_ KORVALUNE_GUARDED_BY(mu_){0};
  std::atomic<bool> overlapped_{false};
};

// How the receiver sends its voice stream.
struct FakeVoiceOptions {
  // Pause after each segment (header and its two packets).
  std::chrono::microseconds pace{200};
  bool strip_report_number = false;  // 16-byte voice packets
  bool duplicate_headers = false;    // every header sent twice in a row
  int drop_second_half_every = 0;    // drop the second half of every n-th segment
};

// One receiver: command interface "DevSrvsID:101" and voice interface "DevSrvsID:102", both
// under the USB device 100. The replies to commands travel over the receiver's own radio thread
// (started with the receiver): each arrives kReplyLatency after the write that asked for it, so
// never inside that write, as with a real receiver, whose reply comes over the air afterwards.
class FakeReceiver : public FakeHidBackend {
 public:
  static constexpr const char* kCommandPath = "DevSrvsID:101";
  static constexpr const char* kVoicePath = "DevSrvsID:102";
  static constexpr std::chrono::milliseconds kReplyLatency{1};

  FakeReceiver();
  ~FakeReceiver() override;

  // Script.
  void SetIdentity(std::uint8_t model, std::array<std::uint8_t, 3> id);
  void SetMouseAbsent(bool absent);  // no identity reply
  void SetKeys(std::uint8_t mask);
  void SetPollSilent(bool silent);  // no key-poll replies
  void SilenceCommandInterface();   // nothing more arrives on the command interface
  // The ADPCM stream sent between voice start and voice stop (whole 34-byte segments).
  void SetVoiceStream(Bytes adpcm, FakeVoiceOptions options = {});
  // A report that is not part of the protocol.
  void Foreign(Bytes report);
  // How long WaitVoiceSent waits: long enough for a loaded machine under a sanitizer, short
  // enough that a stuck stream reports instead of hanging.
  static constexpr std::chrono::seconds kVoiceBound{10};

  // Waits until the voice stream has been sent completely; false when it was not sent within
  // kVoiceBound.
  [[nodiscard]] bool WaitVoiceSent();
  // Voice segments (34 bytes of the stream each) sent since the last voice start.
  std::int64_t VoiceSegmentsSent() const { return segments_sent_.load(); }

 protected:
  void OnWrite(const std::string& path, const Bytes& report) override;

 private:
  void StopPacer();
  // Sends a reply to a command over the radio.
  void Reply(Bytes report) KORVALUNE_EXCLUDES(radio_mu_);
  void RunRadio() KORVALUNE_EXCLUDES(radio_mu_);

  // Guards the receiver's script.
  base::Mutex rx_mu_ KORVALUNE_ACQUIRED_BEFORE(mu_);
  std::uint8_t model_ KORVALUNE_GUARDED_BY(rx_mu_) = 2;
  std::array<std::uint8_t, 3> id_ KORVALUNE_GUARDED_BY(rx_mu_){0x0A, 0x1B, 0xFF};
  bool mouse_absent_ KORVALUNE_GUARDED_BY(rx_mu_) = false;
  std::uint8_t keys_ KORVALUNE_GUARDED_BY(rx_mu_) = 0;
  bool poll_silent_ KORVALUNE_GUARDED_BY(rx_mu_) = false;
  bool command_silent_ KORVALUNE_GUARDED_BY(rx_mu_) = false;
  Bytes voice_stream_ KORVALUNE_GUARDED_BY(rx_mu_);
  FakeVoiceOptions voice_options_ KORVALUNE_GUARDED_BY(rx_mu_);
  base::NamedThread pacer_ KORVALUNE_GUARDED_BY(rx_mu_);
  std::shared_ptr<std::atomic<bool>> pacer_stop_ KORVALUNE_GUARDED_BY(rx_mu_);
  // The replies on their way, due in order; taken alone.
  base::Mutex radio_mu_;
  base::CondVar radio_cv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> in_flight_
      KORVALUNE_GUARDED_BY(radio_mu_);
  bool radio_stop_ KORVALUNE_GUARDED_BY(radio_mu_) = false;
  base::NamedThread radio_;
  std::atomic<bool> voice_sent_{false};
  std::atomic<std::int64_t> segments_sent_{0};
};

}  // namespace korvalune::platform
