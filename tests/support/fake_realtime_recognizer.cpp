/*
 * Runs one dictation session per WebSocket connection, on the server's threads. Serve demands a
 * start frame, gathers audio in pcm, sends a partial whenever the audio passes the next mark, and
 * answers finish with the final text. Send and Log record the traffic in frames_, from which the
 * counting methods compute their results on a copy. The log and the faults are shared by all
 * connections under mu_; the audio belongs to a single one.
 */
#include "support/fake_realtime_recognizer.h"

#include <nlohmann/json.hpp>

namespace korvalune::test {

FakeRealtimeRecognizer::FakeRealtimeRecognizer(const WordCodedSpeech& speech, RealtimeFaults faults)
    : speech_(speech),
      faults_(std::move(faults)),
      server_([this](WsTestConnection& c) { Serve(c); }) {}

FakeRealtimeRecognizer::~FakeRealtimeRecognizer() = default;

std::string FakeRealtimeRecognizer::URL() const { return server_.URL("/dictation"); }

void FakeRealtimeRecognizer::SetFaults(RealtimeFaults faults) {
  base::MutexLock lock(mu_);
  // Serve copies the faults when a connection begins, so a running one keeps its old switches.
  // Only error_code is read afresh, when an error is sent.
  faults_ = std::move(faults);
}

std::vector<RealtimeFrame> FakeRealtimeRecognizer::Frames() const {
  base::MutexLock lock(mu_);
  return frames_;
}

std::int64_t FakeRealtimeRecognizer::AudioBytes() const {
  std::int64_t n = 0;
  for (const RealtimeFrame& f : Frames()) n += f.kind == "audio" ? f.bytes : 0;
  return n;
}

std::int64_t FakeRealtimeRecognizer::LargestAudioFrame() const {
  std::int64_t n = 0;
  for (const RealtimeFrame& f : Frames()) n = f.kind == "audio" ? std::max(n, f.bytes) : n;
  return n;
}

std::vector<std::string> FakeRealtimeRecognizer::SentTexts() const {
  std::vector<std::string> out;
  for (const RealtimeFrame& f : Frames()) {
    if (!f.from_client && (f.kind == "partial" || f.kind == "final")) {
      out.push_back(nlohmann::json::parse(f.text).value("text", ""));
    }
  }
  return out;
}

void FakeRealtimeRecognizer::Log(RealtimeFrame f) {
  f.at = base::RealClock().Now();
  base::MutexLock lock(mu_);
  frames_.push_back(std::move(f));
}

bool FakeRealtimeRecognizer::Send(WsTestConnection& conn, std::string kind, std::string text) {
  nlohmann::json j{{"type", kind}};
  if (kind == "partial" || kind == "final") j["text"] = text;
  if (kind == "error") {
    base::MutexLock lock(mu_);
    j["code"] = faults_.error_code;
  }
  const std::string frame = j.dump();
  // Logged before it is sent, so a client that has the frame also finds it in the log; a frame
  // whose sending fails is logged too.
  Log({false, std::move(kind), 0, frame});
  return conn.SendText(frame);
}

void FakeRealtimeRecognizer::Serve(WsTestConnection& conn) {
  RealtimeFaults f;
  {
    base::MutexLock lock(mu_);
    f = faults_;
  }
  std::optional<WsTestMessage> first = conn.Read();
  if (!first) return;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // counts as no start.
  const nlohmann::json start = nlohmann::json::parse(first->data, nullptr, false);
  const bool is_start = !first->binary && start.is_object() && start.value("type", "") == "start";
  Log({true, is_start ? "start" : "other", 0, first->data});
  if (!is_start || f.refuse_start) {
    Send(conn, "error");
    conn.Close();
    return;
  }
  if (!Send(conn, "started")) return;

  std::string pcm;
  std::int64_t next_partial = f.partial_every;
  int partials = 0;
  bool errored = false;
  const auto heard = [&](int index) {
    const WordCodedSpeech::Mishearing m = f.mishear
                                              ? f.mishear(static_cast<std::int64_t>(pcm.size()))
                                              : WordCodedSpeech::Mishearing{};
    // Hears all audio since the start, not just the newest part, so each partial carries the full
    // text so far.
    std::string text = speech_.Hear(pcm, m).text;
    if (f.revise) {
      if (std::string r = f.revise(index, text); !r.empty()) text = std::move(r);
    }
    return text;
  };
  while (std::optional<WsTestMessage> m = conn.Read()) {
    if (m->binary) {
      pcm += m->data;
      Log({true, "audio", static_cast<std::int64_t>(m->data.size()), {}});
      if (!errored && f.error_after_bytes >= 0 &&
          static_cast<std::int64_t>(pcm.size()) >= f.error_after_bytes) {
        errored = true;
        Send(conn, "error");
        // The connection stays open after the error: later audio is still read and logged, but
        // brings no more partials and no final.
        continue;
      }
      // One frame may pass several marks but brings one partial: with marks every 6400 bytes and
      // 15000 received, the mark moves from 6400 over 12800 to 19200. partial_every must be above
      // zero for that loop to end.
      if (errored || static_cast<std::int64_t>(pcm.size()) < next_partial) continue;
      while (next_partial <= static_cast<std::int64_t>(pcm.size())) next_partial += f.partial_every;
      if (f.latency > base::Duration{0}) conn.Pause(f.latency);
      if (!Send(conn, "partial", heard(partials++))) return;
      continue;
    }
    const nlohmann::json j = nlohmann::json::parse(m->data, nullptr, false);
    const bool finish = j.is_object() && j.value("type", "") == "finish";
    Log({true, finish ? "finish" : "other", 0, m->data});
    if (!finish) continue;
    if (f.close_before_finished) {
      conn.Drop();
      return;
    }
    // The final waits for both latencies together, a partial only for the first.
    if (f.latency > base::Duration{0}) conn.Pause(f.latency);
    if (f.final_latency > base::Duration{0}) conn.Pause(f.final_latency);
    // Called without mu_, so the hook may read the log or wait for another thread that does.
    if (f.before_final) f.before_final();
    // After an error the final is left out, yet finished still follows unless never_finished is
    // set.
    if (!errored && !Send(conn, "final", heard(-1))) return;
    if (f.never_finished) continue;
    Send(conn, "finished");
  }
}

}  // namespace korvalune::test
