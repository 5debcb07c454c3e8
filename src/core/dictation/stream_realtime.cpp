// Realtime streaming mode of a dictation stream session: attaching the streaming recognition,
// feeding it, following its hypothesis into the target (typing what is new, rewriting the tail
// when the service revises it) and falling back to windows when the stream fails.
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

void DictationStreamSession::AttachStreamingSession() {
  const std::shared_ptr<stt::STT> client = host_.SpeechClient();
  auto* streaming = dynamic_cast<stt::StreamingSTT*>(client.get());
  if (streaming == nullptr) return;
  base::Result<std::shared_ptr<stt::StreamingSession>> s = streaming->NewStreamingSession();
  if (!s || *s == nullptr) {
    if (VoiceInputVerboseDiagnostics()) {
      log::Printf("语音输入流式增量不可用，回落窗口模式: session#%d err=%v", session_id_,
                  s ? base::Error("no session") : s.error());
    }
    return;
  }
  if (auto* updates = dynamic_cast<stt::StreamingSessionUpdates*>(s->get())) {
    // Only wakes the run; holds the shared signals, not the session.
    updates->SetUpdateHandler([run = run_] {
      base::MutexLock lock(run->mu);
      run->wake = true;
      if (run->post_step) run->post_step();
    });
  }
  {
    base::MutexLock lock(mu_);
    realtime_.Attach(*s);
  }
  pacer_.SetBudget(kStreamPaceBudget);
  log::Printf("语音输入流式增量识别启用: session#%d", session_id_);
}

bool DictationStreamSession::StreamingMode() const {
  base::MutexLock lock(mu_);
  return realtime_.active();
}

void DictationStreamSession::CloseStreamingSession() {
  std::shared_ptr<stt::StreamingSession> s;
  {
    base::MutexLock lock(mu_);
    s = realtime_.TakeSession();
  }
  if (s != nullptr) s->Close();
}

void DictationStreamSession::FallbackToWindowMode(const base::Error& err) {
  CloseStreamingSession();
  {
    base::MutexLock lock(mu_);
    realtime_.Stop();
    windows_.RestartFromZero();
  }
  pacer_.SetBudget(base::Duration{0});
  log::Printf("语音输入流式识别不可用，回落窗口模式: session#%d err=%v", session_id_, err);
}

void DictationStreamSession::ProcessStreamIncrement(bool final) {
  std::shared_ptr<stt::StreamingSession> s;
  {
    base::MutexLock lock(mu_);
    s = realtime_.session();
  }
  if (s == nullptr) return;
  stt::StreamingSessionHealth* health = Health(s);
  if (health != nullptr) {
    if (base::Error err = health->Err()) {
      FallbackToWindowMode(err);
      ProcessReadyChunks(final);
      if (final) CommitPendingHypothesis();
      return;
    }
  }

  std::string pcm;
  {
    base::MutexLock lock(mu_);
    if (writer_.InputDead()) return;
    pcm = windows_.FeedFrom(realtime_.fed());
    realtime_.set_fed(windows_.length());
  }
  if (!pcm.empty()) s->AcceptPCM16(pcm);
  if (final) {
    s->Finish();
    const bool settled = health == nullptr || !health->Err();
    base::MutexLock lock(mu_);
    realtime_.set_final_settled(settled);
  }

  const std::string text = NormalizeDictationStreamText(s->Text(), final);
  if (text.empty()) return;
  {
    base::MutexLock lock(mu_);
    if (std::optional<std::string> before = windows_.ReviseHypothesis(text, realtime_.fed())) {
      realtime_.set_previous_text(std::move(*before));
    }
  }
  if (CanFollowRealtimeHypothesis()) {
    FollowRealtimeHypothesis(text);
    return;
  }
  std::string stable;
  {
    base::MutexLock lock(mu_);
    stable = realtime_.StableText(text, windows_.hypothesis_since(), final);
  }
  CommitStable(stable, text);
}

bool DictationStreamSession::CanFollowRealtimeHypothesis() const {
  base::MutexLock lock(mu_);
  return writer_.CanFollowRealtime();
}

