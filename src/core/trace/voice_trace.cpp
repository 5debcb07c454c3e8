/*
 * Gathers the timings, counters and texts of one dictation and turns them, at completion, into one
 * summary log line and one quality event. Copies of a trace handle share one State, whose fields
 * the Mark and Record calls update under its mutex; stage logging happens after the lock is
 * released. Complete copies the fields out under that lock, scores how far the streamed and
 * calibrated texts agree, and hands the same copy to both builders, so the two reports rest on the
 * same numbers. Records that arrive after completion still change the State but no longer reach
 * either report.
 */
#include "core/trace/voice_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/trace/dictation_fallback_reason.h"
#include "log/vlog.h"

namespace korvalune::core {

// ---- Recognition failures --------------------------------------------------------------

namespace {

// Ties a failure class to the word used in summaries and to the key used in quality metrics, so
// the two spellings are kept side by side.
struct ClassEntry {
  SttFailureClass cls;
  std::string_view word;
  std::string_view metric;
};

// A new class needs a row here and a larger array size. Without a row its word would come out as
// "unknown" and its failures would be counted under that name.
constexpr std::array<ClassEntry, 7> kClasses{{
    {SttFailureClass::kVadSilent, "vad_silent", "sttFailureVadSilent"},
    {SttFailureClass::kHttp4xx, "http_4xx", "sttFailureHttp4xx"},
    {SttFailureClass::kHttp5xx, "http_5xx", "sttFailureHttp5xx"},
    {SttFailureClass::kNetwork, "network", "sttFailureNetwork"},
    {SttFailureClass::kTimeout, "timeout", "sttFailureTimeout"},
    {SttFailureClass::kCancelled, "cancelled", "sttFailureCancelled"},
    {SttFailureClass::kUnknown, "unknown", "sttFailureUnknown"},
}};

// The match is case-sensitive, so ClassifySTTFailure lower-cases the text first and its needles
// must be written in lower case.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// llround sends halves away from zero whatever the current rounding mode is: 2.5 becomes 3 and
// -2.5 becomes -3.
std::int64_t RoundHalfAway(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

std::string_view SttFailureClassWord(SttFailureClass c) {
  for (const ClassEntry& e : kClasses) {
    if (e.cls == c) return e.word;
  }
  return "unknown";
}

std::string_view SttFailureMetricKey(std::string_view class_word) {
  for (const ClassEntry& e : kClasses) {
    if (e.word == class_word) return e.metric;
  }
  // The empty key tells BuildVoiceInputQualityMetrics to leave the word out; SttFailureSummaryText
  // still prints it.
  return {};
}

// The first match wins, so the order of the tests is part of the result. Cancellation and timeouts
// come before the status code: an error reading "timeout, code=504" is kTimeout, not kHttp5xx.
SttFailureClass ClassifySTTFailure(const base::Error& err) {
  if (!err) return SttFailureClass::kUnknown;
  if (base::Is(err, base::ErrCanceled())) return SttFailureClass::kCancelled;
  // Lower-casing lets one needle cover both Go's and libcurl's capitalisation, and also lets the
  // "code=" marker below match "Code=".
  const std::string t = base::ToLowerASCII(err.Message());
  if (base::Is(err, base::ErrDeadlineExceeded()) || ContainsAny(t, {"timeout", "timed out"})) {
    return SttFailureClass::kTimeout;
  }
  // This has to run before the status extraction. "code=40270002" would otherwise be read there by
  // its first three digits, 402, and be classed as kHttp4xx.
  if (ContainsAny(t, {"vad silent", "40270002"})) return SttFailureClass::kVadSilent;
  // Go's network wording, and libcurl's for the same failures (the HTTP client passes
  // libcurl's texts through).
  if (ContainsAny(t, {"connection refused", "no such host", "network is unreachable",
                      "couldn't connect to server", "could not resolve host",
                      "couldn't resolve host", "failed to connect to"})) {
    return SttFailureClass::kNetwork;
  }
  // Both 0, for no status found, and codes from 100 to 399 fall through to kUnknown.
  const int code = ExtractHTTPStatusText(t);
  if (code >= 500) return SttFailureClass::kHttp5xx;
  if (code >= 400) return SttFailureClass::kHttp4xx;
  return SttFailureClass::kUnknown;
}

int ExtractHTTPStatusText(std::string_view text) {
  for (std::string_view marker : {std::string_view("错误 "), std::string_view("code=")}) {
    // Just the last occurrence of a marker is tried. If no status follows it, the search moves on
    // to the next marker and not back to an earlier occurrence.
    const std::size_t at = text.rfind(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = text.substr(at + marker.size());
    // Three bytes must remain, since the loop below reads rest[0] to rest[2] without further
    // checks.
    if (rest.size() < 3) continue;
    int code = 0;
    bool digits = true;
    for (std::size_t i = 0; i < 3; ++i) {
      if (rest[i] < '0' || rest[i] > '9') {
        digits = false;
        break;
      }
      code = code * 10 + (rest[i] - '0');
    }
    // A number outside the range, such as 999, is treated like missing digits, and the next marker
    // still gets its turn.
    if (digits && code >= 100 && code <= 599) return code;
  }
  return 0;
}

std::string SttFailureSummaryText(const std::map<std::string, std::int64_t>& counts) {
  if (counts.empty()) return "none";
  std::string out;
  for (const auto& [word, n] : counts) {  // std::map orders by bytes
    // Example: {network: 1, timeout: 2} gives "network=1,timeout=2".
    if (!out.empty()) out += ',';
    out += word;
    out += '=';
    out += std::to_string(n);
  }
  return out;
}

// ---- Audio quality ---------------------------------------------------------------------

DictationAudioQualityStats ComputePCMQualityStats(std::string_view pcm) {
  DictationAudioQualityStats st;
  const std::size_t n = pcm.size() / 2;
  // With no whole sample the defaults are returned, which also keeps the divisions by count below
  // away from zero.
  if (n == 0) return st;
  double sum_sq = 0, silence_energy = 0, speech_energy = 0;
  std::int64_t silent = 0, speech = 0, clipped = 0, peak = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
  for (std::size_t i = 0; i < n; ++i) {
    // The sample is put together from unsigned bytes, low byte first, so host byte order and the
    // alignment of the buffer do not matter. The bytes 00 80 give -32768.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                             static_cast<std::uint16_t>(p[2 * i + 1] << 8));
    // Widened before negating because 32768, the magnitude of the lowest sample, does not fit in
    // 16 bits. The peak can therefore be 32768.
    const std::int64_t a = s < 0 ? -static_cast<std::int64_t>(s) : s;
    const double sq = static_cast<double>(s) * static_cast<double>(s);
    peak = std::max(peak, a);
    sum_sq += sq;
    // Each sample lands in exactly one of the two groups: 499 counts as silence, 500 as speech.
    // The split is by single sample, so low samples within a spoken wave count as silence too.
    if (a < 500) {
      ++silent;
      silence_energy += sq;
    } else {
      ++speech;
      speech_energy += sq;
    }
    // Counted apart from the split above: a clipped sample is also a speech sample.
    if (a >= 32760) ++clipped;
  }
  const double count = static_cast<double>(n);
  st.peak = peak;
  st.rms = std::sqrt(sum_sq / count);
  st.silence_permille = RoundHalfAway(static_cast<double>(silent) * 1000 / count);
  st.clipping_permille = RoundHalfAway(static_cast<double>(clipped) * 1000 / count);
  // A ratio needs samples in both groups and some energy in the silent one. If the silent samples
  // are all exactly zero the division would be by zero, so snr_available stays false instead.
  if (speech > 0 && silent > 0 && silence_energy > 0) {
    const double ratio = (speech_energy / static_cast<double>(speech)) /
                         (silence_energy / static_cast<double>(silent));
    // The first factor of 10 makes decibels; the second, with the division, keeps one decimal.
    // Speech at amplitude 1000 over silence at 100 has a mean energy ratio of 100, which gives 20
    // dB.
    st.snr_db = std::round(10 * std::log10(ratio) * 10) / 10;
    st.snr_available = true;
  }
  return st;
}

// ---- Text agreement --------------------------------------------------------------------

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, since each code point takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, i);
    out.push_back(r.rune);
    i += r.size;
  }
  return out;
}

// Works row by row: cell j of row i is the cost of turning the first i code points of a into the
// first j of b. Time grows with the product of the two lengths, so long texts are costly; "cat"
// against "cut" gives 1.
std::int64_t RuneEditDistance(std::u32string_view a, std::u32string_view b) {
  if (a.empty()) return static_cast<std::int64_t>(b.size());
  if (b.empty()) return static_cast<std::int64_t>(a.size());
  std::vector<std::int64_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: building j code points from nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<std::int64_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<std::int64_t>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::int64_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The three candidates are deleting from a, inserting from b, and substituting, which is
      // free when the code points match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row moves into prev, which is why the result is read from there. The old values
    // left in cur are overwritten in the next round.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

AgreementMetrics VoiceInputAgreementMetrics(std::string_view stream_text,
                                            std::string_view calibration_text) {
  const std::u32string a = ToRunes(base::TrimSpace(stream_text));
  const std::u32string b = ToRunes(base::TrimSpace(calibration_text));
  // The default metrics hold -1 in both fields, meaning not comparable. The summary line prints
  // them as they are, while the quality event omits them.
  if (a.empty() || b.empty()) return {};
  const std::int64_t d = RuneEditDistance(a, b);
  const double longer = static_cast<double>(std::max(a.size(), b.size()));
  // Example: "hello" against "hallo!" has distance 2 and longer length 6, so 2000 / 6 rounds to
  // 333 and the score is 667.
  const std::int64_t permille =
      std::max<std::int64_t>(0, 1000 - RoundHalfAway(static_cast<double>(d) * 1000 / longer));
  return {d, permille};
}

// ---- Formatting ------------------------------------------------------------------------

std::string FormatFloat(double v) {
  // The fixed three decimals guarantee a dot for finite values, and the dot stops the zero
  // stripping before it reaches the integer digits: "40.000" becomes "40." and then "40".
  std::string s = fmt::format("{:.3f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  // Small negative values round to "-0.000" and are stripped to "-0", which is reported as plain
  // "0".
  if (s == "-0" || s.empty()) return "0";
  return s;
}

double DurationMilliseconds(base::Duration d) { return static_cast<double>(d.count()) / 1e6; }

std::string ElapsedMilliseconds(const TraceTime& start, const TraceTime& end) {
  // Equal instants are valid and give "0", so "-1" is kept for an interval that could not be
  // measured.
  if (start.IsZero() || end.IsZero() || end.steady < start.steady) return "-1";
  return FormatFloat(DurationMilliseconds(end.steady - start.steady));
}

std::string MetricToken(std::string_view value, std::string_view fallback) {
  const std::string_view t = base::TrimSpace(value);
  if (t.empty()) return std::string(fallback);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    const base::DecodedRune r = base::DecodeRune(t, i);
    const char32_t c = r.rune;
    // The test is on code points, not bytes, so a multi-byte character becomes one underscore:
    // "BLE 中" gives "BLE__".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    // The cast loses nothing, because keep admits ASCII characters alone.
    out += keep ? static_cast<char>(c) : '_';
    i += r.size;
  }
  return out;
}

// Apart from the exact word "pcm", sources are matched by substring, so the order decides when
// several fit: "vuze_hid" yields "vuze". The results are literals and outlive the local string.
std::string_view QualityVoiceSource(std::string_view source) {
  const std::string s = base::NormalizeWord(source);
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  if (s == "pcm" || has("command_ble")) return "command_ble";
  if (has("vuze")) return "vuze";
  if (has("hid")) return "hid";
  if (has("system")) return "system";
  if (has("fallback")) return "fallback";
  return "unknown";
}

bool VoiceInputVerboseDiagnostics() {
  // getenv returns null for an unset variable, which counts as off.
  const char* v = std::getenv("KORVALUNE_VERBOSE_DIAGNOSTICS");
  return v && base::TrimSpace(v) == "1";
}

// ---- The trace -------------------------------------------------------------------------

base::Hook<void(std::uint64_t)>& StartVoiceEditObservationHook() {
  // A function-local static is built on first use, so an installer running during static
  // initialisation still finds a constructed hook.
  static base::Hook<void(std::uint64_t)> hook([](std::uint64_t) {});
  return hook;
}

// Every field but the lock; completion copies it whole into a snapshot.
struct TraceFields {
  std::uint64_t session_id = 0;
  std::string source;
  std::string status;
  std::string target_pinned;
  // Each of these stays zero until its moment is marked, and intervals with a zero end are
  // reported as unmeasured.
  TraceTime button_pressed_at, long_press_triggered_at, session_started_at, recording_ready_at,
      first_audio_at, first_chunk_ready_at, first_text_at, card_requested_at, released_at,
      completed_at, target_capture_started_at, target_captured_at;
  // Running sums over calls. Stages that overlap in time each add their full span, so the totals
  // can exceed the length of the session.
  base::Duration chunk_stt_total{0}, chunk_input_total{0}, tail_drain_total{0},
      calibration_total{0}, cleanup_total{0}, final_commit_total{0}, fallback_stt_total{0};
  // Two of these have several sources: chunk_failures also counts failed fallback recognitions,
  // and input_failures takes in failed text inputs, failed final commits and input warnings.
  std::int64_t chunk_count = 0, chunk_failures = 0, input_failures = 0;
  bool calibration_reused = false;
  std::int64_t calibration_failures = 0, tail_added_bytes = 0, reconcile_failures = 0,
               full_resync_count = 0, full_resync_non_prefix = 0, full_resync_appended = 0;
  // Keyed by the class word as the recorder passed it; a word outside kClasses is kept as well.
  std::map<std::string, std::int64_t> stt_failure_counts;
  DictationAudioQualityStats audio_stats;
};

struct VoiceInputLatencyTrace::State {
  base::Mutex mu;  // a leaf: nothing else is locked or called while it is held
  // Guards Complete against a second run; the marks and records do not consult it.
  bool completed KORVALUNE_GUARDED_BY(mu) = false;
  TraceFields f KORVALUNE_GUARDED_BY(mu);
};

namespace {

// The caller must hold the trace's lock. A zero time leaves the field unset, so a later real
// reading can still claim it.
void SetOnce(TraceTime& field, TraceTime at) {
  if (field.IsZero()) field = at;
}

// Unlike ElapsedMs this does not check for zero or reversed times, so callers must pass two real
// readings in order; a reversed pair would lower the stage's total.
base::Duration Span(TraceTime start, TraceTime end) { return end.steady - start.steady; }

// Must be called without the trace's lock, as State::mu is not held across other calls. When a
// chunk is given it decides the form of the line and reused is not logged.
void LogStage(std::uint64_t session, std::string_view stage, std::optional<std::int64_t> chunk,
              base::Duration d, bool ok, std::optional<bool> reused = std::nullopt) {
  // Tested first so that the duration is not formatted when debug logging is off.
  if (!log::Enabled(log::Level::kDebug)) return;
  const std::string ms = FormatFloat(DurationMilliseconds(d));
  const std::string_view status = ok ? "success" : "failed";
  if (chunk) {
    log::Debug("语音输入阶段耗时", "session", session, "stage", stage, "chunk", *chunk,
               "durationMs", ms, "status", status);
  } else if (reused) {
    log::Debug("语音输入阶段耗时", "session", session, "stage", stage, "durationMs", ms, "reused",
               *reused, "status", status);
  } else {
    log::Debug("语音输入阶段耗时", "session", session, "stage", stage, "durationMs", ms, "status",
               status);
  }
}

std::string FallbackReasonWord(const VoiceInputTraceResult& r) {
  if (!r.copy_fallback) return "none";
  // The reason passes through the known set, so unrecognised text is logged as "unknown" and not
  // copied into the line.
  const std::optional<DictationFallbackReason> known =
      ParseDictationFallbackReason(r.fallback_reason);
  return MetricToken(known ? DictationFallbackReasonName(*known) : "unknown", "unknown");
}

// The first non-zero of press and session start: where the dictation's total time begins.
TraceTime Origin(const TraceFields& f) {
  return f.button_pressed_at.IsZero() ? f.session_started_at : f.button_pressed_at;
}

// Numeric counterpart of ElapsedMilliseconds with the same conditions. An unmeasurable interval is
// nullopt here, so the metric can be dropped where the log prints "-1".
std::optional<double> ElapsedMs(TraceTime start, TraceTime end) {
  if (start.IsZero() || end.IsZero() || end.steady < start.steady) return std::nullopt;
  return DurationMilliseconds(end.steady - start.steady);
}

// Counts code points after trimming, the same unit and trimming that VoiceInputAgreementMetrics
// uses, so the lengths can be compared with the edit distance.
std::int64_t TrimmedChars(std::string_view s) {
  return static_cast<std::int64_t>(base::RuneCount(base::TrimSpace(s)));
}

// Runs on the copied fields without any lock. The line keeps a fixed set of keys: what was not
// measured appears as "-1", "none" or "na" and is not left out.
void WriteSummaryLine(const TraceFields& f, const VoiceInputTraceResult& r,
                      const AgreementMetrics& agreement) {
  if (!log::Enabled(log::Level::kInfo)) return;
  auto ms = [](base::Duration d) { return FormatFloat(DurationMilliseconds(d)); };
  const DictationAudioQualityStats& a = f.audio_stats;
  log::Info(
      "语音输入会话汇总",                                       //
      "session", f.session_id,                                  //
      "status", f.status,                                       //
      "source", MetricToken(f.source, "unknown"),               //
      "inputOutcome", MetricToken(r.input_outcome, "unknown"),  //
      "fallbackReason", FallbackReasonWord(r),                  //
      "targetPinned", f.target_pinned.empty() ? std::string("none") : f.target_pinned,
      "pressToLongPressMs", ElapsedMilliseconds(f.button_pressed_at, f.long_press_triggered_at),
      "longPressToRecordingReadyMs",
      ElapsedMilliseconds(f.long_press_triggered_at, f.recording_ready_at), "targetCaptureMs",
      ElapsedMilliseconds(f.target_capture_started_at, f.target_captured_at),
      "recordingReadyToFirstAudioMs", ElapsedMilliseconds(f.recording_ready_at, f.first_audio_at),
      "recordingReadyToFirstChunkMs",
      ElapsedMilliseconds(f.recording_ready_at, f.first_chunk_ready_at),
      "recordingStartToFirstTextMs", ElapsedMilliseconds(f.session_started_at, f.first_text_at),
      "pressToFirstTextMs", ElapsedMilliseconds(f.button_pressed_at, f.first_text_at),
      "recordingSessionMs", ElapsedMilliseconds(f.session_started_at, f.released_at), "tailDrainMs",
      ms(f.tail_drain_total), "releaseToFinalMs",
      ElapsedMilliseconds(f.released_at, f.completed_at), "totalMs",
      ElapsedMilliseconds(Origin(f), f.completed_at), "chunkSTTMs", ms(f.chunk_stt_total),  //
      "chunkInputMs", ms(f.chunk_input_total),                                              //
      "fallbackSTTMs", ms(f.fallback_stt_total),                                            //
      "calibrationMs", ms(f.calibration_total),                                             //
      "cleanupMs", ms(f.cleanup_total),                                                     //
      "finalCommitMs", ms(f.final_commit_total),                                            //
      "chunks", f.chunk_count,                                                              //
      "chunkFailures", f.chunk_failures,                                                    //
      "inputFailures", f.input_failures,                                                    //
      "calibrationFailures", f.calibration_failures,                                        //
      "calibrationReused", f.calibration_reused,                                            //
      "streamChars", TrimmedChars(r.inserted_text),                                         //
      "calibrationChars", TrimmedChars(r.calibration_text),                                 //
      "finalChars", TrimmedChars(r.final_text),                                             //
      "streamCalibrationEditDistance", agreement.edit_distance,
      "streamCalibrationAgreementPermille", agreement.agreement_permille, "fullResyncs",
      f.full_resync_count,                                //
      "fullResyncNonPrefix", f.full_resync_non_prefix,    //
      "fullResyncAppendedChars", f.full_resync_appended,  //
      "replaced", r.replaced,                             //
      "reason", r.calibration_reason,                     //
      "audioRms", FormatFloat(a.rms),                     //
      "audioPeak", a.peak,                                //
      "audioSilencePermille", a.silence_permille,         //
      "audioClippingPermille", a.clipping_permille,       //
      "audioSnrDb", a.snr_available ? FormatFloat(a.snr_db) : std::string("na"), "sttFailures",
      SttFailureSummaryText(f.stt_failure_counts),  //
      "metric", "agreement_proxy_not_ground_truth");
}

// Counters and stage totals are written even when zero, while values that may be unmeasured get a
// key only when they exist. A reader can thus tell zero from unknown.
std::map<std::string, QualityValue> BuildVoiceInputQualityMetrics(
    const TraceFields& f, const VoiceInputTraceResult& r, const AgreementMetrics& agreement) {
  std::map<std::string, QualityValue> m;
  auto dur = [](base::Duration d) { return QualityValue(DurationMilliseconds(d)); };
  m["chunkSttMs"] = dur(f.chunk_stt_total);
  m["chunkInputMs"] = dur(f.chunk_input_total);
  m["fallbackSttMs"] = dur(f.fallback_stt_total);
  m["calibrationMs"] = dur(f.calibration_total);
  m["cleanupMs"] = dur(f.cleanup_total);
  m["finalCommitMs"] = dur(f.final_commit_total);
  m["tailDrainMs"] = dur(f.tail_drain_total);
  m["chunkCount"] = f.chunk_count;
  m["chunkFailures"] = f.chunk_failures;
  m["inputFailures"] = f.input_failures;
  m["calibrationFailures"] = f.calibration_failures;
  m["calibrationReused"] = f.calibration_reused;
  m["streamChars"] = TrimmedChars(r.inserted_text);
  m["calibrationChars"] = TrimmedChars(r.calibration_text);
  m["finalChars"] = TrimmedChars(r.final_text);
  m["calibrationReplaced"] = r.replaced;
  if (agreement.edit_distance >= 0 && agreement.agreement_permille >= 0) {
    m["streamCalibrationEditDistance"] = agreement.edit_distance;
    m["streamCalibrationAgreementPermille"] = agreement.agreement_permille;
  }
  auto elapsed = [&](const char* key, TraceTime start, TraceTime end) {
    if (auto v = ElapsedMs(start, end)) m[key] = *v;
  };
  elapsed("activationLatencyMs", f.button_pressed_at, f.recording_ready_at);
  elapsed("firstTextLatencyMs", f.button_pressed_at, f.first_text_at);
  elapsed("finalizeLatencyMs", f.released_at, f.completed_at);
  elapsed("sessionDurationMs", Origin(f), f.completed_at);
  elapsed("recordingDurationMs", f.session_started_at, f.released_at);
  elapsed("recordingReadyToFirstAudioMs", f.recording_ready_at, f.first_audio_at);
  elapsed("firstAudioToCardRequestMs", f.first_audio_at, f.card_requested_at);
  elapsed("firstAudioToFirstTextMs", f.first_audio_at, f.first_text_at);
  if (r.full_audio_bytes > 0) {
    m["fullAudioBytes"] = r.full_audio_bytes;
    // Takes 32000 bytes as one second of audio, so 96000 bytes are 3000 ms.
    const double pcm_ms = static_cast<double>(r.full_audio_bytes) * 1000 / 32000;
    m["pcmDurationMs"] = pcm_ms;
    // Compares captured audio with the time from session start to release: 3000 ms of audio over a
    // 4000 ms recording is 750. The value is capped at 1000, and an empty interval is skipped to
    // avoid dividing by zero.
    if (auto rec = ElapsedMs(f.session_started_at, f.released_at); rec && *rec > 0) {
      m["captureCoveragePermille"] =
          std::min<std::int64_t>(1000, RoundHalfAway(pcm_ms * 1000 / *rec));
    }
  }
  if (f.tail_added_bytes > 0) m["tailAddedBytes"] = f.tail_added_bytes;
  // chunkFailures also counts a failed batch recognition, which chunkCount does not: the
  // difference can go below zero, and the ledger refuses negative counts, so it is floored.
  m["chunkSuccesses"] = std::max<std::int64_t>(0, f.chunk_count - f.chunk_failures);
  if (f.reconcile_failures > 0) m["reconcileFailures"] = f.reconcile_failures;
  for (const auto& [word, n] : f.stt_failure_counts) {
    // Words without a metric key are skipped, so the event carries no key made from an unchecked
    // word.
    const std::string_view key = SttFailureMetricKey(word);
    if (!key.empty() && n > 0) m[std::string(key)] = n;
  }
  const DictationAudioQualityStats& a = f.audio_stats;
  // A peak of zero means either that no statistics were recorded or that all samples were zero. In
  // both cases the whole audio group is left out.
  if (a.peak > 0) {
    m["audioPeak"] = a.peak;
    m["audioRms"] = a.rms;
    m["audioSilencePermille"] = a.silence_permille;
    m["audioClippingPermille"] = a.clipping_permille;
    if (a.snr_available) m["audioSnrDb"] = a.snr_db;
  }
  return m;
}

QualityEventInput BuildVoiceInputQualityEvent(const TraceFields& f, const VoiceInputTraceResult& r,
                                              const AgreementMetrics& agreement) {
  QualityEventInput ev;
  ev.event_type = "voice_input_completed";
  ev.subject = std::to_string(f.session_id);
  // Intervals use the steady reading, but the event needs a calendar time, so the wall reading is
  // taken here.
  ev.occurred_at = f.completed_at.wall;
  ev.dimensions["voiceSource"] = std::string(QualityVoiceSource(f.source));
  ev.dimensions["inputOutcome"] = r.input_outcome.empty() ? "unknown" : r.input_outcome;
  ev.metrics = BuildVoiceInputQualityMetrics(f, r, agreement);
  const std::string& s = f.status;
  // These statuses are outcomes in their own right. Everything else is reported as "failed", with
  // a failure class chosen below.
  if (s == "success" || s == "no_audio" || s == "no_speech" || s == "cancelled" ||
      s == "copy_fallback") {
    ev.outcome = s;
  } else if (s == "panic") {
    ev.outcome = "failed";
    // Tested by exact word before the substring test, so a crash is not attributed to the provider
    // or to input.
    ev.failure_class = "runtime_crash";
  } else if (s.find("stt") != std::string::npos) {
    // A substring test: a status such as "stt_failed" is put down to the provider. Remaining
    // statuses, "unknown" included, end up as input failures.
    ev.outcome = "failed";
    ev.failure_class = "provider";
  } else {
    ev.outcome = "failed";
    ev.failure_class = "input";
  }
  return ev;
}

}  // namespace

VoiceInputLatencyTrace VoiceInputLatencyTrace::New(std::uint64_t session_id,
                                                   TraceTime button_pressed,
                                                   TraceTime long_press_triggered,
                                                   TraceTime session_started) {
  auto state = std::make_shared<State>();
  // Nobody else can see the state yet; the lock is taken to keep the guarded-field rule. Moving
  // the pointer into the result keeps the State, and with it the mutex, alive until this lock is
  // released.
  base::MutexLock lock(state->mu);
  state->f.session_id = session_id;
  state->f.button_pressed_at = button_pressed;
  state->f.long_press_triggered_at = long_press_triggered;
  state->f.session_started_at = session_started;
  return VoiceInputLatencyTrace(std::move(state));
}

void VoiceInputLatencyTrace::MarkRecordingReady(TraceTime at, std::string_view source) const {
  // A handle without a trace ends here. The marks and records can be const because they change the
  // shared State and not the handle.
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  SetOnce(state_->f.recording_ready_at, at);
  // Stored as given; the reports normalise it later. The time keeps its first value while the
  // source follows the latest non-blank one.
  if (!base::TrimSpace(source).empty()) state_->f.source = std::string(source);
}

void VoiceInputLatencyTrace::MarkFirstAudio(TraceTime at) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  SetOnce(state_->f.first_audio_at, at);
}

void VoiceInputLatencyTrace::MarkFirstChunkReady(TraceTime at) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  SetOnce(state_->f.first_chunk_ready_at, at);
}

