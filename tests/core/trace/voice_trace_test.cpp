/*
 * Checks how the timing, counts and outcome of one dictation are gathered and reported. The helper
 * functions for formatting, failure classes, audio statistics and text agreement are tested with
 * tables, then whole traces are driven with invented instants from At, so expected durations do
 * not depend on the real clock. A trace is created with its opening moments, fed marks and
 * records, and closed by Complete, which logs one summary line and sends one quality event.
 * Recorder and LogCapture must be in place before Complete runs, because the tests compare what
 * those two collected. A successful completion also starts an edit observation.
 */
#include "core/trace/voice_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "support/log_capture.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

// An instant ms milliseconds (fractions allowed) after a fixed origin.
TraceTime At(double ms) {
  // The cast to whole nanoseconds keeps fractions such as 12.125 ms, which becomes 12125000 ns, so
  // the expected texts can carry exact decimals.
  const auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
  // The one-hour offset keeps At(0) distinct from a default TraceTime, which the trace reads as a
  // missing moment. Both clocks advance by the same amount, so an elapsed time and an event's wall
  // time agree.
  return {base::SteadyTime{} + 1h + d, base::WallTime{} + std::chrono::seconds(1'750'000'000) + d};
}

// Packs samples as 16-bit little-endian PCM, low byte first: 32767 becomes FF 7F and -32768
// becomes 00 80. The arguments must fit in 16 bits, or the narrowing changes their value.
std::string Pcm(std::initializer_list<int> samples) {
  std::string out;
  for (int s : samples) {
    // Going through the unsigned type makes the shift below bring down plain high bits, without
    // sign extension for negative samples.
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Records the quality events and edit-observation starts of completions.
struct Recorder {
  // The vectors are declared before the overrides, so they are built first and destroyed last; a
  // hook that fires while an override exists finds them alive.
  std::vector<QualityEventInput> events;
  std::vector<std::uint64_t> observations;
  // The replacement captures this, so a Recorder has to stay where it was built; a copy or move
  // would leave the hook writing to the old object.
  base::Hook<void(const QualityEventInput&)>::Override emit =
      EmitQualityEventHook().Replace([this](const QualityEventInput& e) { events.push_back(e); });
  base::Hook<void(std::uint64_t)>::Override observe = StartVoiceEditObservationHook().Replace(
      [this](std::uint64_t s) { observations.push_back(s); });
};

// The summary lines, each without its time stamp.
std::vector<std::string> SummaryLines(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    // Cutting at the level word drops whatever precedes it, and lines without this heading, such
    // as input warnings, are skipped. The line's own newline stays, which is why the full expected
    // text further down ends in one.
    const std::size_t at = line.find("INFO 语音输入会话汇总 ");
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// Numbers are printed with at most three decimals and no trailing zeros, so 0.0004 vanishes to 0
// while 0.0005 rounds up to 0.001.
TEST(VoiceTraceFormat, MillisecondsAndTokens) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{812.25, "812.25"}, {40, "40"},        {0, "0"},      {1234.5, "1234.5"},
               {0.0004, "0"},      {0.0005, "0.001"}, {-2.5, "-2.5"}};
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;

  EXPECT_EQ(ElapsedMilliseconds(At(10), At(22.125)), "12.125");
  // A missing start, a missing end and an end before its start all give -1, which keeps them apart
  // from a real duration of 0 when both instants are equal.
  EXPECT_EQ(ElapsedMilliseconds(TraceTime{}, At(5)), "-1");
  EXPECT_EQ(ElapsedMilliseconds(At(5), TraceTime{}), "-1");
  EXPECT_EQ(ElapsedMilliseconds(At(5), At(4)), "-1");
  EXPECT_EQ(ElapsedMilliseconds(At(5), At(5)), "0");

  // Outer white space is trimmed before replacement, so the inner space and the slash become
  // underscores but the edges leave none. The second argument is used when trimming leaves
  // nothing.
  EXPECT_EQ(MetricToken("  a b/c \n", "x"), "a_b_c");
  EXPECT_EQ(MetricToken(" \t", "fallback"), "fallback");
  EXPECT_EQ(MetricToken("applied-ok_2", "x"), "applied-ok_2");
  EXPECT_EQ(MetricToken("写入", "x"), "__");  // one "_" per character, not per byte

  // Matching ignores outer spaces and letter case. A known word is not accepted on any prefix:
  // "vuze-x" still maps to vuze, but "pcm2" maps to unknown.
  struct Source {
    const char* in;
    const char* want;
  } sources[] = {{" PCM ", "command_ble"}, {"command_ble_pcm", "command_ble"},
                 {"vuze-x", "vuze"},       {"usb_hid", "hid"},
                 {"System mic", "system"}, {"fallback", "fallback"},
                 {"", "unknown"},          {"pcm2", "unknown"}};
  for (const Source& s : sources) EXPECT_EQ(QualityVoiceSource(s.in), s.want) << s.in;

  EXPECT_EQ(SttFailureSummaryText({}), "none");
  // The classes come out in name order, not in the order given here, so the text is stable for
  // equal counts.
  EXPECT_EQ(SttFailureSummaryText({{"timeout", 2}, {"http_5xx", 1}}), "http_5xx=1,timeout=2");
}

// The value changes between calls within one process, so the switch has to be read from the
// environment on each call; a cached first answer would fail here. Just "1", with or without
// surrounding spaces, turns it on.
TEST(VoiceTraceFormat, VerboseDiagnosticsSwitch) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{" 1 ", true}, {"1", true}, {"true", false}, {"0", false}, {"", false}};
  for (const Case& c : cases) {
    ::setenv("KORVALUNE_VERBOSE_DIAGNOSTICS", c.value, 1);
    EXPECT_EQ(VoiceInputVerboseDiagnostics(), c.want) << '"' << c.value << '"';
  }
  ::unsetenv("KORVALUNE_VERBOSE_DIAGNOSTICS");
  // Checked after the variable is removed, since unset is a different case from the empty value in
  // the table.
  EXPECT_FALSE(VoiceInputVerboseDiagnostics());
}

// Classification works from two sources: wrapped cancel and deadline errors are recognised through
// the added context, and other errors by their message. The code 40270002 must count as silence
// although it starts with 402, and codes outside the HTTP error ranges, such as 700 and 12, stay
// unknown.
TEST(VoiceTraceFailure, Classification) {
  const base::Error plain("boom");
  struct Case {
    base::Error err;
    SttFailureClass want;
  } cases[] = {
      {base::Error(), SttFailureClass::kUnknown},
      {base::Errorf("transcribe: %w", base::ErrCanceled()), SttFailureClass::kCancelled},
      {base::Errorf("window 3: %w", base::ErrDeadlineExceeded()), SttFailureClass::kTimeout},
      {base::Error("read tcp: i/o timeout"), SttFailureClass::kTimeout},
      {base::Error("Operation timed out after 8000 milliseconds"), SttFailureClass::kTimeout},
      {base::Error("Timeout was reached"), SttFailureClass::kTimeout},
      {base::Error("VAD silent"), SttFailureClass::kVadSilent},
      {base::Error("cloud code=40270002"), SttFailureClass::kVadSilent},
      {base::Error("dial tcp: connection refused"), SttFailureClass::kNetwork},
      {base::Error("lookup x: no such host"), SttFailureClass::kNetwork},
      {base::Error("connect: network is unreachable"), SttFailureClass::kNetwork},
      {base::Error("Failed to connect to 127.0.0.1 port 9: Couldn't connect to server"),
       SttFailureClass::kNetwork},
      {base::Error("Could not resolve host: stt.invalid"), SttFailureClass::kNetwork},
      {base::Error("STT API 错误 503: \"busy\""), SttFailureClass::kHttp5xx},
      {base::Error("STT API 错误 404: nope"), SttFailureClass::kHttp4xx},
      {base::Error("Cloud STT API 错误 code=429: slow down"), SttFailureClass::kHttp4xx},
      {base::Error("code=700 odd"), SttFailureClass::kUnknown},
      {base::Error("code=12"), SttFailureClass::kUnknown},
      {plain, SttFailureClass::kUnknown},
  };
  for (const Case& c : cases) {
    // Comparing the class words instead of the enum values makes a failed row print readable names
    // next to the message that caused it.
    EXPECT_EQ(SttFailureClassWord(ClassifySTTFailure(c.err)), SttFailureClassWord(c.want))
        << c.err.Message();
  }
}

// Zero means that no usable status was found. The number after a marker needs three digits and a
// plausible range: "50" is too short, "5a3" is not a number, and 099 and 600 fall outside.
TEST(VoiceTraceFailure, HttpStatusText) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"错误 503", 503},
      {"错误 50", 0},
      {"code=429 x", 429},
      {"code=099", 0},
      {"code=600", 0},
      {"code=5a3", 0},
      {"plain", 0},
      // The last occurrence of a marker counts; a failed "错误 " falls through to "code=".
      {"错误 400 then 错误 502", 502},
      {"错误 abc code=404", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractHTTPStatusText(c.text), c.want) << c.text;
}

