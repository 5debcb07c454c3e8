#include "core/dictation/commit_pacer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "log/vlog.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

// Records every write with the (virtual) time it happened; a write can be made to fail or to
// stall until released.
class ScriptedWriter : public DictationCommitPacer::Writer {
 public:
  explicit ScriptedWriter(base::Clock& clock) : clock_(clock) {}

  std::string WrittenText() override {
    base::MutexLock lock(mu_);
    return written_;
  }
  bool InputFailed() override { return false; }
  base::Error WriteCommitText(std::string_view text) override {
    base::MutexLock lock(mu_);
    writes_.push_back({clock_.Now(), std::string(text)});
    cv_.NotifyAll();
    if (fail_) return base::Error("post failed");
    if (stall_) {
      in_write_ = true;
      test::WaitFor(
          cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return !stall_; }, "the stall's release");
      in_write_ = false;
    }
    written_ = std::string(text);
    cv_.NotifyAll();
    return {};
  }
  void AwaitWriteIdle() override {
    base::MutexLock lock(mu_);
    ++idle_waits_;
    cv_.NotifyAll();
    test::WaitFor(
        cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return !in_write_; }, "write idle");
  }

  struct Write {
    base::SteadyTime at;
    std::string text;
  };
  std::vector<Write> Writes() {
    base::MutexLock lock(mu_);
    return writes_;
  }
  bool WaitWrites(std::size_t n) {
    base::MutexLock lock(mu_);
    return test::WaitFor(
        cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return writes_.size() >= n; }, "pacer writes");
  }
  void SetFail() {
    base::MutexLock lock(mu_);
    fail_ = true;
  }
  void SetStall(bool stall) {
    {
      base::MutexLock lock(mu_);
      stall_ = stall;
    }
    cv_.NotifyAll();
  }
  bool WaitIdleWaits(int n) {
    base::MutexLock lock(mu_);
    return test::WaitFor(
        cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return idle_waits_ >= n; }, "AwaitWriteIdle");
  }

 private:
  base::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string written_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<Write> writes_ KORVALUNE_GUARDED_BY(mu_);
  bool fail_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool stall_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool in_write_ KORVALUNE_GUARDED_BY(mu_) = false;
  int idle_waits_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

std::string Digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// Longer than any paced commit of these tests takes.
constexpr base::Duration kPacedToTheEnd = 10s;

class CommitPacerTest : public ::testing::Test {
 protected:
  // Runs the clock on until the typing has ended.
  void RunUntilIdle() {
    ASSERT_TRUE(env_.FastForwardBy(kPacedToTheEnd));
    ASSERT_FALSE(pacer_.Running());
  }

  test::LogCapture logs_;
  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  ScriptedWriter writer_{clock_};
  DictationCommitPacer pacer_{7, writer_, base::Context::Background(), clock_};
};

TEST_F(CommitPacerTest, SpreadsTheTargetOverTheBudget) {
  struct Case {
    int ahead;
    base::Duration budget;
    std::size_t runes_per_write;
    base::Duration step;
  } cases[] = {
      {10, 1200ms, 1, 120ms},  // one code point every 120 ms
      {60, 1200ms, 2, 40ms},   // 20 ms each: two every 40 ms
      {200, 300ms, 4, 40ms},   // the cap: four every 40 ms, past the deadline
      {3, 2000ms, 1, 300ms},   // the longest step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    test::TaskEnvironment env;
    ScriptedWriter writer(env.Clock());
    DictationCommitPacer pacer(1, writer, base::Context::Background(), env.Clock());
    pacer.SetBudget(c.budget);
    const std::string target = Digits(c.ahead);
    pacer.Enqueue(target);
    ASSERT_TRUE(env.FastForwardBy(kPacedToTheEnd));
    ASSERT_FALSE(pacer.Running());
    const auto writes = writer.Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().text, target);
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const std::size_t want = std::min<std::size_t>((i + 1) * c.runes_per_write, target.size());
      EXPECT_EQ(writes[i].text, target.substr(0, want)) << i;
      if (i > 0) {
        EXPECT_EQ(writes[i].at - writes[i - 1].at, c.step) << i;
      }
    }
  }
}

