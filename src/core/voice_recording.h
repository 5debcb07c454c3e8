// The voice recording session: at most one recording at a time, started by a key and ended by
// its release, a cancel or shutdown. The capture, routing and cards are added to this
// component; here it keeps the session record and its cancellation.
#pragma once

#include <cstdint>
#include <functional>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvalune::core {

enum class VoiceRecordingMode : int { kAgent = 0, kDictation = 1, kVoiceTranslation = 2 };

class VoiceRecording {
 public:
  // Drops the recording's capture and cards; runs without the recording lock.
  using CancelFn = std::function<void()>;

  // Starts a recording; 0 when one already runs, else its session number.
  std::uint64_t Begin(VoiceRecordingMode mode, CancelFn on_cancel);
  // Ends the recording `session` normally; false when it is not the running one.
  bool Finish(std::uint64_t session);
  // Cancels the running recording, if any; true when one was cancelled.
  bool CancelVoiceRecording();
  bool Recording() const;

 private:
  mutable base::Mutex mu_;  // the recording lock: after a key's start lock, before the lease
  bool recording_ KORVALUNE_GUARDED_BY(mu_) = false;
  VoiceRecordingMode mode_ KORVALUNE_GUARDED_BY(mu_) = VoiceRecordingMode::kAgent;
  std::uint64_t session_id_ KORVALUNE_GUARDED_BY(mu_) = 0;
  CancelFn on_cancel_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::core