TEST(VoiceTraceAudio, PcmQualityStats) {
  // With one silent and one full-scale sample, each share is 1 of 2, or 500 permille. The RMS is
  // the square root of 32767 squared over 2, about 23169.768.
  DictationAudioQualityStats two = ComputePCMQualityStats(Pcm({0, 32767}));
  EXPECT_EQ(two.peak, 32767);
  EXPECT_EQ(two.silence_permille, 500);
  EXPECT_EQ(two.clipping_permille, 500);
  EXPECT_FALSE(two.snr_available);  // the silence energy is zero
  EXPECT_NEAR(two.rms, 23169.7679, 1e-3);

  // A trailing odd byte is ignored; -32768 counts as a clipped peak of 32768.
  DictationAudioQualityStats odd = ComputePCMQualityStats(Pcm({-32768}) + "\x7f");
  // The magnitude 32768 does not fit in a signed 16-bit value, so the peak has to be held in a
  // wider type or it would wrap back to negative.
  EXPECT_EQ(odd.peak, 32768);
  EXPECT_EQ(odd.clipping_permille, 1000);

  // One lone byte holds no complete sample, so it gives the same default statistics as empty input
  // and no division by a zero sample count.
  EXPECT_EQ(ComputePCMQualityStats("\x01"), DictationAudioQualityStats{});
  EXPECT_EQ(ComputePCMQualityStats(""), DictationAudioQualityStats{});

  // Speech 1000 against silence 10: 40 dB; one third silent.
  DictationAudioQualityStats snr = ComputePCMQualityStats(Pcm({1000, -1000, 10}));
  EXPECT_TRUE(snr.snr_available);
  // The ratio is taken between the RMS of the loud samples and that of the silent ones: 20 *
  // log10(1000 / 10) = 40. The sample 10 falls under the silence threshold and the two at 1000 do
  // not.
  EXPECT_DOUBLE_EQ(snr.snr_db, 40.0);
  EXPECT_EQ(snr.silence_permille, 333);
}

