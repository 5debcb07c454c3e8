#include "device/dongle24g_transport.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/format.h"
#include "base/text.h"
#include "base/thread.h"
#include "log/plain.h"

namespace korvalune::device {

using namespace std::chrono_literals;

const base::Error& ErrDongle24GNotFound() {
  static const base::Error e("2.4G USB dongle not found");
  return e;
}
const base::Error& ErrDongle24GPermissionDenied() {
  static const base::Error e("2.4G dongle open denied by system permission");
  return e;
}
const base::Error& ErrDongle24GTransportDisconnected() {
  static const base::Error e("2.4G transport disconnected");
  return e;
}

namespace {

constexpr std::string_view kRegistryPrefix = "DevSrvsID:";

int WholeMilliseconds(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

std::string HexSpaced(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += base::Sprintf("%02X", b[i]);
  }
  return out;
}

}  // namespace

base::Error Dongle24GGuardHIDPanic(std::string_view name, const std::function<base::Error()>& op) {
  try {
    return op();
  } catch (const std::exception& e) {
    return base::Errorf("%s: hidapi panic: %v", name, e.what());
  } catch (...) {
    return base::Errorf("%s: hidapi panic: %v", name, "unknown exception");
  }
}

base::Error Dongle24GInitHID(platform::HidBackend& backend) {
  if (base::Error err = backend.Init()) return base::Errorf("hidapi init: %w", err);
  backend.SetOpenExclusive(false);
  return {};
}

base::Result<std::uint64_t> Dongle24GReceiverID(platform::HidBackend& backend,
                                                std::string_view path) {
  if (path.size() < kRegistryPrefix.size() || !path.starts_with(kRegistryPrefix)) {
    return std::unexpected(base::Error("unsupported macOS HID registry path"));
  }
  const std::string_view digits = path.substr(kRegistryPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(base::Error("invalid macOS HID registry ID"));
  }
  const std::uint64_t receiver = backend.USBHostAncestor(id);
  if (receiver == 0) {
    return std::unexpected(base::Error("2.4G HID interface has no live physical USB ancestor"));
  }
  return receiver;
}

base::Result<Dongle24GPaths> Dongle24GSelectHidapiPaths(
    const std::vector<platform::HidDeviceInfo>& devices, const Dongle24GReceiverIDResolver& id) {
  auto cmd = std::find_if(devices.begin(), devices.end(), [](const platform::HidDeviceInfo& d) {
    return d.usage_page == kDongle24GCommandUsagePage;
  });
  if (cmd == devices.end()) return Dongle24GPaths{};
  auto cmd_id = id(cmd->path);
  if (!cmd_id) return std::unexpected(base::Errorf("resolve command receiver: %w", cmd_id.error()));
  for (const auto& d : devices) {
    if (d.usage_page != kDongle24GVoiceUsagePage) continue;
    auto voice_id = id(d.path);
    if (!voice_id) {
      return std::unexpected(base::Errorf("resolve voice receiver: %w", voice_id.error()));
    }
    if (*voice_id == *cmd_id) return Dongle24GPaths{cmd->path, d.path};
  }
  return Dongle24GPaths{cmd->path, ""};
}

base::Result<Dongle24GPaths> Dongle24GFindHidapiPaths(platform::HidBackend& backend) {
  if (base::Error err = Dongle24GInitHID(backend)) return std::unexpected(err);
  auto devices = backend.Enumerate(kDongle24GVendorID, kDongle24GProductID);
  if (!devices) {
    return std::unexpected(base::Errorf("enumerate 2.4G dongle: %w", devices.error()));
  }
  return Dongle24GSelectHidapiPaths(
      *devices, [&](const std::string& path) { return Dongle24GReceiverID(backend, path); });
}

// Holds lifecycle_mu_ for a scope and, on release, wakes a command reader waiting for it
// (HandlePollDisconnected). The notice is given under lifecycle_wait_mu_, which the reader
// holds from its failed try to its wait, so a release between the two is never missed.
class KORVALUNE_SCOPED_CAPABILITY Dongle24GHidapiTransport::LifecycleLock {
 public:
  explicit LifecycleLock(Dongle24GHidapiTransport& t) KORVALUNE_ACQUIRE(t.lifecycle_mu_) : t_(t) {
    t_.lifecycle_mu_.Lock();
  }
  // For a lock already taken with TryLock.
  LifecycleLock(Dongle24GHidapiTransport& t, std::adopt_lock_t) KORVALUNE_REQUIRES(t.lifecycle_mu_)
      : t_(t) {}
  ~LifecycleLock() KORVALUNE_RELEASE() {
    t_.lifecycle_mu_.Unlock();
    { base::MutexLock wait(t_.lifecycle_wait_mu_); }
    t_.lifecycle_cv_.NotifyAll();
  }
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;

