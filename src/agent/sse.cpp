#include "agent/sse.h"

#include "base/format.h"
#include "base/text.h"

namespace korvalune::agent {

base::Error SSELineSplitter::Feed(std::string_view bytes,
                                  const std::function<bool(std::string_view)>& on_line) {
  while (!stopped_ && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    if (partial_.size() + piece.size() > max_line_) {
      stopped_ = true;
      return base::Errorf("SSE 行超过 %d 字节", max_line_);
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return {};
    }
    partial_.append(piece);
    bytes.remove_prefix(nl + 1);
    std::string line = std::move(partial_);
    partial_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!on_line(line)) stopped_ = true;
  }
  return {};
}

std::optional<std::string> SSELineSplitter::Finish() {
  if (stopped_ || partial_.empty()) return std::nullopt;
  std::string line = std::move(partial_);
  partial_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<SSEEvent> SSEEventAssembler::Line(std::string_view line) {
  if (base::TrimSpace(line).empty()) return Flush();
  if (line.starts_with("event:")) {
    name_ = std::string(base::TrimSpace(line.substr(6)));
  } else if (line.starts_with("data:")) {
    data_.emplace_back(base::TrimSpace(line.substr(5)));
  }
  return std::nullopt;
}

std::optional<SSEEvent> SSEEventAssembler::Flush() {
  if (data_.empty()) {
    name_.clear();
    return std::nullopt;
  }
  std::string joined;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (i) joined += '\n';
    joined += data_[i];
  }
  SSEEvent ev{std::string(base::TrimSpace(name_)), std::string(base::TrimSpace(joined))};
  name_.clear();
  data_.clear();
  if (ev.data.empty()) return std::nullopt;
  return ev;
}

}  // namespace korvalune::agent