// Agreement is one minus the distance over the longer text's length, in rounded permille: "abc"
// against "abd" gives 1 - 1/3, or 667, and "kitten" against "sitting" gives 1 - 3/7, or 571.
// Lengths count characters, so the Chinese pair is 2 edits out of 4. If either text is blank after
// trimming, both values are -1, meaning not measurable.
TEST(VoiceTraceAgreement, EditDistanceOverCodePoints) {
  struct Case {
    const char* a;
    const char* b;
    std::int64_t distance;
    std::int64_t permille;
  } cases[] = {
      {"abc", "abd", 1, 667}, {"  abc ", "abc", 0, 1000},   {"", "abc", -1, -1},
      {"abc", " \n", -1, -1}, {"你好世界", "你好", 2, 500}, {"kitten", "sitting", 3, 571},
      {"a", "xyz", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(VoiceInputAgreementMetrics(c.a, c.b), (AgreementMetrics{c.distance, c.permille}));
  }
  // Unlike the metrics above, the raw distance accepts empty input and returns the other text's
  // length, one insertion or deletion per character.
  EXPECT_EQ(RuneEditDistance(U"", U"abc"), 3);
  EXPECT_EQ(RuneEditDistance(U"flaw", U""), 4);
  EXPECT_EQ(RuneEditDistance(U"flaw", U"lawn"), 2);
}

// A whole dictation, scripted: the summary line byte for byte and the quality event.
TEST(VoiceTrace, ScriptedDictationSummaryAndEvent) {
  // Built before the trace so that the hooks are already replaced when Complete sends the event
  // and starts the observation.
  Recorder rec;
  test::LogCapture log;
  // The arguments are the session number, the press, the long press and the recording start. The
  // summary below derives 300 ms from press to long press, and measures the 2690 ms recording
  // session from the start at 310 to the release at 3000.
  VoiceInputLatencyTrace trace = VoiceInputLatencyTrace::New(7, At(0), At(300), At(310));
  trace.MarkRecordingReady(At(350), "pcm");
  trace.MarkRecordingReady(At(999), "  ");        // later mark: time kept, blank source ignored
  trace.RecordTargetCapture(At(350), At(362.5));  // after the microphone started
  trace.RecordTargetPinned("window and title");  // no field known: the window and its title
  trace.RecordTargetPinned("field");             // the first one stands
  trace.MarkFirstAudio(At(400));
  trace.MarkCardRequested(At(420));
  // The later mark must not move the first audio: the event's firstAudioToCardRequestMs is 420 -
  // 400 = 20, which would be missing or negative if 430 had replaced 400.
  trace.MarkFirstAudio(At(430));
  trace.MarkFirstChunkReady(At(1400));
  trace.RecordChunkSTT(1, At(1400), At(1650), true);
  // The duration still counts towards chunkInputMs, 50 + 40.25 = 90.25, but the first text moment
  // waits for the write at 2240.25 that really inserted something.
  trace.RecordTextInput(1, At(1650), At(1700), true, false);  // nothing inserted yet
  trace.RecordChunkSTT(2, At(1900), At(2150.5), false);
  trace.RecordSTTFailureClass("timeout");
  trace.RecordSTTFailureClass("http_5xx");
  // Repeating a class raises its count, so the summary shows timeout=2 beside http_5xx=1.
  trace.RecordSTTFailureClass("timeout");
  trace.RecordTextInput(2, At(2200), At(2240.25), true, true);
  trace.RecordFullResyncStart();
  trace.RecordFullResyncWrite(true, 3);
  // The negative length adds nothing, leaving fullResyncAppendedChars at 3. The negative tail size
  // below is dropped in the same way, leaving 6400 bytes.
  trace.RecordFullResyncWrite(false, -4);
  trace.RecordTailAdded(6400);
  trace.RecordTailAdded(-1);
  trace.RecordReconcileFailures(2);
  trace.MarkReleased(At(3000));
  trace.RecordTailDrain(At(3000), At(3300));
  trace.RecordCalibration(At(3300), At(3800), true, true);
  trace.RecordCleanup(At(3800), At(3810));
  trace.RecordFinalCommit(At(3810), At(3850), true);
  trace.RecordAudioStats(ComputePCMQualityStats(Pcm({0, 32767})));

  VoiceInputTraceResult result;
  result.inserted_text = "abc";
  result.calibration_text = "abd";
  // The surrounding spaces are trimmed before counting, so finalChars is 3. The padded status
  // passed to Complete is trimmed too.
  result.final_text = " abd ";
  result.replaced = true;
  result.input_outcome = "applied";
  result.calibration_reason = "minor diff";
  // At 32000 bytes per second this is 2640 ms. Set against the 2690 ms recording session it gives
  // captureCoveragePermille 2640 / 2690, or 981.
  result.full_audio_bytes = 84480;  // 2.64 s
  trace.Complete(At(4000), " success ", result);

  const std::vector<std::string> lines = SummaryLines(log);
  // ASSERT stops the test here when the count is wrong, because the next check indexes the first
  // line.
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  // The comparison fixes field order, quoting and spacing as well as values. Texts containing a
  // space, a comma or an equals sign appear in quotes here, a missing signal-to-noise ratio prints
  // as na, and the source keeps its raw name pcm.
  EXPECT_EQ(
      lines[0],
      "INFO 语音输入会话汇总 session=7 status=success source=pcm inputOutcome=applied "
      "fallbackReason=none targetPinned=\"window and title\" pressToLongPressMs=300 "
      "longPressToRecordingReadyMs=50 "
      "targetCaptureMs=12.5 recordingReadyToFirstAudioMs=50 recordingReadyToFirstChunkMs=1050 "
      "recordingStartToFirstTextMs=1930.25 pressToFirstTextMs=2240.25 "
      "recordingSessionMs=2690 tailDrainMs=300 releaseToFinalMs=1000 totalMs=4000 "
      "chunkSTTMs=500.5 chunkInputMs=90.25 fallbackSTTMs=0 calibrationMs=500 cleanupMs=10 "
      "finalCommitMs=40 chunks=2 chunkFailures=1 inputFailures=0 calibrationFailures=0 "
      "calibrationReused=true streamChars=3 calibrationChars=3 finalChars=3 "
      "streamCalibrationEditDistance=1 streamCalibrationAgreementPermille=667 "
      "fullResyncs=1 fullResyncNonPrefix=1 fullResyncAppendedChars=3 replaced=true "
      "reason=\"minor diff\" audioRms=23169.768 audioPeak=32767 audioSilencePermille=500 "
      "audioClippingPermille=500 audioSnrDb=na sttFailures=\"http_5xx=1,timeout=2\" "
      "metric=agreement_proxy_not_ground_truth\n");

  ASSERT_EQ(rec.events.size(), 1u);
  const QualityEventInput& ev = rec.events[0];
  EXPECT_EQ(ev.event_type, "voice_input_completed");
  EXPECT_EQ(ev.subject, "7");
  EXPECT_EQ(ev.occurred_at, At(4000).wall);
  EXPECT_EQ(ev.outcome, "success");
  EXPECT_EQ(ev.failure_class, "");
  // The event carries the grouped source name, command_ble, where the summary line keeps the raw
  // pcm.
  EXPECT_EQ(ev.dimensions, (std::map<std::string, std::string>{{"inputOutcome", "applied"},
                                                               {"voiceSource", "command_ble"}}));
  // The whole map is compared, so an extra metric fails the test just as a missing one does.
  // audioSnrDb is left out because it could not be computed, and audioRms keeps full precision
  // where the summary rounds to three decimals. Some values appear here but not in the summary,
  // among them tailAddedBytes, reconcileFailures and captureCoveragePermille.
  const std::map<std::string, QualityValue> want{
      {"activationLatencyMs", 350.0},
      {"audioClippingPermille", std::int64_t{500}},
      {"audioPeak", std::int64_t{32767}},
      {"audioRms", ComputePCMQualityStats(Pcm({0, 32767})).rms},
      {"audioSilencePermille", std::int64_t{500}},
      {"calibrationChars", std::int64_t{3}},
      {"calibrationFailures", std::int64_t{0}},
      {"calibrationMs", 500.0},
      {"calibrationReplaced", true},
      {"calibrationReused", true},
      {"captureCoveragePermille", std::int64_t{981}},
      {"chunkCount", std::int64_t{2}},
      {"chunkFailures", std::int64_t{1}},
      {"chunkInputMs", 90.25},
      {"chunkSttMs", 500.5},
      {"chunkSuccesses", std::int64_t{1}},
      {"cleanupMs", 10.0},
      {"fallbackSttMs", 0.0},
      {"finalChars", std::int64_t{3}},
      {"finalCommitMs", 40.0},
      {"finalizeLatencyMs", 1000.0},
      {"firstAudioToCardRequestMs", 20.0},
      {"firstAudioToFirstTextMs", 1840.25},
      {"firstTextLatencyMs", 2240.25},
      {"fullAudioBytes", std::int64_t{84480}},
      {"inputFailures", std::int64_t{0}},
      {"pcmDurationMs", 2640.0},
      {"reconcileFailures", std::int64_t{2}},
      {"recordingDurationMs", 2690.0},
      {"recordingReadyToFirstAudioMs", 50.0},
      {"sessionDurationMs", 4000.0},
      {"streamCalibrationAgreementPermille", std::int64_t{667}},
      {"streamCalibrationEditDistance", std::int64_t{1}},
      {"streamChars", std::int64_t{3}},
      {"sttFailureHttp5xx", std::int64_t{1}},
      {"sttFailureTimeout", std::int64_t{2}},
      {"tailAddedBytes", std::int64_t{6400}},
      {"tailDrainMs", 300.0},
  };
  EXPECT_EQ(ev.metrics, want);
  EXPECT_EQ(rec.observations, std::vector<std::uint64_t>{7});
}

// Completions that are not a plain success: outcome, failure class, missing moments.
TEST(VoiceTrace, CompletionStatusTable) {
  struct Case {
    const char* status;
    const char* stored;
    const char* outcome;
    const char* failure_class;
  } cases[] = {
      {"success", "success", "success", ""},
      {"copy_fallback", "copy_fallback", "copy_fallback", ""},
      {"no_audio", "no_audio", "no_audio", ""},
      {"no_speech", "no_speech", "no_speech", ""},
      {"cancelled", "cancelled", "cancelled", ""},
      {"panic", "panic", "failed", "runtime_crash"},
      {"stt_failed", "stt_failed", "failed", "provider"},
      {"stt_unavailable", "stt_unavailable", "failed", "provider"},
      {"input_failed", "input_failed", "failed", "input"},
      {"   ", "unknown", "failed", "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh recorder and log for each row keep the counts below at one per completion; shared
    // ones would add up across rows.
    Recorder rec;
    test::LogCapture log;
    // A click trigger: no long press; nothing ever written.
    VoiceInputLatencyTrace trace = VoiceInputLatencyTrace::New(3, At(0), TraceTime{}, At(5));
    // An empty source leaves the name unset, so both outputs report unknown, while the time is
    // still taken: activationLatencyMs runs from the press and needs no long press.
    trace.MarkRecordingReady(At(40), "");
    trace.MarkReleased(At(900));
    trace.Complete(At(1000), c.status, {});
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].outcome, c.outcome);
    EXPECT_EQ(rec.events[0].failure_class, c.failure_class);
    EXPECT_EQ(rec.events[0].dimensions.at("inputOutcome"), "unknown");
    EXPECT_EQ(rec.events[0].dimensions.at("voiceSource"), "unknown");
    const auto& m = rec.events[0].metrics;
    EXPECT_TRUE(m.contains("activationLatencyMs"));
    // A value that was never recorded is left out of the event, whereas the summary line keeps the
    // field and prints -1. Consumers of the event can therefore tell absent from zero.
    for (const char* absent :
         {"firstTextLatencyMs", "firstAudioToFirstTextMs", "streamCalibrationEditDistance",
          "fullAudioBytes", "audioPeak", "tailAddedBytes", "reconcileFailures"}) {
      EXPECT_FALSE(m.contains(absent)) << absent;
    }
    const std::vector<std::string> lines = SummaryLines(log);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find(std::string(" status=") + c.stored + " "), std::string::npos) << line;
    for (const char* want :
         {" source=unknown ", " pressToLongPressMs=-1 ", " longPressToRecordingReadyMs=-1 ",
          " targetCaptureMs=-1 ", " recordingStartToFirstTextMs=-1 ", " pressToFirstTextMs=-1 ",
          " recordingSessionMs=895 ", " streamCalibrationEditDistance=-1 ",
          " streamCalibrationAgreementPermille=-1 ", " reason=\"\" ", " sttFailures=none "}) {
      EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
    }
    // The edit observation depends on the stored status: copy_fallback has an outcome of its own
    // but starts no observation.
    EXPECT_EQ(rec.observations.size(), std::string_view(c.stored) == "success" ? 1u : 0u);
  }
}

