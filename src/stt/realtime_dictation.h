// Realtime dictation: a batch recogniser plus streaming sessions over the realtime
// dictation WebSocket service. Each session streams PCM while the user speaks and receives
// a running hypothesis of the whole utterance.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/hook.h"
#include "net/websocket_client.h"
#include "stt/stt.h"

namespace korvalune::stt {

struct RealtimeLimits {
  // Credentials, dial, start message and the "started" answer, all together.
  base::Duration connect = std::chrono::seconds(3);
  // The WebSocket dial on its own (within the connect budget).
  base::Duration handshake = std::chrono::seconds(3);
  // Each audio frame and the finish message.
  base::Duration write = std::chrono::seconds(3);
  // How long Finish waits for "finished".
  base::Duration finish_wait = std::chrono::seconds(3);
};

// The largest audio frame sent: 100 ms of 16 kHz 16-bit mono.
inline constexpr std::size_t kRealtimeAudioFrameBytes = 3200;

// The WebSocket dial every session uses (net::DialWebSocket); replaceable for tests.
using RealtimeDialFn = base::Result<std::shared_ptr<net::WebSocketConn>>(
    const base::Context&, std::string_view, const net::WebSocketDialOptions&);
extern base::Hook<RealtimeDialFn> RealtimeDial;

class RealtimeDictationSTT : public STT, public StreamingSTT {
 public:
  RealtimeDictationSTT(std::shared_ptr<STT> base, RealtimeCredentialsProvider creds,
                       RealtimeLimits limits = {});

  // The wrapped client's recognition, unchanged.
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override;
  // Starts a session that connects on a worker of its own; never fails (connection
  // failures surface through the session's Err).
  base::Result<std::shared_ptr<StreamingSession>> NewStreamingSession() override;

  const std::shared_ptr<STT>& base() const { return base_; }

 private:
  std::shared_ptr<STT> base_;
  RealtimeCredentialsProvider creds_;
  RealtimeLimits limits_;
};

}  // namespace korvalune::stt