 private:
  Dongle24GHidapiTransport& t_;
};

// One open interface. Every library call on it, and the copy of its error text, runs under
// the handle's call lock: the library frees and replaces a handle's error text in each read and
// write, so two calls at once would free it twice. A reader sleeps in the interface's wait,
// which makes no library call and holds no lock, so a write never waits for a sleeping reader;
// the library is read only without waiting, once a report is there.
class Dongle24GHidapiTransport::Handle {
 public:
  explicit Handle(std::unique_ptr<platform::HidDevice> dev) : dev_(std::move(dev)) {}

  // One report within timeout: its length, 0 when none came in the whole time (or when stop
  // ended the wait).
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, base::Duration timeout,
                                 const base::Context* stop = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (stop && stop->Done()) return 0;
      base::Result<std::size_t> r = 0;
      {
        CallLock lock(*this, false);
        r = dev_->ReadTimeout(buf, 0);
      }
      if (!r || *r > 0) return r;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return 0;
      // Whole milliseconds, rounded up: a wait never ends before the deadline.
      const int ms = WholeMilliseconds(left + std::chrono::microseconds(999));
      auto woke = dev_->WaitReadable(ms);
      if (!woke) return std::unexpected(woke.error());
      // Nothing came in the whole time: no need to ask the library (the next read looks first).
      if (*woke == platform::HidWait::kTimeout && std::chrono::steady_clock::now() >= deadline) {
        return 0;
      }
    }
  }

  // Ends a sleeping Read early (it then looks at its stop signal).
  void Wake() { dev_->Wake(); }

  base::Error Write(std::span<const std::uint8_t> report) {
    CallLock lock(*this, true);
    auto r = dev_->Write(report);
    return r ? base::Error{} : r.error();
  }

  base::Error Close() {
    CallLock lock(*this, true);
    return dev_->Close();
  }

 private:
  class CallLock {
   public:
    CallLock(Handle& h, bool priority) : h_(h) {
      base::MutexLock lock(h_.mu_);
      if (priority) ++h_.waiting_;
      h_.cv_.Wait(h_.mu_, [&] { return !h_.busy_ && (priority || h_.waiting_ == 0); });
      if (priority) --h_.waiting_;
      h_.busy_ = true;
    }
    ~CallLock() {
      {
        base::MutexLock lock(h_.mu_);
        h_.busy_ = false;
      }
      h_.cv_.NotifyAll();
    }

   private:
    Handle& h_;
  };

  std::unique_ptr<platform::HidDevice> dev_;
  base::Mutex mu_;  // guards busy_ and waiting_; taken alone
  base::CondVar cv_;
  bool busy_ = false;
  int waiting_ = 0;  // writes and closes waiting for the call lock
};

// What one connection owns: its interfaces, its stop signal and its workers.
struct Dongle24GHidapiTransport::Connection {
  std::shared_ptr<Handle> cmd;
  // Absent without a voice interface, and once the voice reader closed it; its reader writes
  // it under the transport's mu_, others read it under mu_ or after joining the workers.
  std::shared_ptr<Handle> voice;
  base::Context stop = base::Context::Background();
  base::CancelFunc cancel;
  std::vector<base::NamedThread> workers;  // the readers, for the connection
  base::BlockingRepeatingTask poller;      // the key-poll sender, for the connection
};

