// Realtime mode of a dictation stream session: attaching the streaming recognition, feeding it,
// following its hypothesis into the target (typing what is new, rewriting the tail when the
// service revises it) and falling back to windows when the stream fails.
#include "core/dictation/realtime_mode.h"

#include <limits>

#include "base/text.h"
#include "core/dictation/stream_session.h"
#include "core/text/typing.h"
#include "log/plain.h"
#include "log/vlog.h"

namespace korvalune::core {

namespace {

constexpr base::Duration kStreamPaceBudget = std::chrono::milliseconds(300);
// The most code points one tail rewrite may delete: in practice every rewrite is allowed.
constexpr std::int64_t kTailRewriteMaxRunes = std::numeric_limits<std::int64_t>::max();

std::int64_t Runes(std::string_view s) { return static_cast<std::int64_t>(base::RuneCount(s)); }

// The byte length of the longest common prefix of the written and the new text that ends on a
// grapheme cluster boundary of both: a rewrite never splits an accented letter or an emoji
// sequence between what stays and what is retyped.
std::size_t KeptPrefixBytes(std::string_view written, std::string_view text) {
  return text.size() - text::PlanReplacement(written, text).insert_text.size();
}

stt::StreamingSessionHealth* Health(const std::shared_ptr<stt::StreamingSession>& s) {
  return dynamic_cast<stt::StreamingSessionHealth*>(s.get());
}

}  // namespace

void DictationRealtimeMode::AttachStreamingSession() {
  const std::shared_ptr<stt::STT> client = s_.host_.SpeechClient();
  auto* streaming = dynamic_cast<stt::StreamingSTT*>(client.get());
  if (streaming == nullptr) return;
  base::Result<std::shared_ptr<stt::StreamingSession>> s = streaming->NewStreamingSession();
  if (!s || *s == nullptr) {
    if (VoiceInputVerboseDiagnostics()) {
      log::Printf("语音输入流式增量不可用，回落窗口模式: session#%d err=%v", s_.session_id_,
                  s ? base::Error("no session") : s.error());
    }
    return;
  }
  if (auto* updates = dynamic_cast<stt::StreamingSessionUpdates*>(s->get())) {
    // Only wakes the run; holds the shared signals, not the session.
    updates->SetUpdateHandler([run = s_.run_] {
      base::MutexLock lock(run->mu);
      run->wake = true;
      if (run->post_step) run->post_step();
    });
  }
  {
    base::MutexLock lock(s_.mu_);
    s_.realtime_.Attach(*s);
  }
  s_.pacer_.SetBudget(kStreamPaceBudget);
  log::Printf("语音输入流式增量识别启用: session#%d", s_.session_id_);
}

bool DictationRealtimeMode::StreamingMode() const {
  base::MutexLock lock(s_.mu_);
  return s_.realtime_.active();
}

void DictationRealtimeMode::CloseStreamingSession() {
  std::shared_ptr<stt::StreamingSession> s;
  {
    base::MutexLock lock(s_.mu_);
    s = s_.realtime_.TakeSession();
  }
  if (s != nullptr) s->Close();
}

void DictationRealtimeMode::FallbackToWindowMode(const base::Error& err) {
  CloseStreamingSession();
  {
    base::MutexLock lock(s_.mu_);
    s_.realtime_.Stop();
    s_.windows_.RestartFromZero();
  }
  s_.pacer_.SetBudget(base::Duration{0});
  log::Printf("语音输入流式识别不可用，回落窗口模式: session#%d err=%v", s_.session_id_, err);
}

void DictationRealtimeMode::ProcessStreamIncrement(bool final) {
  std::shared_ptr<stt::StreamingSession> s;
  {
    base::MutexLock lock(s_.mu_);
    s = s_.realtime_.session();
  }
  if (s == nullptr) return;
  stt::StreamingSessionHealth* health = Health(s);
  if (health != nullptr) {
    if (base::Error err = health->Err()) {
      FallbackToWindowMode(err);
      s_.ProcessReadyChunks(final);
      if (final) s_.CommitPendingHypothesis();
      return;
    }
  }

  std::string pcm;
  {
    base::MutexLock lock(s_.mu_);
    if (s_.writer_.InputDead()) return;
    pcm = s_.windows_.FeedFrom(s_.realtime_.fed());
    s_.realtime_.set_fed(s_.windows_.length());
  }
  if (!pcm.empty()) s->AcceptPCM16(pcm);
  if (final) {
    s->Finish();
    const bool settled = health == nullptr || !health->Err();
    base::MutexLock lock(s_.mu_);
    s_.realtime_.set_final_settled(settled);
  }

  const std::string text = NormalizeDictationStreamText(s->Text(), final);
  if (text.empty()) return;
  {
    base::MutexLock lock(s_.mu_);
    if (std::optional<std::string> before =
            s_.windows_.ReviseHypothesis(text, s_.realtime_.fed())) {
      s_.realtime_.set_previous_text(std::move(*before));
    }
  }
  if (CanFollowRealtimeHypothesis()) {
    FollowRealtimeHypothesis(text);
    return;
  }
  std::string stable;
  {
    base::MutexLock lock(s_.mu_);
    stable = s_.realtime_.StableText(text, s_.windows_.hypothesis_since(), final);
  }
  s_.CommitStable(stable, text);
}

bool DictationRealtimeMode::CanFollowRealtimeHypothesis() const {
  base::MutexLock lock(s_.mu_);
  return s_.writer_.CanFollowRealtime();
}

void DictationRealtimeMode::FollowRealtimeHypothesis(const std::string& text) {
  // The pacer's lock is a leaf of its own: read its target before ours.
  const std::string pace_target = s_.pacer_.Target();
  bool at_cursor = false;
  std::string committed;
  {
    base::MutexLock lock(s_.mu_);
    at_cursor = s_.writer_.AtCursor();
    committed = s_.writer_.Committed(pace_target);
  }
  if (text == committed) return;
  if (!at_cursor || text.starts_with(committed)) {
    s_.CommitStable(text, text);
    return;
  }
  const base::Result<bool> rewritten = RewriteCursorTail(text, kTailRewriteMaxRunes);
  if (!rewritten) {
    log::Debug("语音输入实时改写失败", "session", s_.session_id_, "err", rewritten.error());
    return;
  }
  if (!*rewritten) s_.CommitStable(text, text);
}

base::Result<bool> DictationRealtimeMode::RewriteCursorTail(std::string_view text,
                                                            std::int64_t max_runes) {
  if (s_.write_.HandedOff()) {
    s_.write_.SetRecognizedText(std::string(text));
    return true;
  }
  // Stop the pacer where it stands (a write in flight ends first): the rewrite starts from
  // what is written.
  s_.pacer_.ClearTarget();
  s_.write_.FlushPacer();
  std::shared_ptr<DictationTextSink> sink;
  {
    base::MutexLock lock(s_.mu_);
    sink = s_.writer_.sink();
  }
  DictationWriteLockHold write(s_.write_mu_);
  {
    base::MutexLock lock(s_.mu_);
    if (s_.writer_.writes_ended()) {
      s_.writer_.set_text(std::string(text));
      return true;
    }
  }
  const std::string written = s_.write_.InsertedText();
  const std::size_t k = KeptPrefixBytes(written, text);
  const std::string_view old_tail = std::string_view(written).substr(k);
  const std::string_view new_tail = text.substr(k);
  const std::int64_t old_runes = Runes(old_tail);
  if (old_runes > max_runes) return false;

  s_.write_.ArmInputWatch();
  const TraceTime start = TraceTime::Now(s_.clock_);
  base::Error err;
  if (sink != nullptr && sink->CanRewriteTail()) {
    base::Result<std::function<void()>> lease = s_.write_.AcquireWrite();
    if (!lease) {
      s_.write_.SetRecognizedText(std::string(text));
      s_.write_.MarkTextSessionFallback(lease.error());
      s_.NoteError(lease.error());
      return std::unexpected(lease.error());
    }
    err = sink->RewriteTail(written, text, s_.write_.WriteGuard());
    (*lease)();
    if (base::Is(err, text::ErrDictationTargetNotInFront())) {
      // The target is not in front: the rewrite waits for the next hypothesis.
      log::Debug("语音输入目标不在前台，改写等待目标回到前台", "session", s_.session_id_);
      return true;
    }
    if (base::Is(err, text::ErrDictationInputHandedOff())) {
      s_.write_.SetRecognizedText(std::string(text));
      return true;
    }
    if (err) {
      s_.write_.SetRecognizedText(std::string(text));
      s_.write_.MarkTextSessionFallback(err);
    }
  } else {
    // Backspaces go only into the process that received the text being deleted.
    std::optional<TextTarget> target;
    {
      base::MutexLock lock(s_.mu_);
      target = s_.writer_.cursor().TailRewriteTarget(old_runes);
      if (!target) return false;
    }
    err = s_.host_.ReplaceTextAtTarget(old_tail, new_tail, *target, s_.write_.WriteGuard());
    if (base::Is(err, text::ErrDictationInputHandedOff())) {
      s_.write_.SetRecognizedText(std::string(text));
      return true;
    }
    if (!s_.released_->load() && base::Is(err, text::ErrDictationFrozenTargetChanged())) {
      // The target is not in front: the rewrite waits for the next hypothesis.
      log::Debug("语音输入目标不在前台，改写等待目标回到前台", "session", s_.session_id_);
      return true;
    }
    base::MutexLock lock(s_.mu_);
    if (err) {
      s_.writer_.cursor().NoteInputFailed();
    } else {
      s_.writer_.cursor().NoteTailRewritten(Runes(new_tail) - old_runes);
    }
  }
  s_.trace_.RecordTextInput(0, start, TraceTime::Now(s_.clock_), !err, !err && !text.empty());
  if (err) {
    s_.NoteError(err);
    return std::unexpected(err);
  }
  {
    base::MutexLock lock(s_.mu_);
    s_.writer_.NoteRewritten(text, sink != nullptr);
  }
  s_.write_.NoteFirstWrite();
  return true;
}

std::optional<std::string> DictationRealtimeMode::SettledRealtimeFinal() const {
  base::MutexLock lock(s_.mu_);
  return s_.realtime_.SettledFinal(s_.windows_.hypothesis());
}

}  // namespace korvalune::core
