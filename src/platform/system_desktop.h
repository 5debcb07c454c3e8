// The system's desktop: the form this session uses (the X11 desktop or none) and the seam every
// platform call goes through, which tests replace. The service itself, the desktop as the
// text-input layer sees it, is platform/service/desktop.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/hook.h"
#include "platform/service/desktop.h"
#include "platform/system_pasteboard.h"

namespace korvalune::platform {

// The product form for this session: the X11 desktop when DISPLAY names a server that answers,
// else UnavailableDesktop. Chosen on the first call; lives to process end.
Desktop& SystemDesktop();
// Which form SystemDesktop chose: "x11" or "unavailable".
std::string_view SystemDesktopKind();

// The desktop every platform call uses (SystemDesktop); tests replace it for a scope.
extern base::Hook<Desktop&()> DesktopHook;
inline Desktop& CurrentDesktop() { return DesktopHook(); }

// This process is trusted for Accessibility (the privacy database's answer): 1, else 0.
int AccessibilityTrusted();

}  // namespace korvalune::platform
