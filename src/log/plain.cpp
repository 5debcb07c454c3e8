#include "log/plain.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "base/timefmt.h"

namespace korvalune::log {
namespace {

class FdWriter final : public Output {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One lock across every write(2) of the line: a pipe takes at most PIPE_BUF bytes at once.
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  const int fd_;
};

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Output>& OutputSlot() {
  static std::shared_ptr<Output> out = StderrOutput();
  return out;
}

}  // namespace

std::shared_ptr<Output> StderrOutput() {
  static const std::shared_ptr<Output> out = FdOutput(STDERR_FILENO);
  return out;
}

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<FdWriter>(fd); }

void SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard lock(OutputMutex());
  OutputSlot() = out ? std::move(out) : StderrOutput();
}

std::shared_ptr<Output> CurrentOutput() {
  std::lock_guard lock(OutputMutex());
  return OutputSlot();
}

void WriteLine(std::string_view line) { CurrentOutput()->Write(line); }

void Print(std::string_view text) {
  std::string line = base::FormatLogTime(base::RealClock().WallNow());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  WriteLine(line);
}

}  // namespace korvalune::log
