// The process-wide plain logger: "2006/01/02 15:04:05 " and the entry, one write per entry,
// into a settable output (standard error until the log file is open).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace korvalune::log {

// Where log lines go. Write gets one whole line and must not interleave it with another.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error.
std::shared_ptr<Output> StderrOutput();
// An open file descriptor, which the caller keeps open while the output is in use. A line
// may take several write(2) calls (a pipe takes at most PIPE_BUF bytes at once); each line
// is written whole before the next begins.
std::shared_ptr<Output> FdOutput(int fd);

void SetOutput(std::shared_ptr<Output> out);
std::shared_ptr<Output> CurrentOutput();

// Writes a line that already carries its own time stamp and line end, with the secrets this
// process holds replaced (log/redact.h).
void WriteLine(std::string_view line);

// Adds the date and time prefix and a line end when the text has none.
void Print(std::string_view text);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Print(base::Sprintf(format, args...));
}

}  // namespace korvalune::log
