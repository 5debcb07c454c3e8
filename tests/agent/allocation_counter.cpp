/*
 * Replaces the plain global operator new and delete with forms built on malloc and free, which add
 * each requested size to one process-wide total while at least one AllocationCounter lives. Making
 * a counter clears the total and then raises the number of live counters, its destructor lowers
 * that number, and Bytes reads the total.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> counting{0};
std::atomic<std::size_t> bytes{0};

[[maybe_unused]] void* Allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed) > 0) bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc may return null for a size of 0, which AllocateOrThrow would take for exhausted memory.
  // The raise to 1 comes after the counting, so such a request adds 0 bytes.
  if (n == 0) n = 1;
  return std::malloc(n);
}

[[maybe_unused]] void* AllocateOrThrow(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// ThreadSanitizer's runtime defines the replaceable operators itself: there the counter
// counts nothing.
#if defined(__SANITIZE_THREAD__)
#define KORVALUNE_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVALUNE_OWN_NEW 0
#endif
#endif
#ifndef KORVALUNE_OWN_NEW
#define KORVALUNE_OWN_NEW 1
#endif

#if KORVALUNE_OWN_NEW
// The plain forms go through malloc and free, in matching pairs; the aligned forms stay the
// library's own.
void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace korvalune::test {

AllocationCounter::AllocationCounter() {
  // The total belongs to the process and not to the object, so a counter made while another lives
  // restarts the other's total too.
  bytes = 0;
  ++counting;
}

AllocationCounter::~AllocationCounter() { --counting; }

std::size_t AllocationCounter::Bytes() const { return bytes.load(); }

}  // namespace korvalune::test
