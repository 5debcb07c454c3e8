#include "log/plain.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "log/redact.h"

namespace korvalune::log {
namespace {

class FdWriter final : public Output {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One lock across every write(2) of the line: a pipe takes at most PIPE_BUF bytes at once.
    base::MutexLock lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  base::Mutex mu_;  // held across every write(2) of one line
  const int fd_;
};

// The output every line goes to, replaced by SetOutput.
struct OutputSlot {
  base::Mutex mu;
  std::shared_ptr<Output> out KORVALUNE_GUARDED_BY(mu) = StderrOutput();
};

OutputSlot& Slot() {
  static OutputSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<Output> StderrOutput() {
  static const std::shared_ptr<Output> out = FdOutput(STDERR_FILENO);
  return out;
}

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<FdWriter>(fd); }

void SetOutput(std::shared_ptr<Output> out) {
  OutputSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  slot.out = out ? std::move(out) : StderrOutput();
}

std::shared_ptr<Output> CurrentOutput() {
  OutputSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  return slot.out;
}

void WriteLine(std::string_view line) {
  // No line carries a secret this process holds, whoever wrote it.
  if (HeldSecretIn(line)) {
    CurrentOutput()->Write(RedactHeldSecrets(line));
    return;
  }
  CurrentOutput()->Write(line);
}

void Print(std::string_view text) {
  std::string line = base::FormatLogTime(base::RealClock().WallNow());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  WriteLine(line);
}

}  // namespace korvalune::log
