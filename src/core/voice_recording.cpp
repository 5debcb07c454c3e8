/*
 * Keeps at most one recording active under a mutex and numbers the sessions, so a late finish for
 * an old session cannot end a newer recording.
 */
#include "core/voice_recording.h"

#include <utility>

namespace korvalune::core {

std::uint64_t VoiceRecording::Begin(VoiceRecordingMode mode, CancelFn on_cancel) {
  base::MutexLock lock(mu_);
  if (recording_) return 0;
  recording_ = true;
  mode_ = mode;
  on_cancel_ = std::move(on_cancel);
  return ++session_id_;
}

bool VoiceRecording::Finish(std::uint64_t session) {
  base::MutexLock lock(mu_);
  if (!recording_ || session != session_id_) return false;
  recording_ = false;
  on_cancel_ = nullptr;
  return true;
}

bool VoiceRecording::CancelVoiceRecording() {
  CancelFn cancel;
  {
    base::MutexLock lock(mu_);
    if (!recording_) return false;
    recording_ = false;
    // Moved out under the lock but called after it, so the callback can use this object without
    // deadlocking.
    cancel = std::exchange(on_cancel_, nullptr);
  }
  if (cancel) cancel();
  return true;
}

bool VoiceRecording::Recording() const {
  base::MutexLock lock(mu_);
  return recording_;
}

}  // namespace korvalune::core