void VoiceInputLatencyTrace::MarkCardRequested(TraceTime at) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  SetOnce(state_->f.card_requested_at, at);
}

void VoiceInputLatencyTrace::MarkReleased(TraceTime at) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  SetOnce(state_->f.released_at, at);
}

void VoiceInputLatencyTrace::RecordTargetCapture(TraceTime start, TraceTime end) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  // The two ends are claimed separately, but when the first call passes two non-zero times they
  // stay a matching pair.
  SetOnce(state_->f.target_capture_started_at, start);
  SetOnce(state_->f.target_captured_at, end);
}

void VoiceInputLatencyTrace::RecordTargetPinned(std::string_view pinned) const {
  // An empty text returns without claiming the field, so a later call can still set it.
  if (!state_ || pinned.empty()) return;
  base::MutexLock lock(state_->mu);
  if (state_->f.target_pinned.empty()) state_->f.target_pinned = std::string(pinned);
}

void VoiceInputLatencyTrace::RecordTailAdded(std::int64_t bytes) const {
  if (!state_ || bytes <= 0) return;
  base::MutexLock lock(state_->mu);
  state_->f.tail_added_bytes += bytes;
}

void VoiceInputLatencyTrace::RecordReconcileFailures(std::int64_t n) const {
  if (!state_ || n <= 0) return;
  base::MutexLock lock(state_->mu);
  state_->f.reconcile_failures += n;
}

