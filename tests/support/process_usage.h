// This process's resident memory and thread count (from /proc/self/status), and a check that
// both come back near a figure taken before some load: what a hostile peer leaves behind. Free
// memory the allocator keeps for reuse does not count: from the first figure on, large blocks
// are mapped and unmapped on their own (a fixed mmap threshold; glibc would otherwise raise it
// and keep such blocks in its per-thread arenas), and free pages are handed back before each
// figure (malloc_trim). The figure is what something still holds. Under a sanitizer, whose
// allocator keeps freed blocks in quarantine, only the threads are compared.
//
// Threads: any.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace korvalune::test {

struct ProcessUsage {
  std::int64_t rss_bytes = 0;
  int threads = 0;
};

inline ProcessUsage CurrentUsage() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  malloc_trim(0);
  ProcessUsage u;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) u.rss_bytes = std::stoll(line.substr(6)) * 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

// Whether resident memory says what is held: not under a sanitizer, whose allocator keeps freed
// blocks in quarantine for a while.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kRssMeaningful = false;
#else
inline constexpr bool kRssMeaningful = true;
#endif
#else
inline constexpr bool kRssMeaningful = true;
#endif

// Slack for memory the allocator keeps and threads that end late.
inline constexpr std::int64_t kRssSlack = 10 * 1024 * 1024;
inline constexpr int kThreadSlack = 2;

// Waits `settle` after a load ends, then (allowing as long again for a loaded machine) until
// the usage is back within the slack of `before`; fails the test with both figures when not.
inline bool UsageReturns(const ProcessUsage& before,
                         std::chrono::seconds settle = std::chrono::seconds(5),
                         std::int64_t rss_slack = kRssSlack) {
  std::this_thread::sleep_for(settle);
  const auto give_up = std::chrono::steady_clock::now() + settle;
  ProcessUsage now = CurrentUsage();
  while ((kRssMeaningful && now.rss_bytes > before.rss_bytes + rss_slack) ||
         now.threads > before.threads + kThreadSlack) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "usage did not come back: RSS " << before.rss_bytes / 1024 << " KiB -> "
                    << now.rss_bytes / 1024 << " KiB, threads " << before.threads << " -> "
                    << now.threads;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = CurrentUsage();
  }
  return true;
}

}  // namespace korvalune::test
