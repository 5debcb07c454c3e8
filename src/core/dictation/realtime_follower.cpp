/*
 * Decides how much of a streaming hypothesis may be committed and hands the stream over for
 * closing. Attach starts the following; Stop ends it for good unless Attach is called again, while
 * the fed count stays.
 */
#include "core/dictation/realtime_follower.h"

#include "base/text.h"
#include "core/dictation/stream_text.h"
#include "core/dictation/stream_timing.h"

namespace korvalune::core {

namespace {

// A hypothesis unchanged over this much fed audio (1 s) is committed whole.
constexpr std::int64_t kStreamIdleSettleBytes = 32000;

}  // namespace

void DictationRealtimeFollower::Attach(std::shared_ptr<stt::StreamingSession> session) {
  session_ = std::move(session);
  active_ = true;
}

std::shared_ptr<stt::StreamingSession> DictationRealtimeFollower::TakeSession() {
  std::shared_ptr<stt::StreamingSession> s = std::move(session_);
  // Left null explicitly, so a later call returns nullptr and the stream is closed once.
  session_ = nullptr;
  return s;
}

void DictationRealtimeFollower::Stop() {
  active_ = false;
  prev_text_.clear();
}

bool DictationRealtimeFollower::FeedReady(std::int64_t length) const {
  return length - fed_ >= kDictationStreamFeedBytes;
}

std::string DictationRealtimeFollower::StableText(const std::string& text, std::int64_t since,
                                                  bool final) const {
  // With since at 16000 and fed_ at 48000, 32000 bytes passed unchanged and the whole text is
  // stable; at 47999 only the agreed part is.
  return final || fed_ - since >= kStreamIdleSettleBytes
             ? text
             : DictationStreamAgreedText(prev_text_, text);
}

std::optional<std::string> DictationRealtimeFollower::SettledFinal(
    std::string_view hypothesis) const {
  if (!active_ || !final_settled_) return std::nullopt;
  const std::string_view h = base::TrimSpace(hypothesis);
  if (h.empty()) return std::nullopt;
  return std::string(h);
}

}  // namespace korvalune::core
