#include "platform/system_event_tap.h"

#include "platform/x11/x11_event_tap.h"

namespace korvalune::platform {

EventTapBackend& SystemEventTap() {
  // Without a display that answers its access checks say no, and no tap is made.
  static X11EventTap* const tap = new X11EventTap();  // lives to process end
  return *tap;
}

}  // namespace korvalune::platform