void VoiceInputLatencyTrace::RecordFullResyncStart() const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  // Counted when the resync starts, apart from its write, so one that never gets to write is still
  // included.
  ++state_->f.full_resync_count;
}

void VoiceInputLatencyTrace::RecordFullResyncWrite(bool non_prefix,
                                                   std::int64_t appended_chars) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  // A non-prefix write is counted even when it appended nothing.
  if (non_prefix) ++state_->f.full_resync_non_prefix;
  if (appended_chars > 0) state_->f.full_resync_appended += appended_chars;
}

void VoiceInputLatencyTrace::RecordSTTFailureClass(std::string_view class_word) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  // operator[] starts a new word at zero before the increment. This count is separate from
  // chunk_failures, which the recognition records raise.
  ++state_->f.stt_failure_counts[std::string(class_word)];
}

void VoiceInputLatencyTrace::RecordAudioStats(const DictationAudioQualityStats& stats) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  // Replaces the earlier statistics rather than merging them, so the last call decides what is
  // reported.
  state_->f.audio_stats = stats;
}

void VoiceInputLatencyTrace::RecordTailDrain(TraceTime start, TraceTime end) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  state_->f.tail_drain_total += Span(start, end);
}

void VoiceInputLatencyTrace::RecordCleanup(TraceTime start, TraceTime end) const {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  state_->f.cleanup_total += Span(start, end);
}

