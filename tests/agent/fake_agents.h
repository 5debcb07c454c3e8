// In-process agents for the manager's tests: each turn waits until the test releases it (or
// the task's context ends), then answers as scripted.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "support/wait.h"

namespace korvalune::test {

// What a fake's turn does once released.
struct Script {
  std::string reply = "done";
  std::string error;                         // non-empty: the turn fails with this message
  bool throw_instead = false;                // the turn throws std::runtime_error(error)
  bool ignore_cancel = false;                // keep waiting for the release after the context ends
  std::vector<agent::StreamUpdate> updates;  // streamed before waiting (streaming fakes only)
  std::vector<agent::StreamUpdate> late_updates;  // streamed after the release

  // The setters work on a temporary and move it along, as in Script().Reply("x").IgnoreCancel(). A
  // named Script needs std::move to use them.
  Script Reply(std::string r) && {
    reply = std::move(r);
    return std::move(*this);
  }
  Script Fail(std::string e) && {
    error = std::move(e);
    return std::move(*this);
  }
  // The message shares the error field with Fail(), and the throw is checked first, so calling
  // both on one script still throws, with the later message.
  Script Throw(std::string e) && {
    error = std::move(e);
    throw_instead = true;
    return std::move(*this);
  }
  Script IgnoreCancel() && {
    ignore_cancel = true;
    return std::move(*this);
  }
  // Only a turn started with a callback sends these; a plain Chat() skips them.
  Script LateUpdates(std::vector<agent::StreamUpdate> u) && {
    late_updates = std::move(u);
    return std::move(*this);
  }
  Script Updates(std::vector<agent::StreamUpdate> u) && {
    updates = std::move(u);
    return std::move(*this);
  }
};

// The shared core of every fake: calls counted, turns gated.
class FakeCore {
 public:
  // The name is not changed after construction and is read without the lock; the script, flags,
  // counters and call list are guarded by mu_.
  explicit FakeCore(std::string name) : name_(std::move(name)) {}

  // A turn copies the script as it starts, so a change here affects later turns and not one
  // already waiting.
  void SetScript(Script s) {
    base::MutexLock lock(mu_);
    script_ = std::move(s);
  }
  // Lets every waiting and future turn finish.
  void Release() {
    // Nothing sets released_ back to false, so one fake cannot gate a further turn after this.
    base::MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  // Waits until n turns have started.
  bool WaitForTurns(int n) {
    // The count runs from construction, so n = 2 means the second turn of this fake. A turn is
    // counted before its updates go out, so a return here does not mean they have been delivered.
    base::MutexLock lock(mu_);
    return test::WaitFor(
        cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return turns_ >= n; }, "agent turns");
  }
  void SetCloseError(std::string e) {
    base::MutexLock lock(mu_);
    close_error_ = std::move(e);
  }
  int cancels() const {
    base::MutexLock lock(mu_);
    return cancels_;
  }
  int closes() const {
    base::MutexLock lock(mu_);
    return closes_;
  }
  int warmups() const {
    base::MutexLock lock(mu_);
    return warmups_;
  }
  std::vector<std::string> calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }

