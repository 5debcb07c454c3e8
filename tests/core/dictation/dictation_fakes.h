// Fakes around the dictation engine: a desktop of processes with one text field each, the two
// kinds of text channel over it (keyboard events with Append and Freeze; an owned range with
// Begin/Update/Commit), a scripted recogniser that hears word-coded speech in process, and the
// host the engine reaches them through.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/dictation/engine_host.h"
#include "core/text/dictation_write_lease.h"
#include "support/word_coded_speech.h"

namespace korvalune::test {

// The typing target of a process of FakeTextDesktop, as the text layer captures one (every
// process of the fake started at 1).
inline core::TextTarget FakeTarget(int pid) {
  core::TextTarget t;
  t.platform = "darwin";
  t.process_id = static_cast<std::uint32_t>(pid);
  t.process_creation_time = 1;
  return t;
}

// Processes with one focused text field each; the caret stays at the end of the field.
class FakeTextDesktop {
 public:
  struct Event {
    int pid = 0;
    std::string kind;       // "type" or "backspace"
    std::string text;       // typed text; empty for a backspace
    base::SteadyTime at{};  // when it arrived (not compared)
    bool operator==(const Event& o) const {
      return pid == o.pid && kind == o.kind && text == o.text;
    }
  };

  // Back to one empty field in the frontmost process 100.
  void Reset();
  void SetFrontmost(int pid);
  int Frontmost() const;
  // Types at the end of pid's field; fails while typing is rejected.
  base::Error Type(int pid, std::string_view text);
  // Deletes n code points before the caret.
  base::Error Backspace(int pid, int n);
  void RejectTyping(bool reject);
  std::string Field(int pid) const;
  std::vector<Event> Events() const;
  int Backspaces() const;
  // Pids that received any event.
  std::vector<int> TouchedPids() const;

 private:
  mutable base::Mutex mu_;
  int frontmost_ KORVALUNE_GUARDED_BY(mu_) = 100;
  bool reject_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::map<int, std::string> fields_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<Event> events_ KORVALUNE_GUARDED_BY(mu_);
};

// A scripted text channel over the fake desktop. kKeyboard offers Freeze and Append (typing at
// the frontmost or pinned process); kOwnedRange offers Freeze and writes its range with
// Begin/Update/Commit (backspacing its old text and typing the new one); kReplace writes as
// kOwnedRange does but proves nothing (its answers say the cursor mode, as the typing channel
// of another platform does) and tells the process it wrote into.
class ScriptedTextSink final : public core::DictationTextSink {
 public:
  enum class Kind { kKeyboard, kOwnedRange, kReplace };
  struct Answer {
    core::DictationTextMutationResult result;
    base::Error err;
    bool apply = false;  // write the text into the field as well
  };

  ScriptedTextSink(FakeTextDesktop& desktop, Kind kind) : desktop_(desktop), kind_(kind) {}
  // A keyboard channel that cannot rewrite its tail.
  void WithoutRewriteTail() { rewrite_ = false; }
  // The channel gates its final commit on freshness and answers `fresh` (a fallback channel of
  // another platform); "Fresh:<budget ms>" is recorded with each question.
  void GateFreshness(bool fresh) {
    gates_freshness_ = true;
    fresh_ = fresh;
  }

  // The answers of the next Begin/Update/Commit calls, in order; unscripted calls apply.
  void ScriptNext(Answer a);
  void FailFreeze(base::Error err);
  void FailAppend(base::Error err);
  // "Begin:<text>", "Update:<text>", "Commit:<text>", "Append:<next>", "Rewrite:<new>",
  // "Freeze", "Abandon".
  std::vector<std::string> Calls() const;

  base::Error Abandon() override;
  core::DictationTextMutation Begin(std::string_view text,
                                    const core::DictationWriteGuard& guard) override;
  core::DictationTextMutation Commit(std::string_view text,
                                     const core::DictationWriteGuard& guard) override;
  core::DictationTextMutation Update(std::string_view text,
                                     const core::DictationWriteGuard& guard) override;
  bool CanFreeze() const override { return true; }
  base::Error Freeze() override;
  bool CanAppend() const override { return kind_ == Kind::kKeyboard; }
  base::Result<core::DictationCursorAppendMutation> Append(
      std::string_view written, std::string_view next, bool allow_boundary,
      const core::DictationWriteGuard& guard) override;
  // Deletes the code points of the old tail in the process that received the text and types
  // the new tail there; fails without a keystroke when that process is no longer the target.
  bool CanGateCommitFreshness() const override { return gates_freshness_; }
  bool CommitFreshWithin(base::Duration budget) override;
  bool CanRewriteTail() const override { return kind_ == Kind::kKeyboard && rewrite_; }
  std::optional<core::TextTarget> WriteTarget() const override;
  base::Error RewriteTail(std::string_view old_text, std::string_view new_text,
                          const core::DictationWriteGuard& guard) override;

