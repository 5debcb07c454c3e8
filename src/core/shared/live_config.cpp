/*
 * Reads the shared configuration under its reader lock, copying out single settings so that text
 * lookup and redaction run after the lock is released.
 */
#include "core/shared/live_config.h"

#include <utility>

#include "product/identity.h"

namespace korvalune::core {

void LiveConfig::ReadConfig(const std::function<void(const config::Config&)>& fn) {
  // Held while fn runs, so fn must not take this lock for writing.
  base::ReaderLock lock(mu);
  fn(cfg);
}

// The cast selects the const overload; without it this function would call itself forever.
product::CopySet LiveConfig::Copy() { return std::as_const(*this).Copy(); }

product::CopySet LiveConfig::Copy() const {
  std::string locale;
  {
    base::ReaderLock lock(mu);
    locale = cfg.ui.locale;
  }
  return product::Copy(locale.empty() ? product::DefaultLocale() : locale);
}

std::string LiveConfig::RedactText(std::string_view text) const {
  bool redact;
  {
    base::ReaderLock lock(mu);
    redact = cfg.diagnostics.redact_text;
  }
  return redact ? product::RedactedText(text) : std::string(text);
}

}  // namespace korvalune::core