// Every row completes with the status copy_fallback, yet the first one reports none, so the
// copy_fallback flag in the result decides whether a reason is shown. A reason outside the known
// words, including an empty one, becomes unknown and is not copied into the log.
TEST(VoiceTrace, CopyFallbackReasonWords) {
  struct Case {
    bool copy;
    const char* reason;
    const char* want;
  } cases[] = {{false, "commit_failed", "none"},
               {true, "commit_failed", "commit_failed"},
               {true, "stream_timeout", "stream_timeout"},
               {true, "made up", "unknown"},
               {true, "", "unknown"}};
  for (const Case& c : cases) {
    Recorder rec;
    test::LogCapture log;
    VoiceInputLatencyTrace trace = VoiceInputLatencyTrace::New(1, At(0), TraceTime{}, At(0));
    VoiceInputTraceResult r;
    r.copy_fallback = c.copy;
    r.fallback_reason = c.reason;
    trace.Complete(At(10), "copy_fallback", r);
    ASSERT_EQ(SummaryLines(log).size(), 1u);
    EXPECT_NE(SummaryLines(log)[0].find(std::string(" fallbackReason=") + c.want + " "),
              std::string::npos)
        << c.reason;
  }
}

// Every window and the batch recognition failed: the success count stays at zero, so the
// ledger does not refuse the event.
TEST(VoiceTrace, ChunkSuccessesFloorAtZero) {
  Recorder rec;
  test::LogCapture log;
  VoiceInputLatencyTrace trace = VoiceInputLatencyTrace::New(2, At(0), At(1), At(2));
  trace.RecordChunkSTT(1, At(10), At(20), false);
  // The failed batch recognition is added to the same failure count as the failed window, giving
  // 2. Subtracting that from the single recorded window would yield -1, hence the floor.
  trace.RecordFallbackSTT(At(30), At(40), false);
  trace.Complete(At(50), "stt_failed", {});
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].metrics.at("chunkFailures"), QualityValue(std::int64_t{2}));
  EXPECT_EQ(rec.events[0].metrics.at("chunkSuccesses"), QualityValue(std::int64_t{0}));
}

