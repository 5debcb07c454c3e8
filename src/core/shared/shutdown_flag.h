// Whether the runtime's shutdown has begun, as the components that only stop on it read it.
// The dictation write lease owns the flag (core/text/dictation_write_lease.h).
#pragma once

namespace korvalune::core {

class ShutdownFlag {
 public:
  // Any thread; takes no lock.
  virtual bool ShuttingDown() const = 0;

 protected:
  ~ShutdownFlag() = default;
};

}  // namespace korvalune::core
