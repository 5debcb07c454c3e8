// The receiver's HID transport: finds the receiver's command and voice interfaces (paired by
// the USB device they hang off), opens them shared, reads the mouse's identity, then runs a poll
// sender (key poll every 150 ms, each a write on the transport's poll sequence), a command reader
// (key-poll replies and voice headers) and a voice reader (voice packets). The readers sleep
// until a report comes (or their read time ends), so an idle link costs a wake-up per report.
// Eight failed command reads in a row are a lost link; eight failed voice reads in a row
// (time-outs aside) close the voice interface alone, and the link goes on without voice. Closing
// happens on a clean-up worker: workers joined, voice closed, then command, then the lost-link
// callback.
//
// Threads: the public operations come from the device's threads. Key-poll replies and voice
// headers are handed over on the command reader, voice packets on the voice reader, the lost
// link on the clean-up worker. No lock of the transport is held while a callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking_pool.h"
#include "base/blocking_repeating_task.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sequence.h"
#include "base/sync.h"
#include "device/dongle24g_protocol.h"
#include "platform/hid/hid.h"

namespace korvalune::device {

// "2.4G USB dongle not found": no command interface is present.
const base::Error& ErrDongle24GNotFound();
// "2.4G dongle open denied by system permission"; found by identity inside the returned error.
const base::Error& ErrDongle24GPermissionDenied();
// "2.4G transport disconnected".
const base::Error& ErrDongle24GTransportDisconnected();

// Every duration of the receiver's link, with the product values.
struct Dongle24GTiming {
  base::Duration poll = std::chrono::milliseconds(150);
  base::Duration command_read = std::chrono::milliseconds(200);
  base::Duration voice_read = std::chrono::milliseconds(500);
  // Failed reads in a row that end the link (command) or the voice interface (voice).
  int fail_limit = 8;
  // The pause after a failed voice read.
  base::Duration voice_failure_pause = std::chrono::milliseconds(20);
  base::Duration info_timeout = std::chrono::seconds(2);
  // The device's bound on the wait for the previous clean-up.
  base::Duration connect_wait = std::chrono::seconds(5);
  base::Duration reconnect_pause = std::chrono::seconds(2);
  base::Duration foreign_log_interval = std::chrono::seconds(5);
};

class Dongle24GTransport {
 public:
  using ReportHandler = std::function<void(const Bytes&)>;
  virtual ~Dongle24GTransport() = default;
  // Opens the receiver and starts the workers; ctx bounds the wait for the previous clean-up.
  virtual base::Result<Dongle24GDeviceInfo> Connect(const base::Context& ctx) = 0;
  // Stops the workers and closes in the background; never calls the lost-link callback.
  virtual void Disconnect() = 0;
  virtual bool HasVoice() = 0;
  virtual bool IsConnected() = 0;
  virtual void OnButtonState(ReportHandler handler) = 0;
  virtual void OnDisconnected(std::function<void()> handler) = 0;
  virtual void OnVoiceB540(ReportHandler handler) = 0;
  virtual void OnVoicePkt(ReportHandler handler) = 0;
  virtual base::Error SendCommand(std::span<const std::uint8_t> command) = 0;
  virtual void SetButtonPollSuspended(bool suspended) = 0;
};

// Runs op; an exception thrown inside becomes "<name>: hidapi panic: <what>". Only exceptions
// can be caught this way: a crash of the library's own memory handling cannot.
base::Error Dongle24GGuardHIDPanic(std::string_view name, const std::function<base::Error()>& op);

// Starts the HID library (the backend remembers the first result) and switches exclusive
// opening off; "hidapi init: %w" on failure.
base::Error Dongle24GInitHID(platform::HidBackend& backend);

struct Dongle24GPaths {
  std::string command;  // empty: no receiver
  std::string voice;    // empty: no voice interface of the same receiver
  friend bool operator==(const Dongle24GPaths&, const Dongle24GPaths&) = default;
};
using Dongle24GReceiverIDResolver = std::function<base::Result<std::uint64_t>(const std::string&)>;

// The pairing rule: the first command interface, and the first voice interface under the same
// USB device.
base::Result<Dongle24GPaths> Dongle24GSelectHidapiPaths(
    const std::vector<platform::HidDeviceInfo>& devices, const Dongle24GReceiverIDResolver& id);
// The USB device above the interface at a "DevSrvsID:<n>" path.
base::Result<std::uint64_t> Dongle24GReceiverID(platform::HidBackend& backend,
                                                std::string_view path);
base::Result<Dongle24GPaths> Dongle24GFindHidapiPaths(platform::HidBackend& backend);

struct Dongle24GTransportOptions {
  platform::HidBackend* backend = &platform::HidapiBackend();
  Dongle24GTiming timing;
  base::Clock* clock = &base::RealClock();
};

// The workers of a connection hold the transport, so it lives until its last connection has
// been closed; its owner disconnects it when letting it go.
class Dongle24GHidapiTransport final
    : public Dongle24GTransport,
      public std::enable_shared_from_this<Dongle24GHidapiTransport> {
 public:
  static std::shared_ptr<Dongle24GHidapiTransport> Create(Dongle24GTransportOptions options = {});
  // Joins the clean-up workers (or lets the one it runs on finish by itself).
  ~Dongle24GHidapiTransport() override;

  base::Result<Dongle24GDeviceInfo> Connect(const base::Context& ctx) override;
  void Disconnect() override;
  bool HasVoice() override;
  bool IsConnected() override;
  void OnButtonState(ReportHandler handler) override;
  void OnDisconnected(std::function<void()> handler) override;
  void OnVoiceB540(ReportHandler handler) override;
  void OnVoicePkt(ReportHandler handler) override;
  base::Error SendCommand(std::span<const std::uint8_t> command) override;
  void SetButtonPollSuspended(bool suspended) override;

  class Handle;
  struct Connection;
  class LifecycleLock;

 private:
  explicit Dongle24GHidapiTransport(Dongle24GTransportOptions options);
  // Starts the connection's key-poll sender: a poll every poll interval, on fixed slots.
  void StartPollSender(const std::shared_ptr<Connection>& conn);
  void CommandReader(const std::shared_ptr<Connection>& conn);
  void VoiceReader(const std::shared_ptr<Connection>& conn);
  // Closes the voice interface of a running connection (its reader gave up on it).
  void CloseVoice(const std::shared_ptr<Connection>& conn, const base::Error& err)
      KORVALUNE_EXCLUDES(mu_);
  void HandlePollDisconnected(const std::shared_ptr<Connection>& conn)
      KORVALUNE_EXCLUDES(lifecycle_mu_);
  // The lost link's teardown, when conn is still the connection of the record.
  void TeardownLostLocked(const std::shared_ptr<Connection>& conn)
      KORVALUNE_REQUIRES(lifecycle_mu_);
  // Takes the connection out of the record and starts its clean-up; true when there was one.
  void TeardownLocked(bool notify) KORVALUNE_REQUIRES(lifecycle_mu_, write_mu_);
  base::Error SendReportForConnection(const std::shared_ptr<Connection>& conn,
                                      std::span<const std::uint8_t> report);
  void LogUnexpectedReport(std::span<const std::uint8_t> report);
  void LogButtonReplyChange(std::span<const std::uint8_t> report);

  const Dongle24GTransportOptions options_;

  // Lock order: lifecycle_mu_, then write_mu_, then mu_. lifecycle_mu_ serialises Connect,
  // Disconnect and the lost-link handling; write_mu_ serialises command writes against a
  // teardown. A command reader only tries lifecycle_mu_, so it can give up once its own
  // connection has been stopped (a Connect may hold it while waiting for that reader).
  base::Mutex lifecycle_mu_;
  // A command reader that finds lifecycle_mu_ taken waits on lifecycle_cv_ (with
  // lifecycle_wait_mu_) for its release or its connection's stop; every release notifies.
  // Under lifecycle_wait_mu_ lifecycle_mu_ is only tried, never waited for.
  base::Mutex lifecycle_wait_mu_;
  base::CondVar lifecycle_cv_;
  base::Mutex write_mu_ KORVALUNE_ACQUIRED_AFTER(lifecycle_mu_);
  // Guards the record below and the callbacks.
  base::Mutex mu_ KORVALUNE_ACQUIRED_AFTER(lifecycle_mu_, write_mu_);
  std::shared_ptr<Connection> conn_ KORVALUNE_GUARDED_BY(mu_);
  bool connected_ KORVALUNE_GUARDED_BY(mu_) = false;
  Dongle24GDeviceInfo info_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<base::OneShotEvent> cleanup_done_ KORVALUNE_GUARDED_BY(mu_);
  ReportHandler on_button_ KORVALUNE_GUARDED_BY(mu_);
  ReportHandler on_voice_b540_ KORVALUNE_GUARDED_BY(mu_);
  ReportHandler on_voice_pkt_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void()> on_disconnect_ KORVALUNE_GUARDED_BY(mu_);

  std::atomic<bool> poll_suspended_{false};

  // Taken alone.
  base::Mutex log_mu_;
  std::array<std::uint8_t, 8> last_button_reply_ KORVALUNE_GUARDED_BY(log_mu_){};
  bool button_reply_logged_ KORVALUNE_GUARDED_BY(log_mu_) = false;
  std::uint64_t unexpected_count_ KORVALUNE_GUARDED_BY(log_mu_) = 0;
  base::SteadyTime unexpected_last_log_ KORVALUNE_GUARDED_BY(log_mu_){};

  // The key-poll senders: their timers and their runs (a blocking write each), on one thread.
  base::Sequence poll_sequence_;

  // The clean-up workers: each thread ends with its clean-up.
  base::BlockingPool cleanups_{"rx-cleanup"};
};

}  // namespace korvalune::device
