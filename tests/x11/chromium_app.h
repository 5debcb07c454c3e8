// Chromium as a peer of the dictation tests (platform/x11/real_app.h), with its accessibility
// tree forced on (--force-renderer-accessibility: its pages' fields are on the accessibility
// bus, text objects without EditableText) or as installed (its pages are not on the bus at all:
// the program knows only the window and its title).
//
// Threads: the test's.
#pragma once

#include <memory>

#include "platform/x11/real_app.h"

namespace korvalune::test {

// Starts Chromium on `session` with a fresh profile; null (with a failed expectation) when it
// did not come up with its two windows.
std::unique_ptr<RealApp> StartChromium(X11Session& session, platform::X11Desktop& desktop,
                                       bool accessibility_tree);

}  // namespace korvalune::test