 private:
  // Records the call, then (unless the guard refuses: not applied, its error) answers it.
  core::DictationTextMutation Write(std::string_view op, std::string_view text, bool commit,
                                    const core::DictationWriteGuard& guard);
  // The pinned process, or the frontmost one before the freeze; 0 when the pin moved away.
  int TargetLocked() const KORVALUNE_REQUIRES(mu_);

  FakeTextDesktop& desktop_;
  const Kind kind_;
  std::atomic<bool> rewrite_{true};
  std::atomic<bool> gates_freshness_{false};
  std::atomic<bool> fresh_{true};
  mutable base::Mutex mu_;
  std::deque<Answer> script_ KORVALUNE_GUARDED_BY(mu_);
  base::Error freeze_err_ KORVALUNE_GUARDED_BY(mu_);
  base::Error append_err_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> calls_ KORVALUNE_GUARDED_BY(mu_);
  int pinned_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int range_pid_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::string range_text_ KORVALUNE_GUARDED_BY(mu_);
};

// A recogniser in process: hears windows of word-coded speech; `answer` may replace the
// reply of any request (by its 0-based index, what the window holds and its PCM bytes).
class ScriptedSTT final : public stt::STT {
 public:
  using Answer = std::function<std::optional<base::Result<std::string>>(
      int index, const WordCodedSpeech::Hearing& hearing, std::int64_t bytes)>;
  explicit ScriptedSTT(const WordCodedSpeech& speech, Answer answer = {})
      : speech_(speech), answer_(std::move(answer)) {}

  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override;
  // Requests for which `perturb` holds hear the words' alternatives.
  void SetPerturb(std::function<bool(std::int64_t start, std::int64_t bytes)> perturb);
  // Requests from index `from` on wait until OpenGate (or until their context ends).
  void HoldFrom(int from);
  void OpenGate();
  // (start, bytes) of every request in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> Requests() const;
  // The time each request had left before its deadline when it arrived (max: none).
  std::vector<base::Duration> TimeLeft() const;

 private:
  const WordCodedSpeech& speech_;
  const Answer answer_;
  mutable base::Mutex mu_;
  std::vector<std::pair<std::int64_t, std::int64_t>> requests_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<base::Duration> time_left_ KORVALUNE_GUARDED_BY(mu_);
  std::function<bool(std::int64_t, std::int64_t)> perturb_ KORVALUNE_GUARDED_BY(mu_);
  int hold_from_ KORVALUNE_GUARDED_BY(mu_) = -1;
  bool gate_open_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::CondVar cv_;
};

// A streaming recogniser in process: its sessions read back whatever hypothesis the test set
// and fail when told to; windows and calibrations go to `batch`.
class ScriptedStreamingSTT final : public stt::STT, public stt::StreamingSTT {
 public:
  explicit ScriptedStreamingSTT(std::shared_ptr<stt::STT> batch) : batch_(std::move(batch)) {}

  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override {
    return batch_->Transcribe(ctx, wav);
  }
  base::Result<std::shared_ptr<stt::StreamingSession>> NewStreamingSession() override;

  // The next read's hypothesis; wakes the session's reader.
  void SetText(std::string text);
  void Fail(base::Error err);
  // From HoldFinish on, a session's Finish waits until AnswerFinish: a service that does not
  // answer the finish, behind a client without a bound of its own.
  void HoldFinish();
  void AnswerFinish();
  std::int64_t Fed() const;
  bool Finished() const;
  bool Closed() const;

 private:
  class Session;
  const std::shared_ptr<stt::STT> batch_;
  mutable base::Mutex mu_;
  std::string text_ KORVALUNE_GUARDED_BY(mu_);
  base::Error err_ KORVALUNE_GUARDED_BY(mu_);
  std::int64_t fed_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool finished_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool hold_finish_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::CondVar finish_cv_;
  std::function<void()> on_update_ KORVALUNE_GUARDED_BY(mu_);
};

class TestDictationHost final : public core::DictationEngineHost {
 public:
  TestDictationHost(FakeTextDesktop& desktop, std::shared_ptr<stt::STT> stt)
      : desktop_(desktop), stt_(std::move(stt)) {}

