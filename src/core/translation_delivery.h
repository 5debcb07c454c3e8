// What the translations need from the text layer: the identity of the application that
// receives a spoken translation, captured when its recording starts and checked again when the
// text is typed, and the selected text of the frontmost application.
//
// The text channel implements TranslationTextChannel; the translation component uses nothing
// else of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::core {

// The identity of a process that receives typed text.
struct VoiceTranslationTarget {
  std::string platform;
  std::uintptr_t window = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::uint64_t process_creation_time = 0;  // microseconds since the Unix epoch
  std::string process_image;

  bool operator==(const VoiceTranslationTarget&) const = default;
  // Complete enough to be checked again later.
  bool Valid() const;
};

// Captured once per translation recording.
struct VoiceTranslationDeliveryContext {
  std::uint64_t generation = 0;  // 0: none
  VoiceTranslationTarget target;
  base::Error capture_err;  // the target capture's error, or none
};

// "voice translation delivery was superseded by a newer action"
const base::Error& ErrVoiceTranslationSuperseded();
// "voice translation input target changed" (wrapped with its cause)
const base::Error& ErrVoiceTranslationTargetChanged();

class TranslationTextChannel {
 public:
  virtual ~TranslationTextChannel() = default;
  // At the start of a translation recording: a new generation and the frontmost target.
  virtual VoiceTranslationDeliveryContext BeginVoiceTranslationDelivery() = 0;
  // Types text into the delivery's target when it is still the newest delivery and its target
  // is still in front; the write-lease refusal, ErrVoiceTranslationSuperseded or
  // ErrVoiceTranslationTargetChanged (wrapped) otherwise.
  virtual base::Error InsertVoiceTranslationForDelivery(
      const VoiceTranslationDeliveryContext& delivery, std::string_view text) = 0;
  // The selected text of the frontmost application (empty when nothing is selected).
  virtual base::Result<std::string> ReadSelectedText() = 0;
};

}  // namespace korvalune::core
