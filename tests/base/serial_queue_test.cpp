#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "support/wait.h"

namespace korvalune::base {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInPostOrderOnItsOwnThread) {
  std::vector<int> order;  // written only by the queue's tasks
  std::thread::id caller = std::this_thread::get_id(), ran_on;
  {
    SerialQueue q("order");
    for (int i = 0; i < 100; ++i) {
      q.Post([&, i] {
        EXPECT_TRUE(q.IsCurrent());
        ran_on = std::this_thread::get_id();
        order.push_back(i);
      });
    }
    EXPECT_FALSE(q.IsCurrent());
    // A synchronous call waits behind everything posted before it.
    std::size_t seen = 0;
    q.Sync([&] { seen = order.size(); });
    EXPECT_EQ(seen, 100u);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(ran_on, caller);
}

TEST(SerialQueue, SyncFromOneOfItsTasksRunsInline) {
  SerialQueue q("reentrant");
  bool inner = false;
  q.Sync([&] { q.Sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(SerialQueue, DestructionRunsWhatWasPostedFirst) {
  OneShotEvent release;
  int ran = 0;
  {
    SerialQueue q("drain");
    q.Post([&] { test::WaitFor(release, "the release"); });
    for (int i = 0; i < 3; ++i) q.Post([&] { ++ran; });
    release.Set();
  }
  EXPECT_EQ(ran, 3);
}

// A queue dropped by its own task cannot join itself: the thread ends after that task.
TEST(SerialQueue, DestroyedFromItsOwnTask) {
  auto q = std::make_shared<SerialQueue>("self");
  auto holder = std::make_shared<std::shared_ptr<SerialQueue>>(q);
  OneShotEvent done;
  q->Post([holder, &done] {
    holder->reset();  // the last owner: the destructor runs on the queue's own thread
    done.Set();
  });
  q.reset();
  EXPECT_TRUE(test::WaitFor(done, "the task that dropped its queue"));
}

}  // namespace
}  // namespace korvalune::base
