/*
 * Parses an event stream in two separate stages. The splitter keeps an unfinished line in partial_
 * between Feeds; the assembler keeps a name and data lines between blank lines. At the end of a
 * stream, what Finish returns has to go through Line before Flush is called, or an unterminated
 * last data line misses its event.
 */
#include "agent/sse.h"

#include "base/format.h"
#include "base/text.h"

namespace korvalune::agent {

base::Error SSELineSplitter::Feed(std::string_view bytes,
                                  const std::function<bool(std::string_view)>& on_line) {
  while (!stopped_ && !bytes.empty()) {
    // The LF of a CRLF whose CR ended the previous piece.
    if (after_cr_) {
      // Cleared whatever byte comes, so only a LF right after the CR is swallowed.
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n");
    const std::string_view piece = end == std::string_view::npos ? bytes : bytes.substr(0, end);
    // Checked before the append, so partial_ never exceeds the limit: with max_line_ 8, 5 held
    // bytes and a piece of 4 fail.
    if (partial_.size() + piece.size() > max_line_) {
      stopped_ = true;
      return base::Errorf("SSE 行超过 %d 字节", max_line_);
    }
    partial_.append(piece);
    if (end == std::string_view::npos) return {};
    std::size_t skip = end + 1;
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++skip;
      }
    }
    bytes.remove_prefix(skip);
    std::string line = std::move(partial_);
    partial_.clear();
    if (!on_line(line)) stopped_ = true;
  }
  return {};
}

std::optional<std::string> SSELineSplitter::Finish() {
  if (stopped_ || partial_.empty()) return std::nullopt;
  std::string line = std::move(partial_);
  partial_.clear();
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
    // A name without data is dropped here, so it cannot attach to the next event.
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
  // Reached by bare "data:" lines, which make data_ non-empty but leave no text.
  if (ev.data.empty()) return std::nullopt;
  return ev;
}

}  // namespace korvalune::agent