Dongle24GHidapiTransport::Dongle24GHidapiTransport(Dongle24GTransportOptions options)
    : options_(std::move(options)), poll_sequence_("rx-poll", *options_.clock) {}

std::shared_ptr<Dongle24GHidapiTransport> Dongle24GHidapiTransport::Create(
    Dongle24GTransportOptions options) {
  return std::shared_ptr<Dongle24GHidapiTransport>(
      new Dongle24GHidapiTransport(std::move(options)));
}

// No connection is open here: its workers would still hold the transport.
Dongle24GHidapiTransport::~Dongle24GHidapiTransport() { cleanups_.Join(); }

base::Result<Dongle24GDeviceInfo> Dongle24GHidapiTransport::Connect(const base::Context& ctx) {
  LifecycleLock lifecycle(*this);
  std::shared_ptr<base::OneShotEvent> cleanup;
  {
    base::MutexLock lock(mu_);
    cleanup = cleanup_done_;
  }
  if (cleanup && !cleanup->Wait(ctx)) return std::unexpected(ctx.Err());
  {
    base::MutexLock lock(mu_);
    if (connected_ || conn_) {
      return std::unexpected(base::Error("2.4G transport connection already active"));
    }
  }
  platform::HidBackend& backend = *options_.backend;
  auto paths = Dongle24GFindHidapiPaths(backend);
  if (!paths) return std::unexpected(paths.error());
  if (paths->command.empty()) return std::unexpected(ErrDongle24GNotFound());
  if (base::Error err = ctx.Err()) return std::unexpected(err);

  std::unique_ptr<platform::HidDevice> cmd_dev;
  base::Error err = Dongle24GGuardHIDPanic("open command channel", [&] {
    auto r = backend.OpenPath(paths->command);
    if (!r) return r.error();
    cmd_dev = std::move(*r);
    return base::Error{};
  });
  if (err) {
    if (base::ToLowerASCII(err.Message()).find("not permitted") != std::string::npos ||
        base::Is(err, platform::ErrHidPermissionDenied())) {
      return std::unexpected(base::Errorf("%w: %v", ErrDongle24GPermissionDenied(), err));
    }
    return std::unexpected(base::Errorf("open 2.4G command channel: %w", err));
  }
  auto cmd = std::make_shared<Handle>(std::move(cmd_dev));

  // The identity query; the interface is closed again when it fails.
  auto info = [&]() -> base::Result<Dongle24GDeviceInfo> {
    const auto query = Dongle24GCommand(kDongle24GCmdInfo);
    if (base::Error e =
            Dongle24GGuardHIDPanic("send device info query", [&] { return cmd->Write(query); })) {
      return std::unexpected(base::Errorf("send device info query: %w", e));
    }
    const auto deadline = options_.clock->Now() + options_.timing.info_timeout;
    auto read = [&](std::span<std::uint8_t> buf,
                    base::Duration timeout) -> base::Result<std::size_t> {
      base::Result<std::size_t> n = 0;
      base::Error e = Dongle24GGuardHIDPanic("read device info", [&] {
        n = cmd->Read(buf, timeout);
        return n ? base::Error{} : n.error();
      });
      if (e) return std::unexpected(e);
      return n;
    };
    return Dongle24GReadDeviceInfo(read, deadline, *options_.clock);
  }();
  if (!info) {
    if (base::Error e = cmd->Close()) log::Printf("2.4G close command channel: %v", e);
    return info;
  }

  std::shared_ptr<Handle> voice;
  if (!paths->voice.empty()) {
    std::unique_ptr<platform::HidDevice> voice_dev;
    base::Error verr = Dongle24GGuardHIDPanic("open voice channel", [&] {
      auto r = backend.OpenPath(paths->voice);
      if (!r) return r.error();
      voice_dev = std::move(*r);
      return base::Error{};
    });
    if (verr) {
      log::Printf("2.4G voice interface unavailable: %v", verr);
    } else {
      voice = std::make_shared<Handle>(std::move(voice_dev));
    }
  }

  auto conn = std::make_shared<Connection>();
  conn->cmd = cmd;
  conn->voice = voice;
  std::tie(conn->stop, conn->cancel) = base::WithCancel(base::Context::Background());
  {
    base::MutexLock lock(mu_);
    conn_ = conn;
    connected_ = true;
    info_ = *info;
  }
  SetButtonPollSuspended(false);
  auto self = shared_from_this();
  conn->workers.push_back(
      base::NamedThread("rx-command", [self, conn] { self->CommandReader(conn); }));
  StartPollSender(conn);
  if (voice)
    conn->workers.push_back(
        base::NamedThread("rx-voice", [self, conn] { self->VoiceReader(conn); }));
  return *info;
}

