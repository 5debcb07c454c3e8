// Screen captures through the desktop's screen (platform::ScreenCapture), written as PNG: the
// whole screen for diagnostics, and for the screenshot translation the region capture (the
// active window's area) with the Screen Recording check in front of it.
//
// Captures go to a private folder of this user ("korvalune-<uid>" in the temporary directory,
// mode 0700, owned by this user, never reached through a link), each under a name of its own;
// files are kept after use.
//
// Threads: any; each call blocks until the picture is written.
#pragma once

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace korvalune::core {

// The private capture folder, created when missing. Refused when the path is a link, not a
// folder, or owned by another user; a folder of this user that others may enter is closed
// to them first.
base::Result<std::filesystem::path> ScreenshotDir();

// Full-screen capture.
base::Result<std::string> TakeScreenshot(const base::Context& ctx = base::Context::Background());
// Region capture; the error texts name the Screen Recording setting where the permission is
// missing or the capture failed, and tell a capture that gave no picture and an empty file apart.
base::Result<std::string> TakeScreenshotRegion(
    const base::Context& ctx = base::Context::Background());
// The capture into an explicit path (the steps after the file name is chosen).
base::Error TakeScreenshotRegionTo(const base::Context& ctx, const std::string& path);

// Whether this process may capture the screen (never prompts).
bool EnsureScreenRecordingPermission();

}  // namespace korvalune::core
