// The write layer of a dictation stream session: every write into the target goes through it
// under its one guard (the hand-off, the end of the writes, the runtime's shutdown), taking the
// write lock, the host's lease and the session's state lock in that order. It writes through
// the write channel (appended or mutated) or types at the cursor into the process captured at
// the press, records what stands written (the sink writer part of the session's state), falls
// back or demotes the channel to typing at the cursor, ends the writes, notes the hand-off
// baseline with the watch of the user's input, and is the commit pacer's writer.
//
// Behaviour over the session's state: it holds no state of its own beyond what the session
// keeps under its state lock and its write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/dictation/commit_pacer.h"
#include "core/dictation/engine_host.h"
#include "core/dictation/sink_writer.h"
#include "core/trace/dictation_fallback_reason.h"
#include "core/trace/voice_input_outcome.h"

namespace korvalune::core {

class DictationStreamSession;

// What a write's error means for the dictation.
enum class DictationWriteErrorKind {
  kWait,       // the target is not in front: the text waits for it, the channel stays
  kHandedOff,  // the user took over: the text is recorded, nothing more is typed
  kFallBack,   // the channel failed: it falls back (its own way)
};
DictationWriteErrorKind ClassifyDictationWriteError(const base::Error& err);

// What a write did (or, carried by its error, what it tried).
struct DictationWriteStats {
  std::int64_t existing_chars = 0;
  std::int64_t desired_chars = 0;
  std::int64_t common_prefix_chars = 0;
  std::int64_t anchor_chars = 0;
  std::int64_t appended_chars = 0;
  bool non_prefix = false;  // existing_chars > common_prefix_chars
  std::string mode = "text_session";
};

class DictationWriteLayer final : public DictationCommitPacer::Writer {
 public:
  explicit DictationWriteLayer(DictationStreamSession& session) : s_(session) {}
  DictationWriteLayer(const DictationWriteLayer&) = delete;
  DictationWriteLayer& operator=(const DictationWriteLayer&) = delete;

  // Makes the target show `text` through the channel, or typed at the cursor. A failed
  // write's error carries the stats of the attempt (base::As<DictationWriteStats>). The direct
  // commit first makes the pacer type the rest of its target and drops that target.
  base::Result<DictationWriteStats> WriteDirectCommit(std::string_view text, bool allow_boundary,
                                                      std::int64_t chunk);
  base::Result<DictationWriteStats> WriteCommitText(std::string_view text, bool allow_boundary,
                                                    std::int64_t chunk);
  // Pins the channel's target at key release; after a demotion to typing at the cursor, pins
  // the frontmost process, into which alone later writes and the final replacement go.
  base::Error FreezeTextSessionTarget();
  void MarkTextSessionFallback(const base::Error& err);
  void FailTextSessionWrite(const base::Error& err);
  void DemoteTextSessionToCursorAppend(const base::Error& err);
  void AbandonTextSession();

  bool HasInserted() const;
  std::string InsertedText() const;
  std::string AppliedTextValue() const;
  VoiceInputOutcome InputOutcomeValue() const;
  bool HasTextSession() const;
  bool TextSessionFallback() const;
  DictationFallbackReason TextSessionFallbackReason() const;
  bool TextSessionDone() const;
  // Replaces the written text without typing (recording only).
  void SetRecognizedText(std::string text);

  // At release, before the tail hold. The hand-off counter's value is noted at the first write
  // (or here when nothing was written); a later move of it means the user (or a new recording)
  // took over. The host's watch of the user's input starts with the first write (here when
  // nothing was written) and ends 15 s after this call.
  void NoteHandoffBaseline();
  bool HandedOff() const;

  // ---- The session's run and release ----

  // Notes the hand-off baseline and starts the input watch at the first write.
  void NoteFirstWrite();
  // Before a write that may type: the first one notes the baseline and starts the input watch,
  // in place before its first key goes out (it counts the user's input only after that key), so
  // a click the moment the first text shows is seen.
  void ArmInputWatch();

  // The dictation has ended (copy fallback or abandoned): no write types or deletes anything
  // more. Waits for a write in progress, so what stands typed is final when it returns.
  void EndWrites();
  // The one guard of every write, handed to the channel and to the host's typing at the cursor
  // and checked under the write lease before anything is posted, typed or deleted: the
  // hand-off error once this dictation is handed off (a write in flight stops there), the end
  // of the writes, the runtime's shutdown.
  DictationWriteGuard WriteGuard();

  void EnqueuePacedCommit(std::string target);
  // Carries out a commit decision that is neither paced nor a direct write.
  void RewriteCorrectedTail(const std::string& text);
  void FlushPacer();

  // The write lease under the dictation's gate: refused (none held) once handed off,
  // superseded or shutting down.
  base::Result<std::function<void()>> AcquireWrite();
  // The dictation's gate, its baseline the first write's (or the release's).
  text::WriteGate Gate() const;

  // ---- DictationCommitPacer::Writer ----
  std::string WrittenText() override { return InsertedText(); }
  bool InputFailed() override;
  base::Error WriteCommitText(std::string_view text) override;
  void AwaitWriteIdle() override;

 private:
  void StartInputWatch(base::Duration timeout, bool after_own_input);
  // The write of one commit: recorded only (after the end or the hand-off), through the
  // channel (appended or mutated) or typed at the cursor.
  base::Result<DictationWriteStats> WriteRecognizedText(std::string_view text, bool allow_boundary);
  // The channels; `release` ends the host's write lease, taken by the caller.
  base::Result<DictationWriteStats> AppendThroughChannel(const DictationWriteStart& from,
                                                         std::string_view text, bool allow_boundary,
                                                         const std::function<void()>& release,
                                                         DictationWriteStats stats);
  base::Result<DictationWriteStats> MutateThroughChannel(const DictationWriteStart& from,
                                                         std::string_view text,
                                                         const std::function<void()>& release,
                                                         DictationWriteStats stats);
  base::Result<DictationWriteStats> WriteAtCursor(const DictationWriteStart& from,
                                                  std::string_view text, bool allow_boundary,
                                                  DictationWriteStats stats);
  // A write that err refused, as ClassifyDictationWriteError says: it waits for its target, is
  // recorded after a hand-off, or the channel falls back its own way (fall_back).
  base::Result<DictationWriteStats> SettleFailedWrite(const base::Error& err, std::string_view text,
                                                      DictationWriteStats stats,
                                                      const std::function<void()>& fall_back);

  DictationStreamSession& s_;
};

}  // namespace korvalune::core
