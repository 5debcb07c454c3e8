/*
 * Plays a HID library and a wireless receiver in memory, driven by a script. A write through an
 * open handle is recorded, checked against the scripted failures and then handed to the receiver,
 * which answers by queueing input reports that later reads take out. Handle state and the
 * backend's script share one mutex; the receiver adds one for its own script and another for
 * replies in flight. Command replies are delivered by a radio thread and voice segments by a pacer
 * thread, so neither is queued by the writing thread. Both threads call into the backend and must
 * be joined before it is destroyed.
 */
#include "platform/hid/testing/fake_receiver.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/thread.h"

namespace korvalune::platform {

// State of one opening of a path, shared by the backend's map and the device object. Opening the
// path again puts a fresh state in the map, so the counters restart, while the older device keeps
// its own state.
struct FakeHidBackend::HandleState {
  std::string path;
  std::deque<Bytes> input;
  bool closed = false;
  bool woken = false;
  int reads = 0;
  int waits = 0;
  base::CondVar cv;  // wakes this handle's reads and waits only
  std::atomic<int> in_call{0};
  std::string last_error;  // replaced by every call, as the library does
};

// Forwards each call to the backend with this handle's state. The destructor closes the handle
// while keep_ still holds the backend; keep_ is declared first, so it is released last. Without
// shared ownership, the backend must outlive the device.
class FakeHidDevice final : public HidDevice {
 public:
  FakeHidDevice(FakeHidBackend* backend, std::shared_ptr<FakeHidBackend::HandleState> h)
      : keep_(backend->weak_from_this().lock()), backend_(backend), h_(std::move(h)) {}
  ~FakeHidDevice() override { backend_->Close(*h_).IgnoreError(); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> report) override {
    return backend_->Write(*h_, report);
  }
  base::Result<std::size_t> ReadTimeout(std::span<std::uint8_t> buf, int timeout_ms) override {
    return backend_->Read(*h_, buf, timeout_ms);
  }
  base::Result<HidWait> WaitReadable(int timeout_ms) override {
    return backend_->WaitReadable(*h_, timeout_ms);
  }
  void Wake() override { backend_->Wake(*h_); }
  base::Error Close() override { return backend_->Close(*h_); }

 private:
  std::shared_ptr<FakeHidBackend> keep_;  // empty when the backend is not shared-owned
  FakeHidBackend* backend_;
  std::shared_ptr<FakeHidBackend::HandleState> h_;
};

namespace {

// Marks one call on a handle; a second call at the same time is an overlap.
class CallGuard {
 public:
  CallGuard(std::atomic<int>& n, std::atomic<bool>& overlapped) : n_(n) {
    // fetch_add returns the count before this call: 0 means the handle was idle, 1 means another
    // call is still inside. The flag stays set once raised.
    if (n_.fetch_add(1) != 0) overlapped.store(true);
  }
  ~CallGuard() { n_.fetch_sub(1); }

