// The latency trace of one dictation and the small measuring operations the dictation engine
// shares with it: recognition-failure classes, PCM quality statistics, the code-point edit
// distance with its agreement score, millisecond texts and log tokens.
//
// One VoiceInputLatencyTrace belongs to one dictation recording. It is a shared handle: the
// voice session and the stream engine hold copies of it, and a default-constructed handle is
// "no trace" (agent and translation recordings), on which every operation does nothing.
// Marks and records may come from any thread (key callback, engine workers, finaliser); each
// takes the trace's lock only for its field updates. Complete() runs once: it writes the
// "语音输入会话汇总" line, emits the "voice_input_completed" quality event and, after a
// successful dictation, starts the edit observation, all outside the lock on the caller's
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"
#include "core/trace/quality_ledger.h"

namespace korvalune::core {

// One instant with a monotonic and a wall reading. Zero means the moment did not occur.
// Intervals are measured on the monotonic reading; the wall reading dates events.
struct TraceTime {
  base::SteadyTime steady{};
  base::WallTime wall{};

  bool IsZero() const { return steady == base::SteadyTime{}; }
  static TraceTime Now(const base::Clock& clock) { return {clock.Now(), clock.WallNow()}; }
};

// ---- Recognition failures --------------------------------------------------------------

enum class SttFailureClass {
  kVadSilent,
  kHttp4xx,
  kHttp5xx,
  kNetwork,
  kTimeout,
  kCancelled,
  kUnknown
};

// "vad_silent", "http_4xx", "http_5xx", "network", "timeout", "cancelled", "unknown".
std::string_view SttFailureClassWord(SttFailureClass c);
// The quality metric key of a class word ("sttFailureVadSilent", ...); empty for other words.
std::string_view SttFailureMetricKey(std::string_view class_word);

// The failure class of a recognition error. Besides the wording of the speech services and
// of Go-style network errors it knows libcurl's texts ("Couldn't connect to server", "Could
// not resolve host", "Timeout was reached", "Operation timed out").
SttFailureClass ClassifySTTFailure(const base::Error& err);

// An HTTP status (100-599) after the last "错误 " or else the last "code=" in the text; 0 when
// neither is followed by three such digits.
int ExtractHTTPStatusText(std::string_view text);

// "none" for no counts; else "class=count" items in byte order of the class, joined by ",".
std::string SttFailureSummaryText(const std::map<std::string, std::int64_t>& counts);

// ---- Audio quality ---------------------------------------------------------------------

struct DictationAudioQualityStats {
  double rms = 0;                      // root mean square, in sample units
  std::int64_t peak = 0;               // largest absolute sample
  std::int64_t silence_permille = 0;   // samples with |s| < 500
  std::int64_t clipping_permille = 0;  // samples with |s| >= 32760
  double snr_db = 0;                   // speech against silence energy, one decimal
  bool snr_available = false;

