/*
 * Exercises the exclusive lock, the reader-writer lock and the condition variable through what
 * other threads can observe. Small probes try a lock and give it back at once, so they report its
 * state without changing it for long. While a test's own thread holds the lock, the probe runs
 * through FromAnotherThread, because a thread trying a lock it already owns proves nothing about
 * other users. Once the holding scope has ended, the probe is called directly, which shows that
 * the scope's end left the lock free.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

// Whether the lock could be taken right now (taken and given back at once).
bool Available(Mutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}
// True beside other readers, false while a writer holds the lock or, as the last test relies on,
// waits for it.
bool ReaderAvailable(SharedMutex& mu) {
  if (!mu.TryReaderLock()) return false;
  mu.ReaderUnlock();
  return true;
}
// Needs the lock free of readers and writers alike, so true also shows that no shared hold was
// left behind.
bool WriterAvailable(SharedMutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}
// Asks from another thread, as the lock's other users would.
template <class Probe>
bool FromAnotherThread(Probe probe) {
  // A plain bool is enough: join orders the probe's write before the read below.
  bool result = false;
  std::thread([&] { result = probe(); }).join();
  return result;
}

TEST(Mutex, SerialisesWritersAndRelocks) {
  Mutex mu;
  long counter = 0;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(mu);
        ++counter;
        // The two increments fall in separate critical sections, so other threads can get in
        // between them.
        lock.Unlock();  // out and back in, as around a callback
        lock.Lock();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  MutexLock lock(mu);
  // 4 threads of 10000 rounds with 2 increments each give 80000; a lost update would leave the
  // count short.
  EXPECT_EQ(counter, 4 * 10000 * 2);
}

TEST(Mutex, ScopeLeftUnlockedDoesNotUnlockAgain) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(Available(mu)) << "the scope's end unlocked a mutex it no longer held";
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mu;
  MutexLock lock(mu);
  EXPECT_FALSE(FromAnotherThread([&] { return Available(mu); }));
}

TEST(CondVar, WaitForms) {
  struct Case {
    const char* name;
    // Waits for `ready` with mu held; returns what the wait reported.
    bool (*wait)(CondVar&, Mutex&, const bool& ready);
  };
  const Case cases[] = {
      {"loop",
       [](CondVar& cv, Mutex& mu, const bool& ready) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         while (!ready) cv.Wait(mu);
         // The loop ends only once ready is true, so there is no timeout to report.
         return true;
       }},
      {"predicate",
       [](CondVar& cv, Mutex& mu, const bool& ready) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         cv.Wait(mu, [&] { return ready; });
         return true;
       }},
      {"until deadline",
       [](CondVar& cv, Mutex& mu, const bool& ready) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         // The bound turns a missed wakeup into a false result instead of a hang.
         return cv.WaitUntil(mu, std::chrono::steady_clock::now() + test::kWaitBound,
                             [&] { return ready; });
       }},
      {"for duration",
       [](CondVar& cv, Mutex& mu, const bool& ready) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         return cv.WaitFor(mu, test::kWaitBound, [&] { return ready; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    CondVar cv;
    bool ready = false;
    bool reported = false;
    bool held_after_wait = false;
    // Either thread may get mu first. If the notifier does, ready is already true and the wait
    // returns without needing the notification.
    std::thread waiter([&] {
      MutexLock lock(mu);
      reported = c.wait(cv, mu, ready);
      // The wait hands the mutex back held: nobody else can take it now.
      held_after_wait = !FromAnotherThread([&] { return Available(mu); });
    });
    {
      MutexLock lock(mu);
      ready = true;
      cv.NotifyAll();
    }
    // The results are plain bools written by the waiter, so they are read only after the join.
    waiter.join();
    EXPECT_TRUE(reported);
    EXPECT_TRUE(held_after_wait);
  }
}

TEST(CondVar, PassedDeadlineReportsThePredicate) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  const auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_FALSE(cv.WaitUntil(mu, past));
  EXPECT_FALSE(cv.WaitUntil(mu, past, [] { return false; }));
  // A predicate that already holds wins over a deadline that has passed.
  EXPECT_TRUE(cv.WaitUntil(mu, past, [] { return true; }));
  EXPECT_FALSE(cv.WaitFor(mu, 0ms, [] { return false; }));
  EXPECT_FALSE(FromAnotherThread([&] { return Available(mu); }))
      << "a timed-out wait must keep the lock";
}

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(FromAnotherThread([&] { return ReaderAvailable(mu); }));
    EXPECT_FALSE(FromAnotherThread([&] { return WriterAvailable(mu); }));
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(FromAnotherThread([&] { return ReaderAvailable(mu); }));
    EXPECT_FALSE(FromAnotherThread([&] { return WriterAvailable(mu); }));
  }
  EXPECT_TRUE(WriterAvailable(mu));
}

TEST(SharedMutex, WriterStepsOutAndBackIn) {
  SharedMutex mu;
  {
    WriterLock lock(mu);
    lock.Unlock();
    // A reader getting in shows that Unlock gave up the exclusive hold while the WriterLock object
    // is still alive.
    EXPECT_TRUE(FromAnotherThread([&] { return ReaderAvailable(mu); }));
    lock.Lock();
    EXPECT_FALSE(FromAnotherThread([&] { return ReaderAvailable(mu); }))
        << "the writer did not hold the lock again";
  }
  EXPECT_TRUE(WriterAvailable(mu)) << "the scope's end left the lock held";
  {
    WriterLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(WriterAvailable(mu)) << "the scope's end unlocked a lock it no longer held";
}

// A writer that waits for readers to leave holds back new readers: a stream of overlapping
// readers cannot starve it.
TEST(SharedMutex, WaitingWriterHoldsBackNewReaders) {
  SharedMutex mu;
  // Atomic because the check below reads it while the writer's thread is still running.
  std::atomic<bool> wrote = false;
  // Declared outside the reader's scope so that the join comes after the reader leaves; joining
  // inside would deadlock, as the writer waits for that reader.
  std::thread writer;
  {
    ReaderLock reader(mu);
    writer = std::thread([&] {
      WriterLock lock(mu);
      wrote = true;
    });
    // Once the writer waits, a new reader is refused although only a reader holds the lock.
    const bool refused = FromAnotherThread([&] {
      // Polls because the writer may not have reached its lock call yet; until then the probes get
      // in as readers and leave at once.
      return test::WaitUntil([&] { return !ReaderAvailable(mu); }, "a new reader to be refused");
    });
    EXPECT_TRUE(refused) << "new readers kept getting in ahead of a waiting writer";
    EXPECT_FALSE(wrote);
  }
  writer.join();
  EXPECT_TRUE(wrote);
}

}  // namespace
}  // namespace korvalune::base
