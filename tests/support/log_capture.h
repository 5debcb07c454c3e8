// Captures the plain logger's output for the life of the object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/plain.h"

namespace korvalune::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every write so far, in order (one element per write).
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // True when some line contains the text.
  bool Contains(std::string_view text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Output> previous_;
};

}  // namespace korvalune::test
