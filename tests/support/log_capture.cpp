#include "support/log_capture.h"

namespace korvalune::test {

class LogCapture::Sink final : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::CurrentOutput()) {
  log::SetOutput(sink_);
}

LogCapture::~LogCapture() { log::SetOutput(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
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