void VoiceInputLatencyTrace::RecordChunkSTT(std::int64_t chunk, TraceTime start, TraceTime end,
                                            bool ok) const {
  if (!state_) return;
  // The session id is copied out under the lock because LogStage must run after the lock is
  // released.
  std::uint64_t session;
  {
    base::MutexLock lock(state_->mu);
    state_->f.chunk_stt_total += Span(start, end);
    ++state_->f.chunk_count;
    // A failed chunk is counted in chunk_count too, so successes can be derived by subtraction.
    if (!ok) ++state_->f.chunk_failures;
    session = state_->f.session_id;
  }
  LogStage(session, "chunk_stt", chunk, Span(start, end), ok);
}

void VoiceInputLatencyTrace::RecordTextInput(std::int64_t chunk, TraceTime start, TraceTime end,
                                             bool ok, bool inserted) const {
  if (!state_) return;
  std::uint64_t session;
  {
    base::MutexLock lock(state_->mu);
    state_->f.chunk_input_total += Span(start, end);
    // The end of the write is when text became visible to the trace. A write that succeeded
    // without inserting anything does not count as first text.
    if (ok && inserted) SetOnce(state_->f.first_text_at, end);
    if (!ok) ++state_->f.input_failures;
    session = state_->f.session_id;
  }
  LogStage(session, "text_input", chunk, Span(start, end), ok);
}

