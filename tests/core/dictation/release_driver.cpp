/*
 * Drives one key release on the caller's thread and reports the result, status and timing. Target
 * and baseline are fixed before the between hook runs, so a focus change or hand-off made there
 * counts as happening after release. While a background pass is still finalising, the status stays
 * empty and the trace open.
 */
#include "release_driver.h"

#include "base/text.h"

namespace korvalune::test {

DictationRelease ReleaseDictation(core::DictationStreamSession& session,
                                  core::DictationEngineHost& host,
                                  const core::VoiceInputLatencyTrace& trace,
                                  const std::function<void()>& feed_tail,
                                  const std::function<void()>& between, base::Clock& clock) {
  DictationRelease out;
  const core::TraceTime released = core::TraceTime::Now(clock);
  out.released_at = released.steady;
  trace.MarkReleased(released);
  session.Writes().FreezeTextSessionTarget().IgnoreError();  // a failed freeze already fell back
  session.Writes().NoteHandoffBaseline();
  session.FlushPending();
  session.Release().NoteRelease();
  if (between) between();
  if (feed_tail) feed_tail();
  core::DictationStreamResult r = session.Release().CloseAndWait();
  out.returned_at = clock.Now();
  if (!r.background_finalizing) {
    const core::VoiceInputTraceResult t = core::DictationTraceResult(r);
    // A fallback with blank text shows no card and falls through: with nothing inserted and no
    // error it ends as "no_speech".
    if (r.copy_fallback && !base::TrimSpace(r.final_text).empty()) {
      host.ShowCopyFallback(r.final_text);
      out.status = "copy_fallback";
    } else if (!r.inserted && r.err) {
      out.status = "stt_failed";
    } else if (!r.inserted) {
      out.status = "no_speech";
    } else {
      out.status = "success";
    }
    trace.Complete(core::TraceTime::Now(clock), out.status, t);
  }
  out.result = std::move(r);
  return out;
}

}  // namespace korvalune::test
