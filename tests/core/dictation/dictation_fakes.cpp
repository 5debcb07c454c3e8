/*
 * Simulates typing, speech recognition and the engine's host in memory, so that what would be
 * keystrokes ends up as strings and events a test can read back. A write through a channel records
 * its call, asks the caller's guard, picks a target pid, turns the text into backspaces and typing
 * on the desktop, and remembers what it left there for the next write to replace. The host's own
 * writes do the same under a write lease, without that memory. The sink may call the desktop while
 * holding its own mutex, and the desktop calls nothing back, so the lock order is sink, then
 * desktop. Update handlers and the pre-lease hook are taken out under the lock and run after it is
 * released.
 */
#include "dictation_fakes.h"

#include "base/format.h"
#include "base/sync.h"
#include "base/text.h"
#include "core/dictation/stream_text.h"
#include "core/text/typing.h"

namespace korvalune::test {

// ---- Desktop ---------------------------------------------------------------------------

void FakeTextDesktop::Reset() {
  base::MutexLock lock(mu_);
  frontmost_ = 100;
  reject_ = false;
  // No entry is made for process 100: Field reads a missing pid as empty, and the first typing
  // creates it.
  fields_.clear();
  events_.clear();
}

void FakeTextDesktop::SetFrontmost(int pid) {
  base::MutexLock lock(mu_);
  frontmost_ = pid;
}

int FakeTextDesktop::Frontmost() const {
  base::MutexLock lock(mu_);
  return frontmost_;
}

base::Error FakeTextDesktop::Type(int pid, std::string_view text) {
  base::MutexLock lock(mu_);
  // Pid 0 stands for no target. A refused post changes neither field nor event list, so Events
  // holds only what landed.
  if (reject_ || pid == 0) return base::Error("keyboard event post failed");
  fields_[pid].append(text);
  events_.push_back({pid, "type", std::string(text), std::chrono::steady_clock::now()});
  return {};
}

base::Error FakeTextDesktop::Backspace(int pid, int n) {
  base::MutexLock lock(mu_);
  if (reject_ || pid == 0) return base::Error("keyboard event post failed");
  std::string& f = fields_[pid];
  // One event is recorded per code point deleted, so Backspaces counts code points, not calls. The
  // loop stops at an empty field and still succeeds: n = 5 on "ab" gives two events.
  for (int i = 0; i < n; ++i) {
    const std::size_t runes = base::RuneCount(f);
    if (runes == 0) break;
    // Only the byte length of the shortened text is used, so a multi-byte character goes as a
    // whole: "今天" shrinks from 6 bytes to 3.
    f.resize(base::TruncateRunes(f, runes - 1).size());
    events_.push_back({pid, "backspace", "", std::chrono::steady_clock::now()});
  }
  return {};
}

void FakeTextDesktop::RejectTyping(bool reject) {
  base::MutexLock lock(mu_);
  reject_ = reject;
}

std::string FakeTextDesktop::Field(int pid) const {
  base::MutexLock lock(mu_);
  auto it = fields_.find(pid);
  return it == fields_.end() ? std::string() : it->second;
}

std::vector<FakeTextDesktop::Event> FakeTextDesktop::Events() const {
  base::MutexLock lock(mu_);
  return events_;
}

int FakeTextDesktop::Backspaces() const {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const Event& e : events_) n += e.kind == "backspace" ? 1 : 0;
  return n;
}

std::vector<int> FakeTextDesktop::TouchedPids() const {
  base::MutexLock lock(mu_);
  std::vector<int> out;
  // Keeps the order of first contact: events for 5, 7, 5 give {5, 7}.
  for (const Event& e : events_) {
    if (std::find(out.begin(), out.end(), e.pid) == out.end()) out.push_back(e.pid);
  }
  return out;
}

// ---- Channel ---------------------------------------------------------------------------

void ScriptedTextSink::ScriptNext(Answer a) {
  base::MutexLock lock(mu_);
  script_.push_back(std::move(a));
}

