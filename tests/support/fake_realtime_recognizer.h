// A word-coded realtime dictation service on 127.0.0.1: a WebSocket server that speaks the
// realtime dictation protocol ("start" -> "started", binary audio, "partial" texts, "finish" ->
// "final" and "finished") and hears the audio received so far as a WordCodedSpeech script. Its
// fault switches cover the service's failures, and it logs every frame both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "support/word_coded_speech.h"
#include "support/ws_test_server.h"

namespace korvalune::test {

// One frame, as the fake saw or sent it.
struct RealtimeFrame {
  bool from_client = true;
  // Client: "start", "audio", "finish" or "other"; service: "started", "partial", "final",
  // "finished" or "error".
  std::string kind;
  std::int64_t bytes = 0;  // audio bytes of the frame
  std::string text;        // the JSON text of a text frame
  base::SteadyTime at{};   // when it was received or sent
};

struct RealtimeFaults {
  // The first answer is an "error" frame with error_code instead of "started".
  bool refuse_start = false;
  // An "error" frame with error_code once this much audio arrived (-1: never; 0: at the first
  // audio frame).
  std::int64_t error_after_bytes = -1;
  std::string error_code = "40270002";
  // At "finish": the connection is dropped before "final" and "finished".
  bool close_before_finished = false;
  // At "finish": "final" is sent but never "finished".
  bool never_finished = false;
  // A partial after every this many audio bytes.
  std::int64_t partial_every = 6400;
  // Waits before each partial and the final (reading no audio meanwhile, as one connection
  // of the test server cannot read and write at once).
  base::Duration latency{0};
  // Waits before the final only (a final pass that takes its time).
  base::Duration final_latency{0};
  // Runs before the final, after the waits above: a test may hold the final there until
  // something has happened.
  std::function<void()> before_final;
  // Replaces the text heard (partial number from 0, or -1 for the final) when set and the
  // returned text is not empty: an earlier word revised, say.
  std::function<std::string(int partial, const std::string& heard)> revise;
  // How the service mishears the audio received so far (by its length), as a real one does
  // until it has heard more: the words' alternatives, or its first words.
  std::function<WordCodedSpeech::Mishearing(std::int64_t heard_bytes)> mishear;
};

class FakeRealtimeRecognizer {
 public:
  explicit FakeRealtimeRecognizer(const WordCodedSpeech& speech, RealtimeFaults faults = {});
  ~FakeRealtimeRecognizer();

  // "ws://127.0.0.1:<port>/dictation": the stream URL of the credentials.
  std::string URL() const;
  void SetFaults(RealtimeFaults faults);

  std::vector<RealtimeFrame> Frames() const;
  // Audio bytes received over all connections.
  std::int64_t AudioBytes() const;
  // The largest audio frame received.
  std::int64_t LargestAudioFrame() const;
  // The texts of the partials and finals sent, in order.
  std::vector<std::string> SentTexts() const;
  std::size_t Connections() const { return server_.Handshakes().size(); }

 private:
  void Serve(WsTestConnection& conn);
  void Log(RealtimeFrame f);
  bool Send(WsTestConnection& conn, std::string kind, std::string text = {});

  const WordCodedSpeech& speech_;
  mutable base::Mutex mu_;
  RealtimeFaults faults_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<RealtimeFrame> frames_ KORVALUNE_GUARDED_BY(mu_);
  WsTestServer server_;  // last: its threads call Serve
};

}  // namespace korvalune::test
