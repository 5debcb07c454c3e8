/*
 * Answers transcription uploads over HTTP with the text that WordCodedSpeech hears in them, bent
 * by a fault rule the test sets. Handle logs the request on arrival, asks the rule for a fault,
 * waits as told, then completes the log entry and replies. The log, the rule and the release mark
 * are shared under mu_, which is not held during the rule or the wait, so requests can overlap.
 */
#include "support/fake_recognizer.h"

#include <nlohmann/json.hpp>

namespace korvalune::test {

namespace {
// Bytes cut from the front of the uploaded file to reach the samples; a shorter file counts as no
// audio.
constexpr std::size_t kWavHeader = 44;
}

FakeRecognizer::FakeRecognizer(const WordCodedSpeech& speech)
    : speech_(speech),
      server_([this](const HttpTestRequest& req, HttpTestReply& reply) { Handle(req, reply); }) {}

FakeRecognizer::~FakeRecognizer() = default;

std::string FakeRecognizer::URL() const { return server_.URL("/v1/audio/transcriptions"); }

void FakeRecognizer::SetFaults(FaultRule rule) {
  base::MutexLock lock(mu_);
  rule_ = std::move(rule);
}

std::vector<RecognitionRequest> FakeRecognizer::Requests() const {
  // A request is listed from its arrival; its status, text and reply time are filled in only when
  // the answer is ready.
  base::MutexLock lock(mu_);
  return log_;
}

FakeRecognizer::FaultRule FakeRecognizer::Latency(base::Duration fixed, base::Duration per_second) {
  return [fixed, per_second](const RecognitionRequest&) {
    RecognitionFault f;
    f.latency = fixed;
    f.latency_per_second = per_second;
    return f;
  };
}

void FakeRecognizer::MarkRelease() {
  base::MutexLock lock(mu_);
  // Nothing clears the mark, so every request logged from now on has after_release set.
  released_ = true;
}

FakeRecognizer::FaultRule FakeRecognizer::EdgeWords() {
  return [](const RecognitionRequest&) {
    RecognitionFault f;
    f.edge_word = true;
    return f;
  };
}

FakeRecognizer::FaultRule FakeRecognizer::ShortWindowsAndLateFinal(std::int64_t short_bytes, int n,
                                                                   base::Duration late) {
  return [short_bytes, n, late](const RecognitionRequest& r) {
    RecognitionFault f;
    // The two conditions are independent: a short request after the release is both misheard and
    // late.
    if (r.pcm_bytes < short_bytes) f.mishear_first = n;
    if (r.after_release) f.latency = late;
    return f;
  };
}

FakeRecognizer::FaultRule FakeRecognizer::ExactOnlyFromStart(std::int64_t whole_bytes) {
  return [whole_bytes](const RecognitionRequest& r) {
    RecognitionFault f;
    // Exact only when both hold: with whole_bytes 64000, a request from start 0 with 64000 bytes
    // is exact, while one with 63999 bytes or another start is perturbed.
    f.perturb = !(r.start == 0 && r.pcm_bytes >= whole_bytes);
    return f;
  };
}

void FakeRecognizer::Handle(const HttpTestRequest& request, HttpTestReply& reply) {
  std::string pcm;
  for (const MultipartPart& part : ParseMultipart(request)) {
    if (part.name == "file" && part.data.size() >= kWavHeader) pcm = part.data.substr(kWavHeader);
  }
  RecognitionRequest r;
  r.arrived = base::RealClock().Now();
  r.pcm_bytes = static_cast<std::int64_t>(pcm.size());
  // Heard without faults first, because the rule may depend on where the audio starts.
  const WordCodedSpeech::Hearing exact = speech_.Hear(pcm);
  r.start = exact.start;
  FaultRule rule;
  {
    base::MutexLock lock(mu_);
    // Taken under the same lock as the push_back, so the index names this request's own entry even
    // when others arrive at once.
    r.index = static_cast<int>(log_.size());
    r.after_release = released_;
    log_.push_back(r);
    rule = rule_;
  }
  const RecognitionFault fault = rule ? rule(r) : RecognitionFault{};
  // 32000 bytes count as one second: 200 ms fixed plus 100 ms per second for 48000 bytes gives 350
  // ms.
  const base::Duration wait = fault.latency + fault.latency_per_second * r.pcm_bytes / 32000;
  if (wait > base::Duration{0}) reply.Pause(wait);

  int status = fault.status;
  std::string body;
  if (fault.close_connection) {
    // Status 0 stands for no reply at all, in the log and in the choice at the end. Closing wins
    // over a status fault, and that over the silence answer.
    status = 0;
  } else if (status != 200) {
    body = fault.error_body;
  } else if (pcm.empty() || exact.silent) {
    status = 400;
    body = "vad silent";
  } else {
    const WordCodedSpeech::Hearing heard =
        fault.perturb || fault.mishear_first > 0 || fault.edge_word
            ? speech_.Hear(pcm, {fault.perturb, fault.mishear_first, fault.edge_word})
            : exact;
    body = nlohmann::json{{"text", heard.text}}.dump();
    r.text = heard.text;
  }
  {
    // Logged before the reply leaves, so a client that has its answer sees it in the log.
    base::MutexLock lock(mu_);
    // Looked up again by index, as log_ may have grown and moved its entries during the wait.
    RecognitionRequest& logged = log_[static_cast<std::size_t>(r.index)];
    logged.replied = base::RealClock().Now();
    logged.status = status;
    logged.text = r.text;
  }
  if (status == 0) {
    reply.CloseConnection();
  } else {
    reply.Respond(status, body);
  }
}

}  // namespace korvalune::test