void ScriptedTextSink::FailFreeze(base::Error err) {
  base::MutexLock lock(mu_);
  // Stays in force for later freezes until replaced; an empty error turns the failure off again.
  freeze_err_ = std::move(err);
}

void ScriptedTextSink::FailAppend(base::Error err) {
  base::MutexLock lock(mu_);
  append_err_ = std::move(err);
}

std::vector<std::string> ScriptedTextSink::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

base::Error ScriptedTextSink::Abandon() {
  base::MutexLock lock(mu_);
  calls_.push_back("Abandon");
  return {};
}

int ScriptedTextSink::TargetLocked() const {
  const int front = desktop_.Frontmost();
  // A pin of 0 means not frozen, and the target follows the focus. With the pin at 100 and 200 in
  // front the answer is 0, not 200.
  if (pinned_ != 0) return pinned_ == front ? pinned_ : 0;
  return front;
}

core::DictationTextMutation ScriptedTextSink::Write(std::string_view op, std::string_view text,
                                                    bool commit,
                                                    const core::DictationWriteGuard& guard) {
  {
    // The lock ends before the guard runs, so the guard may call back into the sink. The call is
    // recorded first and shows up in Calls even when the guard refuses it.
    base::MutexLock lock(mu_);
    calls_.push_back(std::string(op) + ":" + std::string(text));
  }
  if (base::Error err = guard()) {
    return {{kind_ == Kind::kReplace ? core::DictationTextSessionMode::kCursor
                                     : core::DictationTextSessionMode::kOwnedRange,
             core::DictationTextMutationOutcome::kNotApplied, core::VoiceInputOutcome::kNotApplied},
            err};
  }
  base::MutexLock lock(mu_);
  Answer a;
  // A scripted answer is consumed only once the guard has agreed; a refused write leaves it for
  // the next one. An answer without apply touches neither the field nor range_text_, so the next
  // applied write still replaces the older text.
  if (!script_.empty()) {
    a = std::move(script_.front());
    script_.pop_front();
  } else {
    a.apply = true;
    a.result = {kind_ == Kind::kReplace ? core::DictationTextSessionMode::kCursor
                                        : core::DictationTextSessionMode::kOwnedRange,
                commit ? core::DictationTextMutationOutcome::kCommitted
                       : core::DictationTextMutationOutcome::kApplied,
                core::VoiceInputOutcome::kApplied};
  }
  if (a.apply && commit && kind_ == Kind::kKeyboard) {
    // The keyboard channel's final write, into the pinned process only: as the real channel,
    // only what follows the common prefix of the typed and the final text is deleted and typed.
    const int pid = TargetLocked();
    // Once text has been written to a process, a commit aimed at another would backspace
    // characters this channel never typed, so it is refused. This refusal also overrides a
    // scripted answer.
    if (pid == 0 || (range_pid_ != 0 && pid != range_pid_)) {
      return {{core::DictationTextSessionMode::kCursor,
               core::DictationTextMutationOutcome::kNotApplied, core::VoiceInputOutcome::kNone},
              core::text::ErrDictationFrozenTargetChanged()};
    }
    // With "abcd" typed and "abXY" final, two code points are deleted and "XY" is typed; equal
    // texts cause no keystroke. The reported result does not depend on whether the desktop took
    // the keystrokes.
    const core::text::ReplacePlan plan = core::text::PlanReplacement(range_text_, text);
    if (plan.delete_runes > 0) desktop_.Backspace(pid, plan.delete_runes).IgnoreError();
    if (!plan.insert_text.empty()) desktop_.Type(pid, plan.insert_text).IgnoreError();
    range_pid_ = pid;
    range_text_ = std::string(text);
    a.result.mode = core::DictationTextSessionMode::kCursor;
  } else if (a.apply) {
    // The first applied write fixes the process for those that follow: after a Begin in 100, an
    // Update still goes to 100 although 200 has come to the front.
    if (range_pid_ == 0) range_pid_ = TargetLocked();
    // Unlike the keyboard commit, this deletes the whole previous text, common prefix included. On
    // the first write range_text_ is empty and nothing is deleted.
    desktop_.Backspace(range_pid_, static_cast<int>(base::RuneCount(range_text_))).IgnoreError();
    desktop_.Type(range_pid_, text).IgnoreError();
    range_text_ = std::string(text);
  }
  return {a.result, a.err};
}

