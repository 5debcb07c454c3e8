// Server-sent events as the companion bridge streams them: bytes cut into lines (ended by
// "\r\n", "\n" or "\r" alone, each at most a fixed size), lines gathered into events.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvalune::agent {

inline constexpr std::size_t kMaxSSELineBytes = 262'144;

// Cuts a byte stream into lines; a line longer than the limit is an error.
class SSELineSplitter {
 public:
  explicit SSELineSplitter(std::size_t max_line = kMaxSSELineBytes) : max_line_(max_line) {}

  // Calls on_line for each complete line, without its line end. on_line returns false to
  // stop; the rest of the bytes is then dropped. An error when a line grows past the limit.
  base::Error Feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
  // The last line when the stream ended without a line end after it.
  std::optional<std::string> Finish();

 private:
  std::size_t max_line_;
  std::string partial_;
  bool stopped_ = false;
  bool after_cr_ = false;  // the last piece ended in CR: a LF first in the next one is its pair
};

struct SSEEvent {
  std::string name;  // trimmed; empty for the default event
  std::string data;  // data lines joined with "\n" and trimmed; never empty
};

// Gathers lines into events: a blank line dispatches; "event:" names the event; "data:"
// adds a data line; other lines (comments, other fields) are ignored.
class SSEEventAssembler {
 public:
  std::optional<SSEEvent> Line(std::string_view line);
  // Dispatches what is pending (the stream ended without a final blank line).
  std::optional<SSEEvent> Flush();

 private:
  std::string name_;
  std::vector<std::string> data_;
};

}  // namespace korvalune::agent