void Dongle24GHidapiTransport::TeardownLocked(bool notify) {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Handle> voice;
  std::shared_ptr<base::OneShotEvent> done;
  std::function<void()> on_disconnect;
  {
    base::MutexLock lock(mu_);
    connected_ = false;
    conn = std::exchange(conn_, nullptr);
    if (!conn) return;
    voice = conn->voice;
    done = cleanup_done_ = std::make_shared<base::OneShotEvent>();
    if (notify) on_disconnect = on_disconnect_;
  }
  conn->cancel();
  // The poll under way, if any, waits for write_mu_ (held here): the clean-up waits for it.
  conn->poller.RequestStop();
  // The readers sleep until a report comes: wake them to see the stop.
  conn->cmd->Wake();
  if (voice) voice->Wake();
  voice.reset();
  // The clean-up holds the transport until the connection's workers, which hold it too, have
  // ended: the last of them never has to wait for the clean-up that joins it.
  cleanups_.Post([self = weak_from_this().lock(), conn, done, on_disconnect]() mutable {
    conn->poller.Stop();
    for (auto& t : conn->workers) t.Join();
    if (conn->voice) {
      if (base::Error e = conn->voice->Close()) log::Printf("2.4G close voice channel: %v", e);
    }
    if (base::Error e = conn->cmd->Close()) log::Printf("2.4G close command channel: %v", e);
    done->Set();
    if (on_disconnect) on_disconnect();
    // The interfaces go before the transport may.
    conn.reset();
    on_disconnect = nullptr;
  });
}

void Dongle24GHidapiTransport::Disconnect() {
  LifecycleLock lifecycle(*this);
  base::MutexLock write(write_mu_);
  TeardownLocked(false);
}

void Dongle24GHidapiTransport::HandlePollDisconnected(const std::shared_ptr<Connection>& conn) {
  // A Connect may hold the lifecycle lock while it waits for this very connection's clean-up:
  // once the connection has been stopped there is nothing left to do here.
  {
    base::ContextWait wait(conn->stop, lifecycle_wait_mu_, lifecycle_cv_);
    base::MutexLock lock(lifecycle_wait_mu_);
    while (!lifecycle_mu_.TryLock()) {
      if (wait.Ended()) return;
      wait.Once(lifecycle_wait_mu_);
    }
  }
  LifecycleLock lifecycle(*this, std::adopt_lock);
  TeardownLostLocked(conn);
}

void Dongle24GHidapiTransport::TeardownLostLocked(const std::shared_ptr<Connection>& conn) {
  base::MutexLock write(write_mu_);
  {
    base::MutexLock lock(mu_);
    if (!connected_ || conn_ != conn) return;
  }
  TeardownLocked(true);
}

bool Dongle24GHidapiTransport::HasVoice() {
  base::MutexLock lock(mu_);
  return conn_ && conn_->voice;
}

bool Dongle24GHidapiTransport::IsConnected() {
  base::MutexLock lock(mu_);
  return connected_;
}