std::optional<core::TextTarget> ScriptedTextSink::WriteTarget() const {
  base::MutexLock lock(mu_);
  // Empty until a first applied write has chosen a process.
  if (kind_ != Kind::kReplace || range_pid_ == 0) return std::nullopt;
  return FakeTarget(range_pid_);
}

core::DictationTextMutation ScriptedTextSink::Begin(std::string_view text,
                                                    const core::DictationWriteGuard& guard) {
  // Begin does not forget earlier text: after a previous write it replaces that text just as
  // Update does.
  return Write("Begin", text, false, guard);
}
core::DictationTextMutation ScriptedTextSink::Update(std::string_view text,
                                                     const core::DictationWriteGuard& guard) {
  return Write("Update", text, false, guard);
}
core::DictationTextMutation ScriptedTextSink::Commit(std::string_view text,
                                                     const core::DictationWriteGuard& guard) {
  return Write("Commit", text, true, guard);
}

bool ScriptedTextSink::CommitFreshWithin(base::Duration budget) {
  base::MutexLock lock(mu_);
  // The budget is only recorded, in whole milliseconds (1.5 s gives "Fresh:1500"); it does not
  // influence the answer.
  calls_.push_back(base::Sprintf(
      "Fresh:%d", std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()));
  return fresh_;
}

base::Error ScriptedTextSink::Freeze() {
  base::MutexLock lock(mu_);
  calls_.push_back("Freeze");
  // A failed freeze leaves the pin as it was, so an unfrozen channel goes on following the focus.
  if (freeze_err_) return freeze_err_;
  pinned_ = desktop_.Frontmost();
  return {};
}

base::Result<core::DictationCursorAppendMutation> ScriptedTextSink::Append(
    std::string_view written, std::string_view next, bool allow_boundary,
    const core::DictationWriteGuard& guard) {
  int pid = 0;
  {
    base::MutexLock lock(mu_);
    calls_.push_back("Append:" + std::string(next));
    if (append_err_) return std::unexpected(append_err_);
    // The target is settled before the guard runs, and the typing goes to this pid even if the
    // focus moves meanwhile.
    pid = TargetLocked();
  }
  if (pid == 0) {
    return std::unexpected(core::text::ErrDictationFrozenTargetChanged());
  }
  if (base::Error err = guard()) return std::unexpected(err);
  // The decision rests on the caller's `written`, not on range_text_; the latter is then
  // overwritten with the decision's result.
  const core::DictationStreamAppendDecision d =
      core::DecideDictationStreamAppend(written, next, allow_boundary);
  // An empty delta is a success without a keystroke. If typing fails, the return comes before
  // range_text_ is updated, so that still describes what was typed earlier.
  if (!d.delta.empty()) {
    if (base::Error err = desktop_.Type(pid, d.delta)) return std::unexpected(err);
  }
  {
    base::MutexLock lock(mu_);
    range_pid_ = pid;
    range_text_ = d.written;
  }
  return core::DictationCursorAppendMutation{
      d.written, d.delta, d.common_prefix, d.anchor,
      std::string(core::DictationStreamAppendModeWord(d.mode))};
}