  core::DictationWriteLease& lease() { return lease_; }
  // The frontmost process as a typing target, or the pinned one when it is still frontmost.
  base::Result<int> TargetPid(const std::optional<core::TextTarget>& pinned) const;
  // A replacement channel for demotions; none (an error) by default.
  void SetFallbackSink(std::shared_ptr<core::DictationTextSink> sink);
  int fallback_requests() const;
  std::string fallback_applied_text() const;

  std::shared_ptr<stt::STT> SpeechClient() override { return stt_; }
  core::text::WriteGate WriteGateFromNow() override {
    return core::text::WriteGate(lease_, counters_);
  }
  base::Result<core::TextTarget> CaptureCursorTarget() override;
  bool CursorTargetInFront(const core::TextTarget& target) override {
    return static_cast<bool>(TargetPid(target));
  }
  base::Error InsertTextDelta(std::string_view delta, const core::TextTarget& target,
                              const core::DictationWriteGuard& gate) override;
  base::Result<std::shared_ptr<core::DictationTextSink>> NewFallbackTextSink(
      std::string_view applied_text) override;
  bool ShuttingDown() override { return lease_.ShuttingDown(); }
  // No watch: the tests hand off with BumpHandoffEpoch. Counts the watches asked for.
  void StartUserInputWatch(std::uint64_t, const core::TextTarget&, const base::Context&,
                           base::Duration, bool) override {
    watches_.fetch_add(1);
  }
  int watches() const { return watches_.load(); }
  base::Error ReplaceTextAtTarget(std::string_view old_text, std::string_view new_text,
                                  const core::TextTarget& target,
                                  const core::DictationWriteGuard& gate) override;
  void ShowCopyFallback(std::string_view text) override;
  // Recorded as a copy card, its reason before the text: "password_field_unknown: <text>".
  void ShowPasswordFieldUnknownCopy(std::string_view text) override;
  void ShowPasswordFieldRefusal() override { ++password_refusals_; }
  int password_refusals() const { return password_refusals_.load(); }
  void ShowRecognitionFailure(const base::Error& err) override;

  // The user (or a new recording) takes over.
  void BumpHandoffEpoch() { counters_.HandOff(lease_, false); }
  // A new recording starts.
  void Supersede() { counters_.HandOff(lease_, true); }
  // Runs once, as the next typing at the cursor asks for the lease (before it has it): the
  // moment a hand-off can slip between the engine's decision to write and the write.
  void BeforeNextCursorLease(std::function<void()> fn);
  std::vector<std::string> CopyCards() const;
  std::vector<std::string> FailureCards() const;

 private:
  // The hand-off counters as the App keeps them.
  class Counters final : public core::text::HandoffCounters {
   public:
    std::uint64_t HandoffEpoch() const override { return epoch_.load(); }
    std::uint64_t SupersedeEpoch() const override { return superseded_.load(); }
    // Moves the counters, then waits for the writes in flight (each stops at its next post).
    void HandOff(core::DictationWriteLease& lease, bool new_recording) {
      if (new_recording) superseded_.fetch_add(1);
      epoch_.fetch_add(1);
      (void)lease.LockExclusive(base::RealClock(), std::chrono::seconds(1));
      lease.UnlockExclusive();
    }

   private:
    std::atomic<std::uint64_t> epoch_{1};
    std::atomic<std::uint64_t> superseded_{0};
  };
  Counters counters_;
  FakeTextDesktop& desktop_;
  const std::shared_ptr<stt::STT> stt_;
  core::DictationWriteLease lease_;
  mutable base::Mutex mu_;
  std::shared_ptr<core::DictationTextSink> fallback_ KORVALUNE_GUARDED_BY(mu_);
  int fallback_requests_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::string fallback_applied_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> copy_cards_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> failure_cards_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void()> before_cursor_lease_ KORVALUNE_GUARDED_BY(mu_);
  std::atomic<int> watches_{0};
  std::atomic<int> password_refusals_{0};

  void RunBeforeCursorLease();
};

}  // namespace korvalune::test