void VoiceInputLatencyTrace::RecordCalibration(TraceTime start, TraceTime end, bool reused,
                                               bool ok) const {
  if (!state_) return;
  std::uint64_t session;
  {
    base::MutexLock lock(state_->mu);
    state_->f.calibration_total += Span(start, end);
    // Once set it stays set: one reused calibration marks the whole dictation, whatever later
    // calls report.
    if (reused) state_->f.calibration_reused = true;
    if (!ok) ++state_->f.calibration_failures;
    session = state_->f.session_id;
  }
  LogStage(session, "calibration", std::nullopt, Span(start, end), ok, reused);
}

void VoiceInputLatencyTrace::RecordFinalCommit(TraceTime start, TraceTime end, bool ok) const {
  if (!state_) return;
  std::uint64_t session;
  {
    base::MutexLock lock(state_->mu);
    state_->f.final_commit_total += Span(start, end);
    // When no chunk inserted text before, the final commit supplies the first-text time; otherwise
    // SetOnce keeps the earlier one.
    if (ok) SetOnce(state_->f.first_text_at, end);
    if (!ok) ++state_->f.input_failures;
    session = state_->f.session_id;
  }
  LogStage(session, "final_commit", std::nullopt, Span(start, end), ok);
}

void VoiceInputLatencyTrace::RecordFallbackSTT(TraceTime start, TraceTime end, bool ok) const {
  if (!state_) return;
  std::uint64_t session;
  {
    base::MutexLock lock(state_->mu);
    state_->f.fallback_stt_total += Span(start, end);
    // chunk_count is deliberately not raised here. With no chunks and one failed fallback the
    // difference is -1, which the chunkSuccesses metric floors to 0.
    if (!ok) ++state_->f.chunk_failures;
    session = state_->f.session_id;
  }
  LogStage(session, "fallback_stt", std::nullopt, Span(start, end), ok);
}

