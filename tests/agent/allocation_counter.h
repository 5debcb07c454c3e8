// Counts the bytes the process asks of operator new while a counter is alive, to show that a
// path does not copy what it passes on.
#pragma once

#include <cstddef>

namespace korvalune::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Bytes requested since construction, by every thread.
  std::size_t Bytes() const;
};

}  // namespace korvalune::test