void Dongle24GHidapiTransport::OnButtonState(ReportHandler handler) {
  base::MutexLock lock(mu_);
  on_button_ = std::move(handler);
}
void Dongle24GHidapiTransport::OnDisconnected(std::function<void()> handler) {
  base::MutexLock lock(mu_);
  on_disconnect_ = std::move(handler);
}
void Dongle24GHidapiTransport::OnVoiceB540(ReportHandler handler) {
  base::MutexLock lock(mu_);
  on_voice_b540_ = std::move(handler);
}
void Dongle24GHidapiTransport::OnVoicePkt(ReportHandler handler) {
  base::MutexLock lock(mu_);
  on_voice_pkt_ = std::move(handler);
}

void Dongle24GHidapiTransport::SetButtonPollSuspended(bool suspended) {
  poll_suspended_.store(suspended);
}

namespace {

// Pads with zeros or cuts to the 8 bytes of an output report.
std::array<std::uint8_t, kDongle24GCommandSize> OutputReport(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, kDongle24GCommandSize> out{};
  std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
  return out;
}

base::Error WriteReport(const std::shared_ptr<Dongle24GHidapiTransport::Handle>& dev,
                        std::span<const std::uint8_t> bytes);

}  // namespace

base::Error Dongle24GHidapiTransport::SendCommand(std::span<const std::uint8_t> command) {
  if (!IsConnected()) return ErrDongle24GTransportDisconnected();
  base::MutexLock write(write_mu_);
  std::shared_ptr<Handle> cmd;
  {
    base::MutexLock lock(mu_);
    if (conn_) cmd = conn_->cmd;
  }
  return WriteReport(cmd, command);
}

base::Error Dongle24GHidapiTransport::SendReportForConnection(
    const std::shared_ptr<Connection>& conn, std::span<const std::uint8_t> report) {
  base::MutexLock write(write_mu_);
  {
    base::MutexLock lock(mu_);
    if (!connected_ || conn_ != conn) return ErrDongle24GTransportDisconnected();
  }
  return WriteReport(conn->cmd, report);
}

namespace {

base::Error WriteReport(const std::shared_ptr<Dongle24GHidapiTransport::Handle>& dev,
                        std::span<const std::uint8_t> bytes) {
  if (!dev) return ErrDongle24GTransportDisconnected();
  const auto report = OutputReport(bytes);
  base::Error err =
      Dongle24GGuardHIDPanic("write command report", [&] { return dev->Write(report); });
  if (err) return base::Errorf("HID output report failed: %w", err);
  return {};
}

}  // namespace

void Dongle24GHidapiTransport::StartPollSender(const std::shared_ptr<Connection>& conn) {
  const auto poll = Dongle24GCommand(kDongle24GCmdPoll);
  const base::Duration interval = options_.timing.poll;
  base::Clock* clock = options_.clock;
  // The slots are fixed: each run answers the time left to the next one, so a slow write does
  // not move the later polls; a write that overran its slot is followed at once by the next.
  // The runs hold the transport, as the readers do; the connection, which holds the sender,
  // only while a run lasts. The sequence serves the sender alone: each run is one of its tasks,
  // so a poll wakes one thread.
  conn->poller.Start(
      poll_sequence_, interval,
      [self = shared_from_this(), weak = std::weak_ptr<Connection>(conn), poll, interval, clock,
       next = clock->Now() + interval]() mutable -> std::optional<base::Duration> {
        auto conn = weak.lock();
        if (!conn || conn->stop.Done()) return std::nullopt;
        // A failed poll is not an error of its own: the command reader notices a dead link.
        if (!self->poll_suspended_.load()) self->SendReportForConnection(conn, poll).IgnoreError();
        next += interval;
        return std::max<base::Duration>(next - clock->Now(), base::Duration::zero());
      });
}

