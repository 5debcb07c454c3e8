// Realtime mode of a dictation stream session: when the speech client streams, the session
// cuts no windows; this attaches the one streaming recognition, feeds it every new piece of
// PCM, follows the service's whole-utterance hypothesis into the target (typing what is new,
// rewriting the tail when the service revises it) and falls back to windows for good when the
// stream fails, starting again from byte 0 against the text already typed.
//
// Threads: everything runs in the run's steps on the session's sequence, except the attach (in
// the session's constructor) and the reads of the mode and the settled final text (any thread,
// the release's among them). The stream's update handler only wakes the run.
//
// Behaviour over the session's state: what it follows (the realtime follower part) is kept by
// the session under its state lock; the stream itself is called outside that lock. Writes take
// the write lock, the host's lease and the state lock in the session's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::core {

class DictationStreamSession;

class DictationRealtimeMode {
 public:
  explicit DictationRealtimeMode(DictationStreamSession& session) : s_(session) {}
  DictationRealtimeMode(const DictationRealtimeMode&) = delete;
  DictationRealtimeMode& operator=(const DictationRealtimeMode&) = delete;

  // Opens a streaming recognition when the speech client streams; otherwise the session stays
  // with windows.
  void AttachStreamingSession();
  // The session follows a streaming recognition (no windows).
  bool StreamingMode() const;
  // Closes the stream, once (later calls do nothing).
  void CloseStreamingSession();
  // The stream failed: windows take over for good, from byte 0.
  void FallbackToWindowMode(const base::Error& err);
  // Feeds the audio not yet fed, reads the service's hypothesis and commits or follows it; at
  // the close (final) asks the service for its final text first. A stream failure falls back
  // to windows.
  void ProcessStreamIncrement(bool final);
  // Replaces what was typed after the common prefix (cut back to a grapheme cluster boundary)
  // with the tail of `text`: one Backspace per code point of the old tail, then the new tail.
  // Refused (false, no error) when the old tail is longer than max_runes or its deletions could
  // reach a process that did not receive it.
  base::Result<bool> RewriteCursorTail(std::string_view text, std::int64_t max_runes);
  // The realtime service's settled final text, when there is one.
  std::optional<std::string> SettledRealtimeFinal() const;

 private:
  bool CanFollowRealtimeHypothesis() const;
  void FollowRealtimeHypothesis(const std::string& text);

  DictationStreamSession& s_;
};

}  // namespace korvalune::core
