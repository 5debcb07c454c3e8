// The dictation engine's host: DictationEngineHost, what the engine needs of the runtime around
// it (the current speech client, the dictation write lease, the write guard, typing to the
// dictation's target and the fallback channel of the demotion).
//
// Not the sink: the write channel of one dictation (DictationTextSink, the text field it types
// into) is declared by the text layer (core/text/dictation_sink.h), whose channels implement it;
// this header only names it for the engine. The channel's errors are the text layer's sentinel
// values (core/text/text_target.h), which the engine tells apart by identity through the wrapped
// errors (base::Is).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/text/dictation_sink.h"
#include "core/text/handoff.h"
#include "core/text/text_target.h"
#include "stt/stt.h"

namespace korvalune::core {

// The engine's own refusal of a write once its dictation has ended (copy fallback or abandoned):
// "dictation text session expired", the text of the write lease's refusal, but a value of its
// own, so the runtime can tell a refused lease from a dictation that stopped writing.
const base::Error& ErrDictationWritesEnded();

// The channel's contract, as the engine names it.
using text::DictationCursorAppendMutation;
using text::DictationTextMutation;
using text::DictationTextMutationOutcome;
using text::DictationTextMutationResult;
using text::DictationTextSessionMode;
using text::DictationTextSink;
// Where a dictation types: captured once, at the press, and carried whole.
using text::TextTarget;
// Checked by the channel before each run it types; empty when the write may go on.
using text::DictationWriteGuard;

class DictationEngineHost {
 public:
  virtual ~DictationEngineHost() = default;

  // The speech client now; read at every recognition (a settings change may replace it).
  virtual std::shared_ptr<stt::STT> SpeechClient() = 0;
  // The one write gate of every writer (text::WriteGate), its baseline now: its lease fails
  // with "dictation text session expired" while shutting down, and it refuses once the user
  // took over (their own input into the target, the mouse's Return/send action) or a new
  // recording started since.
  virtual text::WriteGate WriteGateFromNow() = 0;
  // The target in front now: the press's target of a dictation that types at the cursor from
  // its start, taken once when its session is made. Nothing is ever typed to a capture of a
  // later moment.
  virtual base::Result<TextTarget> CaptureCursorTarget() = 0;
  // Whether `target` is still the one in front (checked as the typing checks it).
  virtual bool CursorTargetInFront(const TextTarget& target) = 0;
  // Types a delta into `target` itself, the dictation's target, under the lease and the guard:
  // when it is not in front, "dictation frozen target changed" and nothing is typed. `gate`
  // (the dictation's own check, its hand-off) runs under the lease before anything is typed
  // and before every run; its error is returned as it is.
  virtual base::Error InsertTextDelta(std::string_view delta, const TextTarget& target,
                                      const DictationWriteGuard& gate) = 0;
  // The replacement channel after a demotion, starting from the text already applied.
  virtual base::Result<std::shared_ptr<DictationTextSink>> NewFallbackTextSink(
      std::string_view applied_text) = 0;

  // The runtime is shutting down: no final write, no card.
  virtual bool ShuttingDown() = 0;
  // From just before the dictation's first write: watches the user's own input into `target`
  // (text::DictationHandoff::StartPostReleaseWatch) until ctx ends or `timeout`; a key other than
  // Escape or a click there hands off (once text stands typed, a click may have moved the caret).
  // With after_own_input (a watch armed before the first key) only the input after this program's
  // own first key counts. The watch is in place when this returns.
  virtual void StartUserInputWatch(std::uint64_t session_id, const TextTarget& target,
                                   const base::Context& ctx, base::Duration timeout,
                                   bool after_own_input) = 0;
  // Replaces `old_text` before the cursor of `target` with `new_text` (lease and guard
  // included): what follows their common prefix is replaced as the text layer's plans do
  // (PlanReplacement). Pinned and gated as for InsertTextDelta.
  virtual base::Error ReplaceTextAtTarget(std::string_view old_text, std::string_view new_text,
                                          const TextTarget& target,
                                          const DictationWriteGuard& gate) = 0;
  // Copies the text to the clipboard and tells the user so (the copy fallback).
  virtual void ShowCopyFallback(std::string_view text) = 0;
  // The copy fallback of a dictation that typed nothing because the desktop could not tell
  // whether the focused field is a password field: the text on the clipboard, and a card that
  // says why.
  virtual void ShowPasswordFieldUnknownCopy(std::string_view text) = 0;
  // Tells the user that nothing was typed because the focused field is a password field; the
  // text is neither shown nor copied.
  virtual void ShowPasswordFieldRefusal() = 0;
  // Tells the user that the recording could not be recognised.
  virtual void ShowRecognitionFailure(const base::Error& err) = 0;
};

}  // namespace korvalune::core