void Dongle24GHidapiTransport::CommandReader(const std::shared_ptr<Connection>& conn) {
  int failures = 0;
  for (;;) {
    if (conn->stop.Done()) return;
    Bytes buf(kDongle24GReadBufferSize);
    base::Result<std::size_t> n = 0;
    base::Error err = Dongle24GGuardHIDPanic("read command report", [&] {
      n = conn->cmd->Read(buf, options_.timing.command_read, &conn->stop);
      if (!n) return n.error();
      if (*n == 0) return base::Error("read timeout");
      return base::Error{};
    });
    if (err) {
      if (conn->stop.Done()) return;
      if (++failures >= options_.timing.fail_limit) {
        log::Printf("2.4G 命令通道连续 %d 次读取失败，判定断连", failures);
        HandlePollDisconnected(conn);
        return;
      }
      continue;
    }
    failures = 0;
    buf.resize(std::min(*n, buf.size()));
    if (buf.empty()) continue;
    if (buf[0] != kDongle24GReportID) {
      LogUnexpectedReport(buf);
      continue;
    }
    if (buf.size() < 2) continue;
    ReportHandler handler;
    if (buf[1] == kDongle24GCmdPoll) {
      LogButtonReplyChange(buf);
      base::MutexLock lock(mu_);
      handler = on_button_;
    } else if (buf[1] == kDongle24GVoiceHeader) {
      base::MutexLock lock(mu_);
      handler = on_voice_b540_;
    }
    if (handler) handler(buf);
  }
}

void Dongle24GHidapiTransport::VoiceReader(const std::shared_ptr<Connection>& conn) {
  Bytes buf(kDongle24GReadBufferSize);
  int failures = 0;
  for (;;) {
    if (conn->stop.Done()) return;
    base::Result<std::size_t> n = 0;
    base::Error err = Dongle24GGuardHIDPanic("read voice report", [&] {
      n = conn->voice->Read(buf, options_.timing.voice_read, &conn->stop);
      return n ? base::Error{} : n.error();
    });
    if (err) {
      if (conn->stop.Done()) return;
      // An interface that keeps failing would keep this reader busy: after a few failures in
      // a row it is closed, and the link goes on without voice.
      if (++failures >= options_.timing.fail_limit) {
        CloseVoice(conn, err);
        return;
      }
      if (!options_.clock->Sleep(options_.timing.voice_failure_pause, conn->stop)) return;
      continue;
    }
    failures = 0;
    if (*n == 0) continue;
    Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(*n, buf.size())));
    // The HID layer may deliver a packet without its report number.
    if (pkt.size() == kDongle24GVoicePacketSize - 1 && pkt[0] != 0) pkt.insert(pkt.begin(), 0);
    ReportHandler handler;
    {
      base::MutexLock lock(mu_);
      handler = on_voice_pkt_;
    }
    if (handler) handler(pkt);
  }
}

void Dongle24GHidapiTransport::CloseVoice(const std::shared_ptr<Connection>& conn,
                                          const base::Error& err) {
  log::Printf("2.4G voice interface unavailable: %v", err);
  std::shared_ptr<Handle> voice;
  {
    base::MutexLock lock(mu_);
    voice = std::exchange(conn->voice, nullptr);
  }
  if (base::Error e = voice->Close()) log::Printf("2.4G close voice channel: %v", e);
}

void Dongle24GHidapiTransport::LogUnexpectedReport(std::span<const std::uint8_t> report) {
  base::MutexLock lock(log_mu_);
  ++unexpected_count_;
  const auto now = options_.clock->Now();
  if (unexpected_count_ != 1 && now - unexpected_last_log_ < options_.timing.foreign_log_interval) {
    return;
  }
  unexpected_last_log_ = now;
  log::Printf("2.4G FFB5 非 B5 报文: %s (累计 %d 条)",
              HexSpaced(report.first(std::min<std::size_t>(report.size(), 8))), unexpected_count_);
}

void Dongle24GHidapiTransport::LogButtonReplyChange(std::span<const std::uint8_t> report) {
  std::array<std::uint8_t, 8> prefix{};
  std::copy_n(report.begin(), std::min(report.size(), prefix.size()), prefix.begin());
  base::MutexLock lock(log_mu_);
  if (button_reply_logged_ && prefix == last_button_reply_) return;
  button_reply_logged_ = true;
  last_button_reply_ = prefix;
  log::Printf("2.4G B5 32 应答内容变化: %s", HexSpaced(prefix));
}

}  // namespace korvalune::device
