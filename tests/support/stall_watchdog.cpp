#include "support/stall_watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/stacktrace.h"
#include "support/wait.h"

namespace korvalune::test {

namespace {

// Writes the stack of the thread it runs on (the one that runs the test) to standard error. Not
// safe in a signal handler in general; the process ends right after, whatever it leaves.
void PrintStack(int) {
  const std::string stack = "the test's thread:\n" + base::CurrentStack();
  (void)!write(STDERR_FILENO, stack.data(), stack.size());
}

// The watch: its thread and state live as long as the process (GoogleTest deletes its listeners
// at exit, while the thread may still wait on the state).
class Watch {
 public:
  explicit Watch(std::chrono::seconds budget) : budget_(budget) {
    std::thread([this] { Run(); }).detach();
  }

  void Started(const ::testing::TestInfo& info) {
    std::lock_guard lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    thread_ = pthread_self();
    since_ = std::chrono::steady_clock::now();
    running_ = true;
    cv_.notify_all();
  }
  void Ended() {
    std::lock_guard lock(mu_);
    running_ = false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return running_; });
      const auto started = since_;
      if (cv_.wait_until(lock, started + budget_, [&] { return !running_ || since_ != started; })) {
        continue;
      }
      std::fprintf(stderr, "\n*** stalled: %s has run past its budget of %lld s\n", name_.c_str(),
                   static_cast<long long>(budget_.count()));
      const std::vector<std::string> waits = WaitsUnderWay();
      if (waits.empty()) std::fprintf(stderr, "no bounded wait under way: blocked elsewhere\n");
      for (const std::string& w : waits) std::fprintf(stderr, "waiting for %s\n", w.c_str());
      std::fflush(stderr);
      // The test's own thread prints its stack; then the process ends.
      pthread_kill(thread_, SIGUSR2);
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::fprintf(stderr, "*** aborting the stalled test binary\n");
      std::fflush(stderr);
      std::abort();  // a fatal signal: what the test started goes too (support/x11_session.cpp)
    }
  }

  const std::chrono::seconds budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  pthread_t thread_{};
  std::chrono::steady_clock::time_point since_{};
  bool running_ = false;
};

class StallListener : public ::testing::EmptyTestEventListener {
 public:
  explicit StallListener(Watch& watch) : watch_(watch) {}
  void OnTestStart(const ::testing::TestInfo& info) override { watch_.Started(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { watch_.Ended(); }

 private:
  Watch& watch_;
};

}  // namespace

void InstallStallWatchdog(std::chrono::seconds budget) {
  if (const char* s = std::getenv("KORVALUNE_TEST_STALL_SECONDS"); s != nullptr && *s != '\0') {
    budget = std::chrono::seconds(std::strtol(s, nullptr, 10));
  }
  struct sigaction sa {};
  sa.sa_handler = PrintStack;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
  static Watch* const watch = new Watch(budget);  // never destroyed: its thread outlives main
  ::testing::UnitTest::GetInstance()->listeners().Append(new StallListener(*watch));
}

}  // namespace korvalune::test