TEST(VoiceTrace, CompletesOnceAndAbsentTraceIsInert) {
  Recorder rec;
  test::LogCapture log;
  // A default-constructed trace stands for no trace at all: callers may use it without a check,
  // and its marks, warnings and completion produce no event and no log line.
  VoiceInputLatencyTrace none;
  none.MarkFirstAudio(At(1));
  none.RecordChunkSTT(1, At(1), At(2), false);
  none.RecordInputWarning("x", "y");
  none.Complete(At(3), "success", {});
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(log.Lines().empty());

  VoiceInputLatencyTrace trace = VoiceInputLatencyTrace::New(9, At(0), TraceTime{}, At(0));
  // After trimming, the space, the slash and the space each become an underscore, giving
  // commit___final. The empty outcome is logged as unknown, and the warning counts as one input
  // failure in the summary.
  trace.RecordInputWarning(" commit / final ", "");
  trace.Complete(At(10), "success", {});
  // The second completion, with another status and a later time, has to be ignored entirely; a
  // second event would count the session twice.
  trace.Complete(At(20), "cancelled", {});
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(SummaryLines(log).size(), 1u);
  EXPECT_TRUE(
      log.Contains("WARN 语音输入写入警告 session=9 stage=commit___final inputOutcome=unknown"))
      << log.Text();
  EXPECT_TRUE(log.Contains(" inputFailures=1 "));
}

