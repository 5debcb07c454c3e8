// The system's mouse-event tap: the product form of the tap service
// (platform/service/event_tap.h) on this platform.
#pragma once

#include "platform/service/event_tap.h"

namespace korvalune::platform {

// The product form.
EventTapBackend& SystemEventTap();

}  // namespace korvalune::platform