void DictationStreamSession::FollowRealtimeHypothesis(const std::string& text) {
  // The pacer's lock is a leaf of its own: read its target before ours.
  const std::string pace_target = pacer_.Target();
  bool at_cursor = false;
  std::string committed;
  {
    base::MutexLock lock(mu_);
    at_cursor = writer_.AtCursor();
    committed = writer_.Committed(pace_target);
  }
  if (text == committed) return;
  if (!at_cursor || text.starts_with(committed)) {
    CommitStable(text, text);
    return;
  }
  const base::Result<bool> rewritten = RewriteCursorTail(text, kTailRewriteMaxRunes);
  if (!rewritten) {
    log::Debug("语音输入实时改写失败", "session", session_id_, "err", rewritten.error());
    return;
  }
  if (!*rewritten) CommitStable(text, text);
}

base::Result<bool> DictationStreamSession::RewriteCursorTail(std::string_view text,
                                                             std::int64_t max_runes) {
  if (HandedOff()) {
    SetRecognizedText(std::string(text));
    return true;
  }
  // Stop the pacer where it stands (a write in flight ends first): the rewrite starts from
  // what is written.
  pacer_.ClearTarget();
  write_.FlushPacer();
  std::shared_ptr<DictationTextSink> sink;
  {
    base::MutexLock lock(mu_);
    sink = writer_.sink();
  }
  DictationWriteLockHold write(write_mu_);
  {
    base::MutexLock lock(mu_);
    if (writer_.writes_ended()) {
      writer_.set_text(std::string(text));
      return true;
    }
  }
  const std::string written = InsertedText();
  const std::size_t k = KeptPrefixBytes(written, text);
  const std::string_view old_tail = std::string_view(written).substr(k);
  const std::string_view new_tail = text.substr(k);
  const std::int64_t old_runes = Runes(old_tail);
  if (old_runes > max_runes) return false;

  const TraceTime start = TraceTime::Now(clock_);
  base::Error err;
  if (sink != nullptr && sink->CanRewriteTail()) {
    base::Result<std::function<void()>> lease = write_.AcquireWrite();
    if (!lease) {
      SetRecognizedText(std::string(text));
      MarkTextSessionFallback(lease.error());
      NoteError(lease.error());
      return std::unexpected(lease.error());
    }
    err = sink->RewriteTail(written, text, write_.WriteGuard());
    (*lease)();
    if (base::Is(err, text::ErrDictationTargetNotInFront())) {
      // The target is not in front: the rewrite waits for the next hypothesis.
      log::Debug("语音输入目标不在前台，改写等待目标回到前台", "session", session_id_);
      return true;
    }
    if (base::Is(err, text::ErrDictationInputHandedOff())) {
      SetRecognizedText(std::string(text));
      return true;
    }
    if (err) {
      SetRecognizedText(std::string(text));
      MarkTextSessionFallback(err);
    }
  } else {
    // Backspaces go only into the process that received the text being deleted.
    std::optional<DictationCursorTarget> target;
    {
      base::MutexLock lock(mu_);
      target = writer_.TailRewriteTarget(old_runes);
      if (!target) return false;
    }
    err = host_.ReplaceTextAtCursor(old_tail, new_tail, *target, write_.WriteGuard());
    if (base::Is(err, text::ErrDictationInputHandedOff())) {
      SetRecognizedText(std::string(text));
      return true;
    }
    if (!released_->load() && base::Is(err, text::ErrDictationFrozenTargetChanged())) {
      // The target is not in front: the rewrite waits for the next hypothesis.
      log::Debug("语音输入目标不在前台，改写等待目标回到前台", "session", session_id_);
      return true;
    }
    base::MutexLock lock(mu_);
    if (err) {
      writer_.NoteInputFailed();
    } else {
      writer_.NoteTailRewritten(Runes(new_tail) - old_runes);
    }
  }
  trace_.RecordTextInput(0, start, TraceTime::Now(clock_), !err, !err && !text.empty());
  if (err) {
    NoteError(err);
    return std::unexpected(err);
  }
  {
    base::MutexLock lock(mu_);
    writer_.NoteRewritten(text, sink != nullptr);
  }
  write_.NoteFirstWrite();
  return true;
}

std::optional<std::string> DictationStreamSession::SettledRealtimeFinal() const {
  base::MutexLock lock(mu_);
  return realtime_.SettledFinal(windows_.hypothesis());
}

}  // namespace korvalune::core