 private:
  std::atomic<int>& n_;
};

}  // namespace

FakeHidBackend::FakeHidBackend() = default;
// Users of the backend may still have released it on their own threads: the lock orders
// their last calls before the destruction.
FakeHidBackend::~FakeHidBackend() { base::MutexLock lock(mu_); }

void FakeHidBackend::SetEntries(std::vector<HidDeviceInfo> entries) {
  base::MutexLock lock(mu_);
  entries_ = std::move(entries);
}
void FakeHidBackend::SetAncestor(std::uint64_t entry, std::uint64_t usb_device) {
  base::MutexLock lock(mu_);
  ancestors_[entry] = usb_device;
}
void FakeHidBackend::FailOpen(const std::string& path, OpenFailure how, std::string text) {
  base::MutexLock lock(mu_);
  open_failures_[path] = {how, std::move(text)};
}
void FakeHidBackend::LiftOpenFailure(const std::string& path) {
  base::MutexLock lock(mu_);
  open_failures_.erase(path);
}
void FakeHidBackend::FailInit(std::string text) {
  base::MutexLock lock(mu_);
  init_failure_ = std::move(text);
}
void FakeHidBackend::FailClose(const std::string& path, std::string text) {
  base::MutexLock lock(mu_);
  close_failures_[path] = std::move(text);
}
void FakeHidBackend::Queue(const std::string& path, Bytes report) {
  std::shared_ptr<HandleState> h;
  {
    base::MutexLock lock(mu_);
    auto it = open_.find(path);
    // A report for a path that is closed or was never opened is lost, not kept for the next open.
    if (it == open_.end() || it->second->closed) return;
    h = it->second;
    h->input.push_back(std::move(report));
  }
  // The local shared_ptr keeps the state alive here, even if the path is reopened once the lock is
  // gone.
  h->cv.NotifyAll();
}
void FakeHidBackend::Unplug() {
  base::MutexLock lock(mu_);
  unplugged_ = true;
  // Sleeping reads and waits test unplugged_ in their conditions, so they must be woken to notice
  // it before their time-out.
  for (auto& [path, h] : open_) h->cv.NotifyAll();
}
void FakeHidBackend::FailReads(const std::string& path, int n) {
  base::MutexLock lock(mu_);
  fail_reads_[path] = n;
  // A sleeping WaitReadable counts a pending read failure as readable, so it must wake now. A Read
  // that is already sleeping does not look at this count again.
  if (auto it = open_.find(path); it != open_.end()) it->second->cv.NotifyAll();
}
void FakeHidBackend::SetCloseDelay(std::chrono::milliseconds d) {
  base::MutexLock lock(mu_);
  close_delay_ = d;
}
void FakeHidBackend::FailCommand(std::uint8_t code, int n) {
  // The count replaces what was left of an earlier one, and 0 cancels it.
  base::MutexLock lock(mu_);
  fail_commands_[code] = n;
}
void FakeHidBackend::FailWrites(int n) {
  base::MutexLock lock(mu_);
  fail_writes_ = n;
}

std::vector<FakeHidBackend::WriteRecord> FakeHidBackend::Writes() const {
  base::MutexLock lock(mu_);
  return writes_;
}
std::vector<Bytes> FakeHidBackend::WritesTo(const std::string& path) const {
  base::MutexLock lock(mu_);
  std::vector<Bytes> out;
  for (const auto& w : writes_) {
    if (w.path == path) out.push_back(w.bytes);
  }
  return out;
}
std::vector<std::string> FakeHidBackend::Closes() const {
  base::MutexLock lock(mu_);
  return closes_;
}
int FakeHidBackend::OpenHandles() const {
  base::MutexLock lock(mu_);
  // Closed handles stay in the map so that their call counts can still be read; they have to be
  // filtered out here.
  return static_cast<int>(
      std::count_if(open_.begin(), open_.end(), [](const auto& e) { return !e.second->closed; }));
}
int FakeHidBackend::ReadCalls(const std::string& path) const {
  base::MutexLock lock(mu_);
  auto it = open_.find(path);
  return it == open_.end() ? 0 : it->second->reads;
}
int FakeHidBackend::WaitCalls(const std::string& path) const {
  base::MutexLock lock(mu_);
  auto it = open_.find(path);
  return it == open_.end() ? 0 : it->second->waits;
}
int FakeHidBackend::InitCalls() const {
  base::MutexLock lock(mu_);
  return init_calls_;
}

base::Error FakeHidBackend::Init() {
  base::MutexLock lock(mu_);
  ++init_calls_;
  return init_failure_ ? base::Error(*init_failure_) : base::Error{};
}
void FakeHidBackend::SetOpenExclusive(bool) {}

// Vendor and product are ignored: the scripted list is returned as it stands, also after Unplug.
base::Result<std::vector<HidDeviceInfo>> FakeHidBackend::Enumerate(std::uint16_t, std::uint16_t) {
  base::MutexLock lock(mu_);
  return entries_;
}

base::Result<std::unique_ptr<HidDevice>> FakeHidBackend::OpenPath(const std::string& path) {
  base::MutexLock lock(mu_);
  // A scripted failure is not used up by an open: it repeats until LiftOpenFailure, and it is
  // tested before unplugged_, so its text wins.
  if (auto f = open_failures_.find(path); f != open_failures_.end()) {
    switch (f->second.first) {
      case OpenFailure::kThrow:
        throw std::runtime_error(f->second.second);
      case OpenFailure::kPermission:
        return std::unexpected(base::Error::Wrap(f->second.second, {ErrHidPermissionDenied()}));
      case OpenFailure::kError:
        return std::unexpected(base::Error(f->second.second));
    }
  }
  if (unplugged_) return std::unexpected(base::Error("No such device"));
  auto state = std::make_shared<HandleState>();
  state->path = path;
  open_[path] = state;
  return std::make_unique<FakeHidDevice>(this, state);
}

std::uint64_t FakeHidBackend::USBHostAncestor(std::uint64_t entry_id) {
  base::MutexLock lock(mu_);
  auto it = ancestors_.find(entry_id);
  return it == ancestors_.end() ? 0 : it->second;
}

base::Result<std::size_t> FakeHidBackend::Read(HandleState& h, std::span<std::uint8_t> buf,
                                               int timeout_ms) {
  CallGuard call(h.in_call, overlapped_);
  base::MutexLock lock(mu_);
  h.last_error = "";
  ++h.reads;
  // A refused read is counted in reads, returns without waiting and leaves the input queue as it
  // was.
  if (auto f = fail_reads_.find(h.path); f != fail_reads_.end() && f->second > 0) {
    --f->second;
    h.last_error = "read refused";
    return std::unexpected(base::Error(h.last_error));
  }
  // A zero time-out only looks, as the library's does: it never sleeps.
  if (timeout_ms != 0) {
    h.cv.WaitFor(mu_, std::chrono::milliseconds(timeout_ms), [&]() KORVALUNE_REQUIRES(mu_) {
      return unplugged_ || h.closed || !h.input.empty();
    });
  }
  // Tested before the queue, so reports still waiting at an unplug or close are not delivered.
  if (unplugged_ || h.closed) {
    h.last_error = "device disconnected";
    return std::unexpected(base::Error(h.last_error));
  }
  if (h.input.empty()) return 0;
  Bytes report = std::move(h.input.front());
  h.input.pop_front();
  // A report longer than the buffer is cut and its tail is lost, since it has already left the
  // queue: 17 bytes read into a 16-byte buffer return 16.
  const std::size_t n = std::min(report.size(), buf.size());
  std::copy_n(report.begin(), n, buf.begin());
  return n;
}

// Takes no CallGuard, because a wait may run beside a read, write or close on the same handle. It
// leaves the input in the queue for a later Read.
base::Result<HidWait> FakeHidBackend::WaitReadable(HandleState& h, int timeout_ms) {
  base::MutexLock lock(mu_);
  auto ready = [&]() KORVALUNE_REQUIRES(mu_) {
    return unplugged_ || h.closed || !h.input.empty() || h.woken ||
           (fail_reads_.contains(h.path) && fail_reads_[h.path] > 0);
  };
  h.cv.WaitFor(mu_, std::chrono::milliseconds(timeout_ms), ready);
  ++h.waits;
  // A wake comes before waiting input and is cleared here, so it ends exactly one wait. Several
  // wakes before that wait count as one; a report queued meanwhile is found by the next read.
  if (std::exchange(h.woken, false)) return HidWait::kWoken;
  return ready() ? HidWait::kReadable : HidWait::kTimeout;
}

void FakeHidBackend::Wake(HandleState& h) {
  base::MutexLock lock(mu_);
  h.woken = true;
  h.cv.NotifyAll();
}

base::Result<std::size_t> FakeHidBackend::Write(HandleState& h,
                                                std::span<const std::uint8_t> report) {
  CallGuard call(h.in_call, overlapped_);
  Bytes bytes(report.begin(), report.end());
  {
    base::MutexLock lock(mu_);
    h.last_error = "";
    // Recorded before the failure checks, so the log also holds writes that were refused or came
    // after an unplug.
    writes_.push_back({h.path, bytes, std::chrono::steady_clock::now()});
    if (unplugged_ || h.closed) {
      h.last_error = "device disconnected";
      return std::unexpected(base::Error(h.last_error));
    }
    auto code = fail_commands_.find(bytes.size() > 1 ? bytes[1] : 0);
    // A write that matches both counters uses up only the general one. After FailWrites(1) and
    // FailCommand(0x31, 1), the first two 0x31 writes fail and the third goes through. A one-byte
    // write counts as code 0.
    if (fail_writes_ > 0 || (code != fail_commands_.end() && code->second > 0)) {
      if (fail_writes_ > 0) {
        --fail_writes_;
      } else {
        --code->second;
      }
      h.last_error = "write refused";
      return std::unexpected(base::Error(h.last_error));
    }
  }
  // Called after mu_ is released: the receiver's handler takes rx_mu_, which must be acquired
  // before mu_.
  OnWrite(h.path, bytes);
  return bytes.size();
}

base::Error FakeHidBackend::Close(HandleState& h) {
  std::chrono::milliseconds delay;
  {
    base::MutexLock lock(mu_);
    if (h.closed) return {};
    delay = close_delay_;
  }
  // Sleeps without the lock, so other calls go on during a slow close. Another close may finish
  // meanwhile, hence the second test of closed below, which keeps closes_ to one entry per handle.
  std::this_thread::sleep_for(delay);
  base::MutexLock lock(mu_);
  if (h.closed) return {};
  h.closed = true;
  closes_.push_back(h.path);
  h.cv.NotifyAll();
  if (auto f = close_failures_.find(h.path); f != close_failures_.end()) {
    return base::Error(f->second);
  }
  return {};
}

void FakeHidBackend::OnWrite(const std::string&, const Bytes&) {}

FakeReceiver::FakeReceiver() {
  SetEntries({{kCommandPath, 0xFFB5}, {kVoicePath, 0xFF07}});
  SetAncestor(101, 100);
  SetAncestor(102, 100);
  // Started last, when the members that RunRadio uses have been constructed.
  radio_ = base::NamedThread("fake-rx-radio", [this] { RunRadio(); });
}

FakeReceiver::~FakeReceiver() {
  {
    base::MutexLock lock(radio_mu_);
    radio_stop_ = true;
  }
  // Replies still in flight are dropped, as RunRadio tests the stop flag before the queue.
  radio_cv_.NotifyAll();
  radio_.Join();
  StopPacer();
}

void FakeReceiver::Reply(Bytes report) {
  {
    base::MutexLock lock(radio_mu_);
    // The due time is taken under the lock with a fixed latency, which keeps the queue sorted by
    // due time.
    in_flight_.push_back({std::chrono::steady_clock::now() + kReplyLatency, std::move(report)});
  }
  radio_cv_.NotifyAll();
}

void FakeReceiver::RunRadio() {
  base::MutexLock lock(radio_mu_);
  for (;;) {
    if (radio_stop_) return;
    if (in_flight_.empty()) {
      radio_cv_.Wait(radio_mu_);
      continue;
    }
    if (const auto due = in_flight_.front().first; std::chrono::steady_clock::now() < due) {
      radio_cv_.WaitUntil(radio_mu_, due);
      continue;
    }
    // In order: every later reply is due no earlier than this one.
    Bytes report = std::move(in_flight_.front().second);
    in_flight_.pop_front();
    // Queue takes mu_, and radio_mu_ is not held together with another lock. The loop then looks
    // at the stop flag and the queue afresh.
    lock.Unlock();
    Queue(kCommandPath, std::move(report));
    lock.Lock();
  }
}

void FakeReceiver::SetIdentity(std::uint8_t model, std::array<std::uint8_t, 3> id) {
  base::MutexLock lock(rx_mu_);
  model_ = model;
  id_ = id;
}
void FakeReceiver::SetMouseAbsent(bool absent) {
  base::MutexLock lock(rx_mu_);
  mouse_absent_ = absent;
}
void FakeReceiver::SetKeys(std::uint8_t mask) {
  base::MutexLock lock(rx_mu_);
  keys_ = mask;
}
void FakeReceiver::SetPollSilent(bool silent) {
  base::MutexLock lock(rx_mu_);
  poll_silent_ = silent;
}
void FakeReceiver::SilenceCommandInterface() {
  base::MutexLock lock(rx_mu_);
  command_silent_ = true;
}
void FakeReceiver::SetVoiceStream(Bytes adpcm, FakeVoiceOptions options) {
  base::MutexLock lock(rx_mu_);
  voice_stream_ = std::move(adpcm);
  voice_options_ = options;
}
void FakeReceiver::Foreign(Bytes report) { Queue(kCommandPath, std::move(report)); }

bool FakeReceiver::WaitVoiceSent() {
  const auto deadline = std::chrono::steady_clock::now() + kVoiceBound;
  // A stream that ended earlier satisfies this at once, until the next voice start clears the
  // flag.
  while (!voice_sent_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeReceiver::StopPacer() {
  base::NamedThread pacer;
  {
    base::MutexLock lock(rx_mu_);
    if (pacer_stop_) pacer_stop_->store(true);
    // Moved out under the lock and joined outside it, so the script can still be changed while the
    // last segment and its pause run out. It also frees pacer_ for the next voice start.
    pacer = std::move(pacer_);
  }
  pacer.Join();
}

void FakeReceiver::OnWrite(const std::string& path, const Bytes& report) {
  // Only reports to the command interface that start with 0xB5 and carry a command byte get a
  // reaction; others are just logged by Write.
  if (path != kCommandPath || report.size() < 2 || report[0] != 0xB5) return;
  base::MutexLock lock(rx_mu_);
  switch (report[1]) {
    case 0x31: {
      if (mouse_absent_ || command_silent_) return;
      // With the default identity the reply is B5 31 0A 1B FF 00 00 00 02: the id in bytes 2 to 4,
      // the model in byte 8.
      Bytes reply{0xB5, 0x31, id_[0], id_[1], id_[2], 0, 0, 0, model_};
      lock.Unlock();
      Reply(std::move(reply));
      return;
    }
    case 0x32: {
      if (poll_silent_ || command_silent_) return;
      Bytes reply{0xB5, 0x32, keys_};
      lock.Unlock();
      Reply(std::move(reply));
      return;
    }
    case 0x62: {
      // A pacer that has run to its end still counts as joinable, so a new stream needs a voice
      // stop first.
      if (pacer_.Joinable()) return;  // already streaming
      voice_sent_.store(false);
      segments_sent_.store(0);
      auto stop = pacer_stop_ = std::make_shared<std::atomic<bool>>(false);
      // Stream, options and silence are copied at voice start: later script changes affect the
      // next stream, and the thread needs no rx_mu_.
      pacer_ = base::NamedThread("fake-rx-voice", [this, stop, stream = voice_stream_,
                                                   opt = voice_options_, silent = command_silent_] {
        // Each 34-byte segment splits into 4 header bytes and two halves of 15. An incomplete tail
        // is not sent: 100 bytes give two segments, at 0 and 34.
        for (std::size_t pos = 0, k = 0; pos + 34 <= stream.size() && !stop->load();
             pos += 34, ++k) {
          // The counters wrap separately, at 256 and 16. Segment 17 starts at 578, so its header
          // carries 0x11 and the low offset byte 0x42, and its halves are tagged 0x11 and 0x21.
          const auto seq = static_cast<std::uint8_t>(k);
          const auto idx = static_cast<std::uint8_t>(k & 0x0F);
          Bytes header{0xB5, 0x40, seq, static_cast<std::uint8_t>(pos)};
          header.insert(header.end(), stream.begin() + pos, stream.begin() + pos + 4);
          Bytes half1{0x00, static_cast<std::uint8_t>(0x10 | idx)};
          half1.insert(half1.end(), stream.begin() + pos + 4, stream.begin() + pos + 19);
          Bytes half2{0x00, static_cast<std::uint8_t>(0x20 | idx)};
          half2.insert(half2.end(), stream.begin() + pos + 19, stream.begin() + pos + 34);
          if (opt.strip_report_number) {
            half1.erase(half1.begin());
            half2.erase(half2.begin());
          }
          if (!silent) {
            Queue(kCommandPath, header);
            if (opt.duplicate_headers) Queue(kCommandPath, header);
          }
          Queue(kVoicePath, half1);
          // With a value of 3, segments 2, 5 and 8 (counted from 0) lose their second half; they
          // still count as sent.
          const bool drop = opt.drop_second_half_every > 0 &&
                            (k + 1) % static_cast<std::size_t>(opt.drop_second_half_every) == 0;
          if (!drop) Queue(kVoicePath, half2);
          segments_sent_.fetch_add(1);
          std::this_thread::sleep_for(opt.pace);
        }
        voice_sent_.store(true);
      });
      return;
    }
    case 0x63: {
      // StopPacer takes rx_mu_ itself, so it must be free here. The voice stop write returns after
      // the pacer has ended, and no more voice packets are queued from that stream.
      lock.Unlock();
      StopPacer();
      return;
    }
    default:
      return;
  }
}

}  // namespace korvalune::platform