// Finishing paths race: one completion wins; concurrent records lose nothing.
TEST(VoiceTrace, ConcurrentRecordsAndCompletions) {
  // An atomic counter is used instead of Recorder, whose push_back has no lock and would itself be
  // a data race if two completions got through.
  std::atomic<int> events{0};
  auto emit = EmitQualityEventHook().Replace([&](const QualityEventInput&) { ++events; });
  test::LogCapture log;
  VoiceInputLatencyTrace trace = VoiceInputLatencyTrace::New(4, At(0), TraceTime{}, At(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the thread may still be
    // starting.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        trace.RecordChunkSTT(i, At(i), At(i + 1), true);
        trace.RecordTailAdded(2);
        trace.MarkFirstAudio(At(t + 1));
      }
    });
  }
  // All records are finished before any completion starts, so the totals below are exact; a
  // completion running alongside the records could close the trace early.
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    // The status no_speech starts no edit observation, so the observation hook needs no
    // replacement here.
    threads.emplace_back([&] { trace.Complete(At(5000), "no_speech", {}); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(events.load(), 1);
  const std::vector<std::string> lines = SummaryLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // Four threads with 250 records each make 1000 chunks of 1 ms, so a single lost update would
  // show in the count or in the summed time.
  EXPECT_NE(lines[0].find(" chunks=1000 "), std::string::npos);
  EXPECT_NE(lines[0].find(" chunkSTTMs=1000 "), std::string::npos);
}

}  // namespace
}  // namespace korvalune::core