base::Error ScriptedTextSink::RewriteTail(std::string_view old_text, std::string_view new_text,
                                          const core::DictationWriteGuard& guard) {
  int pid = 0;
  {
    base::MutexLock lock(mu_);
    calls_.push_back("Rewrite:" + std::string(new_text));
    pid = range_pid_;
    // The old tail must equal the whole text this channel last left behind; otherwise the
    // backspaces would hit other characters. Any mismatch is folded into pid 0 and so into the one
    // error below.
    if (pid == 0 || TargetLocked() != pid || range_text_ != old_text) pid = 0;
  }
  if (pid == 0) return core::text::ErrDictationFrozenTargetChanged();
  if (base::Error err = guard()) return err;
  const std::vector<std::string_view> a = base::SplitRunes(old_text);
  const std::vector<std::string_view> b = base::SplitRunes(new_text);
  // Counts common code points rather than bytes, so no character is split. From "今天天气" to "今天天汽不",
  // k is 3: one backspace, then "汽不" is typed. If the new text is a prefix of the old, only
  // backspaces are sent.
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  if (base::Error err = desktop_.Backspace(pid, static_cast<int>(a.size() - k))) return err;
  std::string tail;
  for (std::size_t i = k; i < b.size(); ++i) tail += b[i];
  if (!tail.empty()) {
    if (base::Error err = desktop_.Type(pid, tail)) return err;
  }
  base::MutexLock lock(mu_);
  range_text_ = std::string(new_text);
  return {};
}

// ---- Recogniser ------------------------------------------------------------------------

class ScriptedStreamingSTT::Session final : public stt::StreamingSession,
                                            public stt::StreamingSessionHealth,
                                            public stt::StreamingSessionUpdates {
 public:
  // A session keeps no state of its own: text, error and flags live in the owner, which must
  // outlive it, and all sessions of one recogniser share them.
  explicit Session(ScriptedStreamingSTT& owner) : owner_(owner) {}
  void AcceptPCM16(std::string_view pcm) override {
    base::MutexLock lock(owner_.mu_);
    // Audio arriving after a failure or after Finish is dropped from the count.
    if (!owner_.err_ && !owner_.finished_) owner_.fed_ += static_cast<std::int64_t>(pcm.size());
  }
  void Close() override {
    base::MutexLock lock(owner_.mu_);
    owner_.closed_ = true;
    // Later SetText and Fail calls then wake nobody.
    owner_.on_update_ = nullptr;
  }
  void Finish() override {
    base::MutexLock lock(owner_.mu_);
    // Set before the wait, so a test can see Finished while the call is still held. The wait gives
    // up the mutex, which lets AnswerFinish in; without a hold it returns at once.
    owner_.finished_ = true;
    owner_.finish_cv_.Wait(owner_.mu_,
                           [&]() KORVALUNE_REQUIRES(owner_.mu_) { return !owner_.hold_finish_; });
  }
  std::string Text() const override {
    base::MutexLock lock(owner_.mu_);
    return owner_.text_;
  }
  base::Error Err() const override {
    base::MutexLock lock(owner_.mu_);
    return owner_.err_;
  }
  void SetUpdateHandler(std::function<void()> handler) override {
    base::MutexLock lock(owner_.mu_);
    owner_.on_update_ = std::move(handler);
  }

 private:
  ScriptedStreamingSTT& owner_;
};

base::Result<std::shared_ptr<stt::StreamingSession>> ScriptedStreamingSTT::NewStreamingSession() {
  return std::make_shared<Session>(*this);
}

void ScriptedStreamingSTT::SetText(std::string text) {
  std::function<void()> handler;
  {
    base::MutexLock lock(mu_);
    text_ = std::move(text);
    // Copied so that it can run after the lock is released: a handler that reads Text or Err takes
    // the same mutex.
    handler = on_update_;
  }
  if (handler) handler();
}

void ScriptedStreamingSTT::Fail(base::Error err) {
  std::function<void()> handler;
  {
    base::MutexLock lock(mu_);
    err_ = std::move(err);
    handler = on_update_;
  }
  if (handler) handler();
}

void ScriptedStreamingSTT::HoldFinish() {
  base::MutexLock lock(mu_);
  hold_finish_ = true;
}