TEST_F(CommitPacerTest, RetargetFollowsExtensionsAndStopsOnCorrections) {
  pacer_.SetBudget(400ms);
  pacer_.Enqueue("今天天气");  // 100 ms per code point
  ASSERT_TRUE(writer_.WaitWrites(1));
  pacer_.Enqueue("今天天气不错我们");  // a new target: 8 - 1 code points over 400 ms
  RunUntilIdle();
  EXPECT_EQ(writer_.WrittenText(), "今天天气不错我们");

  const std::size_t before = writer_.Writes().size();
  pacer_.Enqueue("今天天汽不错我们出去");  // not an extension of what is written
  RunUntilIdle();
  EXPECT_EQ(writer_.Writes().size(), before);          // nothing typed
  EXPECT_EQ(pacer_.Target(), "今天天汽不错我们出去");  // left for the next direct commit
  pacer_.ClearTarget();
  EXPECT_EQ(pacer_.Target(), "");
}

TEST_F(CommitPacerTest, FlushTypesTheRestAtOnce) {
  pacer_.SetBudget(1200ms);
  pacer_.Enqueue(Digits(10));
  ASSERT_TRUE(writer_.WaitWrites(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // waiting for the next step
  pacer_.Flush();
  EXPECT_FALSE(pacer_.Running());
  const auto writes = writer_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].text, Digits(10));
  EXPECT_EQ(writes[1].at, writes[0].at);  // no time passed
  pacer_.Flush();                         // nothing runs: returns at once
}

TEST_F(CommitPacerTest, WriteFailureStopsAtTheWrittenText) {
  const log::Level saved = log::CurrentLevel();
  log::SetLevel(log::Level::kDebug);
  pacer_.Enqueue("今天");
  ASSERT_TRUE(writer_.WaitWrites(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  writer_.SetFail();
  ASSERT_TRUE(env_.FastForwardBy(600ms));
  ASSERT_TRUE(writer_.WaitWrites(2));
  ASSERT_TRUE(test::WaitUntil([&] { return !pacer_.Running(); }));
  EXPECT_EQ(pacer_.Target(), "今");
  EXPECT_TRUE(logs_.Contains("语音输入节拍器写入失败"));
  EXPECT_TRUE(logs_.Contains("post failed"));
  log::SetLevel(saved);
}

TEST_F(CommitPacerTest, FlushGivesUpOnAStalledWriteAfterThreeSeconds) {
  writer_.SetStall(true);
  pacer_.Enqueue("今天天气");
  ASSERT_TRUE(writer_.WaitWrites(1));  // the first write hangs
  auto flushed = std::async(std::launch::async, [&] { pacer_.Flush(); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The typing's sequence is stuck in the write, never idle: the clock moves by hand.
  env_.AdvanceClock(DictationCommitPacer::kFlushWait - 1ms);
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  env_.AdvanceClock(1ms);
  ASSERT_TRUE(writer_.WaitIdleWaits(1));  // gave up, now waits for the write in progress
  writer_.SetStall(false);
  ASSERT_TRUE(test::WaitFor(flushed));
  EXPECT_TRUE(logs_.Contains("语音输入节拍器收尾补写超时"));
  ASSERT_TRUE(test::WaitUntil([&] { return !pacer_.Running(); }));
  // The target became what was written when the flush gave up, and the worker stopped there.
  EXPECT_EQ(writer_.Writes().size(), 1u);
  EXPECT_EQ(pacer_.Target(), "");
}

TEST(CommitPacer, SessionEndStopsTheTyping) {
  test::TaskEnvironment env;
  ScriptedWriter writer(env.Clock());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  DictationCommitPacer pacer(1, writer, ctx, env.Clock());
  pacer.Enqueue(Digits(10));
  ASSERT_TRUE(writer.WaitWrites(1));
  ASSERT_TRUE(env.Clock().WaitForTimers(1));
  cancel();
  ASSERT_TRUE(test::WaitUntil([&] { return !pacer.Running(); }));
  ASSERT_TRUE(env.FastForwardBy(10s));
  EXPECT_EQ(writer.Writes().size(), 1u);
}

}  // namespace
}  // namespace korvalune::core
