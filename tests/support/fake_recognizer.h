// A word-coded batch recogniser on 127.0.0.1: an OpenAI-compatible transcription endpoint
// (POST /v1/audio/transcriptions, multipart "file" = WAV) that answers what a window of a
// WordCodedSpeech script holds, with fault switches per request and a request log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "support/http_test_server.h"
#include "support/word_coded_speech.h"

namespace korvalune::test {

// What one request carried, as the fake understood it.
struct RecognitionRequest {
  int index = 0;               // 0-based arrival order
  std::int64_t start = -1;     // window start in the script (bytes), -1 when unknown
  std::int64_t pcm_bytes = 0;  // PCM after the 44-byte WAV header
  base::SteadyTime arrived{};
  base::SteadyTime replied{};  // zero while the reply is pending
  int status = 0;              // 0 when the connection was closed without a reply
  std::string text;            // the reply's text on success
  bool after_release = false;  // arrived after MarkRelease
};

// How to answer one request. Defaults: at once, the exact words.
struct RecognitionFault {
  base::Duration latency{0};             // before the reply
  base::Duration latency_per_second{0};  // plus this per second of audio
  int status = 200;                      // another status answers with error_body
  std::string error_body = "upstream error";
  bool close_connection = false;  // no reply at all
  bool perturb = false;           // the words' alternatives (small substitutions)
  int mishear_first = 0;          // the first n words heard wrong
  bool edge_word = false;         // a window not from byte 0 mishears its first word
};

class FakeRecognizer {
 public:
  using FaultRule = std::function<RecognitionFault(const RecognitionRequest&)>;

  explicit FakeRecognizer(const WordCodedSpeech& speech);
  ~FakeRecognizer();

  // "http://127.0.0.1:<port>/v1/audio/transcriptions".
  std::string URL() const;
  // Replaces the rule that picks each request's answer (the default answers at once).
  void SetFaults(FaultRule rule);
  std::vector<RecognitionRequest> Requests() const;
  bool WaitForRequests(std::size_t n) const { return server_.WaitForRequests(n); }

  // The key was released: later requests are marked after_release.
  void MarkRelease();

  // Common rules.
  static FaultRule Latency(base::Duration fixed, base::Duration per_second = {});
  // Window edges vary by a word: every window that does not start at byte 0 mishears its first
  // word (the word its start cuts).
  static FaultRule EdgeWords();
  // Windows shorter than short_bytes mishear their first n words; requests after the release
  // answer `late` later.
  static FaultRule ShortWindowsAndLateFinal(std::int64_t short_bytes, int n, base::Duration late);
  // Windows that do not start at byte 0 and do not cover the whole script are perturbed.
  static FaultRule ExactOnlyFromStart(std::int64_t whole_bytes);

 private:
  void Handle(const HttpTestRequest& request, HttpTestReply& reply);

  const WordCodedSpeech& speech_;
  mutable base::Mutex mu_;
  FaultRule rule_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<RecognitionRequest> log_ KORVALUNE_GUARDED_BY(mu_);
  bool released_ KORVALUNE_GUARDED_BY(mu_) = false;
  HttpTestServer server_;  // last: its threads call Handle
};

}  // namespace korvalune::test
