// The general pasteboard every platform call uses: the service (platform/service/pasteboard.h)
// and its product form for this session, SystemPasteboard, with the seam tests replace,
// GeneralPasteboard (both beside the X11 CLIPBOARD they choose, platform/x11/x11_pasteboard.h).
#pragma once

#include "platform/service/pasteboard.h"
#include "platform/x11/x11_pasteboard.h"
