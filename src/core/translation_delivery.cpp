/*
 * Judges whether a captured target identifies its process fully enough for a later check, and
 * shares the two delivery errors as function-local statics.
 */
#include "core/translation_delivery.h"

namespace korvalune::core {

bool VoiceTranslationTarget::Valid() const {
  if (platform == "darwin") return process_id != 0 && process_creation_time != 0;
  if (platform == "windows") {
    return window != 0 && process_id != 0 && thread_id != 0 && process_creation_time != 0;
  }
  // A default-constructed target has an empty platform and ends here.
  return false;
}

const base::Error& ErrVoiceTranslationSuperseded() {
  static const base::Error err("voice translation delivery was superseded by a newer action");
  return err;
}

const base::Error& ErrVoiceTranslationTargetChanged() {
  static const base::Error err("voice translation input target changed");
  return err;
}

}  // namespace korvalune::core