void ScriptedStreamingSTT::AnswerFinish() {
  {
    base::MutexLock lock(mu_);
    hold_finish_ = false;
  }
  finish_cv_.NotifyAll();
}

std::int64_t ScriptedStreamingSTT::Fed() const {
  base::MutexLock lock(mu_);
  return fed_;
}

bool ScriptedStreamingSTT::Finished() const {
  base::MutexLock lock(mu_);
  return finished_;
}

bool ScriptedStreamingSTT::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

base::Result<std::string> ScriptedSTT::Transcribe(const base::Context& ctx, std::string_view wav) {
  // A request whose context has already ended is not recorded and takes no index.
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  // PCM starts after the first 44 bytes; shorter input, or exactly 44 bytes, is heard as empty.
  const std::string_view pcm = wav.size() > 44 ? wav.substr(44) : std::string_view();
  const auto bytes = static_cast<std::int64_t>(pcm.size());
  WordCodedSpeech::Hearing h = speech_.Hear(pcm);
  int index = 0;
  bool perturb = false;
  {
    // Declared before the lock, so it is destroyed only after the lock on the same mutex has been
    // released.
    base::ContextWait wait(ctx, mu_, cv_);
    base::MutexLock lock(mu_);
    // Taken under the same lock as the insertion, so the index matches the request's place in
    // Requests even with parallel calls.
    index = static_cast<int>(requests_.size());
    requests_.emplace_back(h.start, bytes);
    const auto deadline = ctx.Deadline();
    time_left_.push_back(deadline ? *deadline - std::chrono::steady_clock::now()
                                  : base::Duration::max());
    // Runs with mu_ held, so the callback must not call this object's locking methods.
    perturb = perturb_ && perturb_(h.start, bytes);
    // With HoldFrom(2), requests 0 and 1 pass and request 2 waits. It is already listed in
    // Requests by then, so a test can wait for it to arrive before opening the gate. A false
    // result means the context ended first.
    if (hold_from_ >= 0 && index >= hold_from_ &&
        !wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return gate_open_; })) {
      return std::unexpected(ctx.Err());
    }
  }
  if (perturb) h = speech_.Hear(pcm, true);
  if (answer_) {
    // Receives the perturbed hearing, if any, and takes precedence over the silence error below;
    // an empty optional falls through to the normal reply.
    if (auto a = answer_(index, h, static_cast<std::int64_t>(pcm.size()))) return *a;
  }
  if (h.silent) return std::unexpected(base::Error("STT API 错误 400: vad silent"));
  return h.text;
}

std::vector<base::Duration> ScriptedSTT::TimeLeft() const {
  base::MutexLock lock(mu_);
  return time_left_;
}

void ScriptedSTT::SetPerturb(std::function<bool(std::int64_t, std::int64_t)> perturb) {
  base::MutexLock lock(mu_);
  perturb_ = std::move(perturb);
}

void ScriptedSTT::HoldFrom(int from) {
  base::MutexLock lock(mu_);
  hold_from_ = from;
  // Closes a gate opened earlier, so holding can be repeated. Once opened, it lets later requests
  // through too, until the next HoldFrom.
  gate_open_ = false;
}

void ScriptedSTT::OpenGate() {
  {
    base::MutexLock lock(mu_);
    gate_open_ = true;
  }
  cv_.NotifyAll();
}

std::vector<std::pair<std::int64_t, std::int64_t>> ScriptedSTT::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

// ---- Host ------------------------------------------------------------------------------

void TestDictationHost::SetFallbackSink(std::shared_ptr<core::DictationTextSink> sink) {
  base::MutexLock lock(mu_);
  fallback_ = std::move(sink);
}

int TestDictationHost::fallback_requests() const {
  base::MutexLock lock(mu_);
  return fallback_requests_;
}

std::string TestDictationHost::fallback_applied_text() const {
  base::MutexLock lock(mu_);
  return fallback_applied_;
}

base::Result<core::TextTarget> TestDictationHost::CaptureCursorTarget() {
  return FakeTarget(desktop_.Frontmost());
}

