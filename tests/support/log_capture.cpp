/*
 * Collects the plain logger's writes in a shared, mutex-guarded sink that is installed on
 * construction and swapped for the previous output on destruction; readers work on copies.
 */
#include "support/log_capture.h"

#include "base/mutex.h"

namespace korvalune::test {

class LogCapture::Sink final : public log::Output {
 public:
  void Write(std::string_view line) override {
    base::MutexLock lock(mu);
    lines.emplace_back(line);
  }
  mutable base::Mutex mu;
  std::vector<std::string> lines KORVALUNE_GUARDED_BY(mu);
};

// The previous output is read before the sink replaces it. Nested captures must end in reverse
// order.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::CurrentOutput()) {
  log::SetOutput(sink_);
}

LogCapture::~LogCapture() { log::SetOutput(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  base::MutexLock lock(sink_->mu);
  return sink_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

bool LogCapture::Contains(std::string_view text) const {
  return Text().find(text) != std::string::npos;
}

}  // namespace korvalune::test
