// The user-facing texts in the configured locale, as the components that build cards and
// messages read them.
#pragma once

#include "product/copy.h"

namespace korvalune::core {

class CopySource {
 public:
  // The texts of the configured locale (the build's default when none is set); read at each
  // use, so a locale change applies to the next card. Any thread; takes the configuration
  // lock itself, so it is called with no component lock held.
  virtual product::CopySet Copy() const = 0;

 protected:
  ~CopySource() = default;
};

}  // namespace korvalune::core
