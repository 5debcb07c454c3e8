// The lock-rank check of debug and sanitizer builds (base/lock_rank.h), and its absence from
// release builds.
#include "base/lock_rank.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace korvalune::base {
namespace {

// Ranks in rising order (the runtime lists its own), and locks at each, named after them.
constexpr LockRank kLow{1};
constexpr LockRank kMid{2};
constexpr LockRank kHigh{3};
constexpr LockRank kTop{200};

struct Locks {
  Mutex low{kLow, "Low"};
  Mutex mid{kMid, "Mid"};
  Mutex mid2{kMid, "Mid2"};
  Mutex high{kHigh, "High"};
  SharedMutex shared_mid{kMid, "SharedMid"};
  Mutex top{kTop, "Top"};
  Mutex unranked;
  Mutex unranked2;  // taken after a ranked one: a second lock, so that no pair runs both ways
};

#if defined(KORVALUNE_LOCK_RANKS)

class LockRankTest : public ::testing::Test {
 protected:
  // The death tests run while other tests' threads may be around: re-run the binary instead
  // of forking it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override {
    EXPECT_EQ(lock_rank::HeldCount(), 0) << "a lock was left on the thread's held list";
  }
  Locks l;
};

// Each sequence runs on a fresh thread: nothing held before it, everything given back after.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST_F(LockRankTest, OrdersThatRiseAreAllowed) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  const struct {
    const char* name;
    std::function<void(Locks&)> take;
  } cases[] = {
      {"low, mid, high",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock a(l.low);
         MutexLock b(l.mid);
         MutexLock c(l.high);
         MutexLock d(l.top);
       }},
      {"a rank skipped",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock a(l.low);
         MutexLock c(l.high);
       }},
      {"reader, then writer, of the shared lock, each under low",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock a(l.low);
         { ReaderLock r(l.shared_mid); }
         { WriterLock w(l.shared_mid); }
         MutexLock c(l.high);
       }},
      {"unranked locks anywhere",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock u(l.unranked);
         MutexLock c(l.high);
         MutexLock u2(l.unranked2);
       }},
      {"the same rank again once the first is given back",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         { MutexLock b(l.mid); }
         MutexLock b2(l.mid2);
       }},
      {"stepping out of a lock and back in",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock a(l.low);
         MutexLock b(l.mid);
         b.Unlock();
         b.Lock();
       }},
      {"a callback that throws under two locks gives both back as it unwinds",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         const auto callback = [] { throw std::runtime_error("callback failed"); };
         try {
           MutexLock c(l.high);
           MutexLock d(l.top);
           callback();
         } catch (const std::runtime_error&) {
         }
         MutexLock a(l.low);  // nothing is left held above it
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnFreshThread([&] {
      c.take(l);
      EXPECT_EQ(lock_rank::HeldCount(), 0);
    });
  }
}

TEST_F(LockRankTest, OrdersThatDoNotRiseAbortNamingBothLocks) {
  const struct {
    const char* name;
    void (*take)(Locks&);
    const char* message;  // a regular expression the report must match
  } cases[] = {
      {"lower after higher",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock c(l.high);
         MutexLock a(l.low);
       },
       R"(taking Low \(rank 1\) while holding High \(rank 3\))"},
      {"two locks of one rank",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock b(l.mid);
         MutexLock b2(l.mid2);
       },
       "taking Mid2 .* while holding Mid "},
      {"the same lock twice (a self-deadlock)",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         l.mid.Lock();
         l.mid.Lock();
       },
       R"(taking Mid .* while holding Mid .*\[the same lock\])"},
      {"a reader lock below a held lock",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock c(l.high);
         ReaderLock r(l.shared_mid);
       },
       "taking SharedMid .* while holding High "},
      {"anything ranked under the top rank",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock d(l.top);
         MutexLock c(l.high);
       },
       "taking High .* while holding Top "},
      {"the highest held lock counts, not the latest",
       [](Locks& l) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock c(l.high);
         MutexLock u(l.unranked);
         MutexLock b(l.mid);
       },
       "taking Mid .* while holding High .*held by this thread, in the order taken: High"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.take(l), c.message);
  }
}

TEST_F(LockRankTest, UnlockOutOfOrderRemovesThatLockOnly) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  l.low.Lock();
  l.mid.Lock();
  l.high.Lock();
  l.mid.Unlock();  // from the middle
  EXPECT_EQ(lock_rank::HeldCount(), 2);
  // High is still held, so mid may not come back yet...
  EXPECT_DEATH(l.mid.Lock(), "taking Mid .* while holding High ");
  // ...but once high is given back, it may.
  l.high.Unlock();
  l.mid.Lock();
  l.low.Unlock();  // from the bottom
  l.mid.Unlock();
}

TEST_F(LockRankTest, ConditionWaitKeepsTheLockHeld) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  CondVar cv;
  bool ready = false;  // guarded by l.high
  std::thread notifier([&] {
    MutexLock lock(l.high);
    ready = true;
    cv.NotifyAll();
  });
  l.low.Lock();
  l.high.Lock();
  cv.Wait(l.high, [&] { return ready; });
  notifier.join();
  EXPECT_EQ(lock_rank::HeldCount(), 2);
  // Taken back inside the wait, high still sits above mid.
  EXPECT_DEATH(l.mid.Lock(), "taking Mid .* while holding High ");
  l.high.Unlock();
  l.low.Unlock();
}

TEST_F(LockRankTest, TryLockIsUncheckedButHeld) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  // Below a held lock: TryLock cannot wait, so it may.
  l.high.Lock();
  ASSERT_TRUE(l.low.TryLock());
  ASSERT_TRUE(l.shared_mid.TryReaderLock());
  EXPECT_EQ(lock_rank::HeldCount(), 3);
  l.shared_mid.ReaderUnlock();
  l.low.Unlock();
  l.high.Unlock();
  // What TryLock took counts for the locks taken after it.
  ASSERT_TRUE(l.high.TryLock());
  EXPECT_DEATH(l.mid.Lock(), "taking Mid .* while holding High ");
  l.high.Unlock();
  // A TryLock that fails leaves nothing behind.
  std::thread holder;
  {
    MutexLock held(l.mid);
    holder = std::thread([&] {
      EXPECT_FALSE(l.mid.TryLock());
      EXPECT_EQ(lock_rank::HeldCount(), 0);
    });
    holder.join();
  }
}

#else  // !KORVALUNE_LOCK_RANKS

// Release builds: a ranked lock is the plain lock, and no order is checked.
TEST(LockRank, ReleaseBuildsCarryNoRankAndCheckNothing) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
  static_assert(sizeof(Mutex) == sizeof(std::mutex));
  Locks l;
  MutexLock c(l.high);
  MutexLock a(l.low);
  EXPECT_EQ(lock_rank::HeldCount(), 0);
}

#endif

}  // namespace
}  // namespace korvalune::base
