// The system's desktop: the form this session uses (the X11 desktop or none) and the seam every
// platform call goes through, which tests replace. The service itself, the desktop as the
// text-input layer sees it, is platform/service/desktop.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/hook.h"
#include "platform/pasteboard.h"
#include "platform/service/desktop.h"

namespace korvalune::platform {

// The product form for this session: the X11 desktop when DISPLAY names a server that answers,
// else UnavailableDesktop. Chosen on the first call; lives to process end.
Desktop& SystemDesktop();
// Which form SystemDesktop chose: "x11" or "unavailable".
std::string_view SystemDesktopKind();

// The desktop every platform call uses (SystemDesktop); tests replace it for a scope.
extern base::Hook<Desktop&()> DesktopHook;
inline Desktop& CurrentDesktop() { return DesktopHook(); }

// ---- The native functions of the text-input layer, over the current desktop ----------------
// Each returns 1 for success and 0 for failure.

// The frontmost process's id and start time; 0 when there is none or its start time is 0.
int FrontmostProcessIdentity(std::uint32_t* pid, std::uint64_t* start_time_us);
// This process is trusted for Accessibility (the privacy database's answer).
int AccessibilityTrusted();
// One event pair carrying the units to pid; an empty run succeeds without posting.
int PostUnicodeToPid(std::int32_t pid, std::u16string_view units);
// One event pair of the key to pid.
int PostKeyToPid(std::int32_t pid, std::uint16_t key_code);

}  // namespace korvalune::platform
