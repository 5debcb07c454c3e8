/*
 * Forwards spoken-translation calls unchanged to the delivery object it holds by reference and
 * reads the selection through that object's typing, so the channel keeps no state of its own.
 */
#include "core/translation/translation_text_channel.h"

namespace korvalune::core {

VoiceTranslationDeliveryContext TextTranslationChannel::BeginVoiceTranslationDelivery() {
  return delivery_.BeginVoiceTranslationDelivery();
}

base::Error TextTranslationChannel::InsertVoiceTranslationForDelivery(
    const VoiceTranslationDeliveryContext& delivery, std::string_view text) {
  return delivery_.InsertVoiceTranslationForDelivery(delivery, text);
}

base::Result<std::string> TextTranslationChannel::ReadSelectedText() {
  return text::ReadSelectedText(delivery_.Typing());
}

}  // namespace korvalune::core