 protected:
  // Shared body of the chat calls: record the start, stream the early updates, wait at the gate,
  // stream the late ones, then answer. A null cb leaves out both streaming steps.
  agent::ChatResult Turn(const base::Context& ctx, std::string_view text,
                         const agent::StreamCallback* cb) {
    Script script;
    {
      // The lock covers only the bookkeeping and is dropped before the callbacks, so a callback
      // may call this fake's own methods without deadlocking on mu_.
      base::MutexLock lock(mu_);
      ++turns_;
      calls_.push_back("chat:" + std::string(text));
      script = script_;
      cv_.NotifyAll();
    }
    if (cb) {
      // A refused early update ends the turn at once, before the gate, with an empty reply and the
      // callback's error.
      for (const agent::StreamUpdate& u : script.updates) {
        if (base::Error err = (*cb)(u)) return {"", err};
      }
    }
    {
      // The background context never ends, so with ignore_cancel only Release() opens the gate.
      // Whether the release or the context ended the wait is sorted out further down.
      base::ContextWait wait(script.ignore_cancel ? base::Context::Background() : ctx, mu_, cv_);
      base::MutexLock lock(mu_);
      wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return released_; });
    }
    if (cb) {
      // These go out even after the context has ended, which lets a test see how late updates are
      // received. A refusal is recorded, as in "update:x refused", but does not stop the turn.
      for (const agent::StreamUpdate& u : script.late_updates) {
        base::Error err = (*cb)(u);
        base::MutexLock lock(mu_);
        calls_.push_back("update:" + u.text.str() + (err ? " refused" : ""));
      }
    }
    // The order decides between outcomes: a throw beats an error, an error beats cancellation, and
    // the reply comes last. A turn released after its context ended still reports the context's
    // error unless told to ignore it.
    if (script.throw_instead) throw std::runtime_error(script.error);
    if (!script.error.empty()) return {"", base::Error(script.error)};
    if (ctx.Done() && !script.ignore_cancel) return {"", ctx.Err()};
    return {script.reply, {}};
  }
  // Only records the call. A waiting turn goes on until its context ends or Release() is called.
  base::Error CountCancel() {
    base::MutexLock lock(mu_);
    ++cancels_;
    calls_.push_back("cancel");
    return {};
  }
  // The close is counted even when the configured error is returned.
  base::Error CountClose() {
    base::MutexLock lock(mu_);
    ++closes_;
    calls_.push_back("close");
    return close_error_.empty() ? base::Error() : base::Error(close_error_);
  }
  // Warmups are counted but, unlike cancels and closes, do not appear in calls().
  base::Error CountWarmup() {
    base::MutexLock lock(mu_);
    ++warmups_;
    return {};
  }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::string name_;
  Script script_ KORVALUNE_GUARDED_BY(mu_);
  bool released_ KORVALUNE_GUARDED_BY(mu_) = false;
  int turns_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int cancels_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int closes_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int warmups_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::string close_error_ KORVALUNE_GUARDED_BY(mu_);
  // One list for chats, updates, cancels, closes and steers, so a test can check their relative
  // order.
  std::vector<std::string> calls_ KORVALUNE_GUARDED_BY(mu_);
};

// Always passes a null callback, so scripted updates are never sent.
class PlainAgent : public agent::Agent, public FakeCore {
 public:
  using FakeCore::FakeCore;
  base::Error Cancel() override { return CountCancel(); }
  agent::ChatResult Chat(const base::Context& ctx, std::string_view text) override {
    return Turn(ctx, text, nullptr);
  }
  base::Error Close() override { return CountClose(); }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return CountWarmup(); }
};

// Updates are streamed only through ChatStreamUpdates(); Chat() on the same fake runs without
// them.
class StreamingAgent : public agent::ProgressStreamingAgent, public FakeCore {
 public:
  using FakeCore::FakeCore;
  base::Error Cancel() override { return CountCancel(); }
  agent::ChatResult Chat(const base::Context& ctx, std::string_view text) override {
    return Turn(ctx, text, nullptr);
  }
  agent::ChatResult ChatStreamUpdates(const base::Context& ctx, std::string_view text,
                                      const agent::StreamCallback& cb) override {
    return Turn(ctx, text, &cb);
  }
  base::Error Close() override { return CountClose(); }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return CountWarmup(); }
};

class SteeringAgent : public agent::SteerableAgent, public FakeCore {
 public:
  using FakeCore::FakeCore;
  base::Error Cancel() override { return CountCancel(); }
  agent::ChatResult Chat(const base::Context& ctx, std::string_view text) override {
    return Turn(ctx, text, nullptr);
  }
  base::Error Close() override { return CountClose(); }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return CountWarmup(); }
  // The call is recorded before any failure is chosen. The typed not-running error wins over a
  // text set by SetSteerError(), and a waiting turn is not affected either way.
  base::Error Steer(const base::Context&, std::string_view text) override {
    base::MutexLock lock(mu_);
    calls_.push_back("steer:" + std::string(text));
    if (steer_not_running_) {
      return base::Error::Typed("Codex 没有进行中的任务可以补充", agent::NoRunningTurn{});
    }
    return steer_error_.empty() ? base::Error() : base::Error(steer_error_);
  }
  // Steer fails as an agent does whose turn has not started yet.
  void SetSteerNotRunning(bool on) {
    base::MutexLock lock(mu_);
    steer_not_running_ = on;
  }
  // An empty string makes Steer() succeed again.
  void SetSteerError(std::string e) {
    base::MutexLock lock(mu_);
    steer_error_ = std::move(e);
  }

 private:
  std::string steer_error_ KORVALUNE_GUARDED_BY(mu_);
  bool steer_not_running_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace korvalune::test