  bool operator==(const DictationAudioQualityStats&) const = default;
};

// Statistics over 16-bit little-endian mono PCM; a trailing odd byte is ignored.
DictationAudioQualityStats ComputePCMQualityStats(std::string_view pcm);

// ---- Text agreement --------------------------------------------------------------------

// Levenshtein distance over code points (unit costs), two rows of memory.
std::int64_t RuneEditDistance(std::u32string_view a, std::u32string_view b);
// Code points of s; an invalid byte is U+FFFD.
std::u32string ToRunes(std::string_view s);

struct AgreementMetrics {
  std::int64_t edit_distance = -1;       // -1 when either trimmed text is empty
  std::int64_t agreement_permille = -1;  // 1000 - round(d * 1000 / longer length), at least 0
  bool operator==(const AgreementMetrics&) const = default;
};
AgreementMetrics VoiceInputAgreementMetrics(std::string_view stream_text,
                                            std::string_view calibration_text);

// ---- Formatting ------------------------------------------------------------------------

// Three decimals with trailing zeros and then a trailing dot removed: 812.25, 40, 0.
std::string FormatFloat(double v);
// Milliseconds of a signed nanosecond duration, as a double.
double DurationMilliseconds(base::Duration d);
// FormatFloat of end - start in ms; "-1" when either is zero or end lies before start.
std::string ElapsedMilliseconds(const TraceTime& start, const TraceTime& end);
// The trimmed value with every character outside [A-Za-z0-9_-] replaced by "_"; the fallback
// when the trimmed value is empty.
std::string MetricToken(std::string_view value, std::string_view fallback);
// The quality dimension word of a capture source: "command_ble", "vuze", "hid", "system",
// "fallback" or "unknown".
std::string_view QualityVoiceSource(std::string_view source);

// True when KORVALUNE_VERBOSE_DIAGNOSTICS, trimmed, is exactly "1"; read on every call.
bool VoiceInputVerboseDiagnostics();

// ---- The trace -------------------------------------------------------------------------

// What completion reads of the dictation's result (the stream engine's result, or the one the
// batch path fills with its own text).
struct VoiceInputTraceResult {
  std::string inserted_text;
  std::string input_outcome;
  std::string final_text;
  bool replaced = false;
  bool copy_fallback = false;
  std::string fallback_reason;
  std::string calibration_text;
  std::string calibration_reason;
  std::int64_t full_audio_bytes = 0;
};

// Starts the post-insertion edit observation of a session; called by a completion with the
// status "success". The edit observer installs itself here; until then nothing runs.
base::Hook<void(std::uint64_t session_id)>& StartVoiceEditObservationHook();

class VoiceInputLatencyTrace {
 public:
  // No trace: every operation does nothing.
  VoiceInputLatencyTrace() = default;

  // A trace for a dictation recording: the trigger's press and long-press times (zero for a
  // click trigger) and the start of the voice session.
  static VoiceInputLatencyTrace New(std::uint64_t session_id, TraceTime button_pressed,
                                    TraceTime long_press_triggered, TraceTime session_started);

  explicit operator bool() const { return state_ != nullptr; }

  // Marks: the first call wins.
  void MarkRecordingReady(TraceTime at, std::string_view source) const;  // a non-blank source
                                                                         // always replaces
  void MarkFirstAudio(TraceTime at) const;
  void MarkFirstChunkReady(TraceTime at) const;
  void MarkCardRequested(TraceTime at) const;
  void MarkReleased(TraceTime at) const;
  // The capture of the press's target, which runs once the microphone has started.
  void RecordTargetCapture(TraceTime start, TraceTime end) const;
  // What the press's target pins ("field", "window and title", "window"; "none" without a
  // target): the summary's "targetPinned". The first call wins.
  void RecordTargetPinned(std::string_view pinned) const;

  // Counters; amounts that are zero or negative are ignored.
  void RecordTailAdded(std::int64_t bytes) const;
  void RecordReconcileFailures(std::int64_t n) const;
  void RecordFullResyncStart() const;
  void RecordFullResyncWrite(bool non_prefix, std::int64_t appended_chars) const;
  void RecordSTTFailureClass(std::string_view class_word) const;
  void RecordAudioStats(const DictationAudioQualityStats& stats) const;
  void RecordTailDrain(TraceTime start, TraceTime end) const;
  void RecordCleanup(TraceTime start, TraceTime end) const;

  // Stage records: add end - start to the stage's total and log "语音输入阶段耗时" (DEBUG).
  void RecordChunkSTT(std::int64_t chunk, TraceTime start, TraceTime end, bool ok) const;
  void RecordTextInput(std::int64_t chunk, TraceTime start, TraceTime end, bool ok,
                       bool inserted) const;
  void RecordCalibration(TraceTime start, TraceTime end, bool reused, bool ok) const;
  void RecordFinalCommit(TraceTime start, TraceTime end, bool ok) const;
  void RecordFallbackSTT(TraceTime start, TraceTime end, bool ok) const;
  // A write that went through with a warning: counted as an input failure, logged at WARN.
  void RecordInputWarning(std::string_view stage, std::string_view input_outcome) const;

  // Completes the trace once; later calls do nothing. A blank status is stored as "unknown".
  void Complete(TraceTime at, std::string_view status, const VoiceInputTraceResult& result) const;

  struct State;

 private:
  explicit VoiceInputLatencyTrace(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvalune::core
