#include "notification/dialog_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sync.h"
#include "support/wait.h"

namespace korvalune::notification {
namespace {

using namespace std::chrono_literals;

// End waits for the dialogs on screen, not for the user: a dialog that returns once its
// context ends lets End return; one that does not is waited for only up to the limit.
TEST(DialogGroupTest, EndWaitsForTheRunningDialogsToReturn) {
  DialogGroup group;
  base::OneShotEvent entered;
  base::OneShotEvent returned;
  std::thread dialog([&] {
    DialogGroup::Entry entry(group);
    entered.Set();
    entry.context().Wait();
    returned.Set();
  });
  ASSERT_TRUE(entered.WaitFor(test::kWaitBound));
  EXPECT_FALSE(group.Ended());
  EXPECT_TRUE(group.End(test::kWaitBound));
  EXPECT_TRUE(returned.IsSet()) << "End returned before the dialog did";
  dialog.join();

  // Later dialogs start ended, and a second End has nothing to wait for.
  DialogGroup::Entry late(group);
  EXPECT_TRUE(late.context().Done());
  EXPECT_TRUE(group.Ended());
}

TEST(DialogGroupTest, ADialogThatDoesNotReturnHoldsEndOnlyUpToItsLimit) {
  DialogGroup group;
  auto stuck = std::make_unique<DialogGroup::Entry>(group);
  EXPECT_FALSE(group.End(10ms));
  stuck.reset();
  EXPECT_TRUE(group.End(0ms));
}

}  // namespace
}  // namespace korvalune::notification