base::Result<int> TestDictationHost::TargetPid(
    const std::optional<core::TextTarget>& pinned) const {
  const int front = desktop_.Frontmost();
  if (pinned && *pinned != FakeTarget(front)) {
    return std::unexpected(core::text::ErrDictationFrozenTargetChanged());
  }
  return front;
}

void TestDictationHost::BeforeNextCursorLease(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  before_cursor_lease_ = std::move(fn);
}

void TestDictationHost::RunBeforeCursorLease() {
  std::function<void()> fn;
  {
    base::MutexLock lock(mu_);
    // Emptying the slot while taking the hook makes it run once; calling it unlocked lets it set
    // the next one.
    fn = std::exchange(before_cursor_lease_, nullptr);
  }
  if (fn) fn();
}

base::Error TestDictationHost::InsertTextDelta(std::string_view delta,
                                               const core::TextTarget& pinned,
                                               const core::DictationWriteGuard& gate) {
  // Must come before the lease is acquired: a hand-off inside the hook waits for writes in flight
  // and would otherwise wait for this very one.
  RunBeforeCursorLease();
  base::Result<core::DictationWriteLease::Release> r = lease_.Acquire();
  if (!r) return r.error();
  // Asked again under the lease, so a hand-off that came before it can still stop the write. The
  // lease is given back by hand, so each return after Acquire needs its own release.
  if (base::Error err = gate()) {
    (*r)();
    return err;
  }
  base::Result<int> pid = TargetPid(pinned);
  base::Error err = pid ? desktop_.Type(*pid, delta) : pid.error();
  (*r)();
  return err;
}

base::Result<std::shared_ptr<core::DictationTextSink>> TestDictationHost::NewFallbackTextSink(
    std::string_view applied_text) {
  base::MutexLock lock(mu_);
  // Counted and remembered even when no sink is set, so a test can check that a demotion was
  // attempted.
  ++fallback_requests_;
  fallback_applied_ = std::string(applied_text);
  if (fallback_ == nullptr) {
    return std::unexpected(base::Error("SendInput fallback text session is Windows-only"));
  }
  return fallback_;
}

base::Error TestDictationHost::ReplaceTextAtTarget(std::string_view old_text,
                                                   std::string_view new_text,
                                                   const core::TextTarget& pinned,
                                                   const core::DictationWriteGuard& gate) {
  RunBeforeCursorLease();
  base::Result<core::DictationWriteLease::Release> r = lease_.Acquire();
  if (!r) return r.error();
  if (base::Error err = gate()) {
    (*r)();
    return err;
  }
  base::Result<int> target = TargetPid(pinned);
  if (!target) {
    (*r)();
    return target.error();
  }
  const int pid = *target;
  // Deletes by length alone, in code points ("今天" is two backspaces), without comparing the field
  // with old_text; the caller must know that text stands before the caret. The new text is typed
  // only if the deletion succeeded.
  base::Error err = desktop_.Backspace(pid, static_cast<int>(base::RuneCount(old_text)));
  if (!err) err = desktop_.Type(pid, new_text);
  (*r)();
  return err;
}

void TestDictationHost::ShowCopyFallback(std::string_view text) {
  base::MutexLock lock(mu_);
  copy_cards_.emplace_back(text);
}

void TestDictationHost::ShowPasswordFieldUnknownCopy(std::string_view text) {
  base::MutexLock lock(mu_);
  copy_cards_.push_back("password_field_unknown: " + std::string(text));
}

void TestDictationHost::ShowRecognitionFailure(const base::Error& err) {
  base::MutexLock lock(mu_);
  failure_cards_.push_back(err.Message());
}

std::vector<std::string> TestDictationHost::CopyCards() const {
  base::MutexLock lock(mu_);
  return copy_cards_;
}

std::vector<std::string> TestDictationHost::FailureCards() const {
  base::MutexLock lock(mu_);
  return failure_cards_;
}

}  // namespace korvalune::test
