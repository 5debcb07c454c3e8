// The recording under way, as one record: everything that exists only while a recording runs.
// VoiceRecording holds it under its recording lock as an optional that the start emplaces and
// the stop or the cancel takes whole, so nothing of a recording outlives it or is left half
// reset for the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "core/dictation/stream_session.h"
#include "core/trace/voice_recording_mode.h"
#include "core/trace/voice_trace.h"
#include "core/translation/translation_text_channel.h"
#include "device/mouse_device.h"
#include "notification/card_option.h"

namespace korvalune::core {

class VoiceLevelMeter;
// The first-audio signal of a deferred recording card (voice_recording.cpp).
struct RecordingFirstAudio;

struct ActiveRecording {
  explicit ActiveRecording(text::WriteGate gate) : press_gate(std::move(gate)) {}

  std::uint64_t session = 0;
  VoiceRecordingMode mode = VoiceRecordingMode::kAgent;
  bool continuous = false;
  base::SteadyTime started_at{};
  std::string owner;  // the owner of the recording's cards; empty for a dictation
  VoiceTranslationDeliveryContext delivery;
  // The target in front at the start (the press), which alone gets what the recording types
  // after the release: a dictation's text recognised in one piece (also when a stream brought
  // none: its channel's own target, captured at the same moment), an agent recording's spoken
  // text command. None: nothing typeable was in front, and the text goes to the clipboard.
  std::optional<TextTarget> press_target;
  // The gate noted at the press: an agent recording's spoken text command types nothing once
  // the user took over or a newer recording began. A dictation notes its own at the release.
  text::WriteGate press_gate;
  // An agent recording's watch of the user's input into the press's target, from the press until
  // its spoken text command (if any) is written.
  text::InputWatchHandle input_watch;
  VoiceInputLatencyTrace trace;

  // The recording card, and whether it waits for the first audio or has been shown.
  notification::CardOption card;
  bool card_deferred = false;
  bool card_shown = false;
  std::shared_ptr<RecordingFirstAudio> first_audio;  // while the deferred card's watch runs

  // Set when the device capture started: the device the recording captures on (its stop and
  // cancel go there, whatever is current by then) and the dictation stream it feeds.
  bool with_pcm_device = false;
  std::shared_ptr<device::PCMVoiceCaptureDevice> capture;
  std::shared_ptr<DictationStreamSession> stream;

  // The level meter and its delivery workers: the device may hold the chunk handler (and so
  // the meter) after the recording ended, but no level reaches the card after that.
  std::shared_ptr<VoiceLevelMeter> meter;
  std::shared_ptr<base::BlockingPool> levels;
};

}  // namespace korvalune::core