void VoiceInputLatencyTrace::RecordInputWarning(std::string_view stage,
                                                std::string_view input_outcome) const {
  if (!state_) return;
  std::uint64_t session;
  {
    base::MutexLock lock(state_->mu);
    // Adds no time to any stage total; the write's duration belongs to the stage record.
    ++state_->f.input_failures;
    session = state_->f.session_id;
  }
  log::Warn("语音输入写入警告", "session", session, "stage", MetricToken(stage, "unknown"),
            "inputOutcome", MetricToken(input_outcome, "unknown"));
}

void VoiceInputLatencyTrace::Complete(TraceTime at, std::string_view status,
                                      const VoiceInputTraceResult& result) const {
  if (!state_) return;
  TraceFields f;
  {
    base::MutexLock lock(state_->mu);
    // Test and set happen under one lock, so of two threads completing at once exactly one goes on
    // to report.
    if (state_->completed) return;
    state_->completed = true;
    state_->f.completed_at = at;
    const std::string_view trimmed = base::TrimSpace(status);
    state_->f.status = trimmed.empty() ? "unknown" : std::string(trimmed);
    // The copy is taken last, once completed_at and status are in place, and inside the lock so
    // that no record can change it halfway.
    f = state_->f;
  }
  // Done after unlocking: the edit distance can take a while on long texts, and other threads may
  // still be recording.
  const AgreementMetrics agreement =
      VoiceInputAgreementMetrics(result.inserted_text, result.calibration_text);
  WriteSummaryLine(f, result, agreement);
  EmitKorvaluneQualityEvent(BuildVoiceInputQualityEvent(f, result, agreement));
  // Compares the trimmed status, so " success " qualifies too. The observation starts after the
  // quality event has been emitted.
  if (f.status == "success") StartVoiceEditObservationHook()(f.session_id);
}

}  // namespace korvalune::core
