// What the realtime mode of a dictation stream session follows: the one streaming recognition,
// how much of the recording was fed to it, the hypothesis before the latest one (what two
// hypotheses agree on is stable), and whether the service settled its final text.
//
// A plain value without a lock of its own: the session keeps it under its state lock and
// calls it only while holding that lock. The streaming recognition itself is called outside
// that lock, through the pointer the session takes from here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stt/stt.h"

namespace korvalune::core {

class DictationRealtimeFollower {
 public:
  // The session follows `session` instead of cutting windows.
  void Attach(std::shared_ptr<stt::StreamingSession> session);
  // Following a stream (no windows), until the stream fails.
  bool active() const { return active_; }
  const std::shared_ptr<stt::StreamingSession>& session() const { return session_; }
  // Hands over the stream for closing; later calls get nullptr.
  std::shared_ptr<stt::StreamingSession> TakeSession();
  // The stream failed: windows take over and the previous hypothesis is forgotten.
  void Stop();

  // Bytes of the recording fed to the stream.
  std::int64_t fed() const { return fed_; }
  void set_fed(std::int64_t fed) { fed_ = fed; }
  // The audio not yet fed is enough for the next feed.
  bool FeedReady(std::int64_t length) const;

  const std::string& previous_text() const { return prev_text_; }
  void set_previous_text(std::string text) { prev_text_ = std::move(text); }
  // What to commit of `text`: all of it at the final feed or once it stood unchanged for a
  // second of fed audio since `since`, else what it shares with the hypothesis before.
  std::string StableText(const std::string& text, std::int64_t since, bool final) const;

  void set_final_settled(bool settled) { final_settled_ = settled; }
  // The service's settled final text: the hypothesis (trimmed) once the final feed settled.
  std::optional<std::string> SettledFinal(std::string_view hypothesis) const;

 private:
  bool active_ = false;
  std::shared_ptr<stt::StreamingSession> session_;
  std::string prev_text_;
  std::int64_t fed_ = 0;
  bool final_settled_ = false;
};

}  // namespace korvalune::core
