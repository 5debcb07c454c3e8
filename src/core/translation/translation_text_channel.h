// What the translations need from the text layer: the identity of the application that
// receives a spoken translation, captured when its recording starts and checked again when the
// text is typed, and the selected text of the frontmost application.
//
// The translation component uses nothing else of the text layer; TextTranslationChannel is
// that interface over the text layer's delivery and selected-text read. The target, delivery
// and error records are the text layer's own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/text/text_target.h"
#include "core/text/voice_translation_delivery.h"

namespace korvalune::core {

using text::ErrVoiceTranslationSuperseded;
using text::ErrVoiceTranslationTargetChanged;
using text::TextTarget;
using text::VoiceTranslationDeliveryContext;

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

// The channel over the text layer: deliveries through `delivery` (which must outlive it), the
// selection through the text layer's read over the delivery's typing.
class TextTranslationChannel final : public TranslationTextChannel {
 public:
  explicit TextTranslationChannel(text::VoiceTranslationDelivery& delivery) : delivery_(delivery) {}
  VoiceTranslationDeliveryContext BeginVoiceTranslationDelivery() override;
  base::Error InsertVoiceTranslationForDelivery(const VoiceTranslationDeliveryContext& delivery,
                                                std::string_view text) override;
  base::Result<std::string> ReadSelectedText() override;

 private:
  text::VoiceTranslationDelivery& delivery_;
};

}  // namespace korvalune::core
