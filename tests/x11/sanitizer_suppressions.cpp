// What the sanitizers are told about the font libraries under the card renderer.
//
// Fontconfig keeps its font configuration for the life of the process (Pango asks for it once
// and never gives it back): not a leak. Pango loads that configuration on a thread of its own
// while drawing goes on; fontconfig, built without the thread checker, orders the two in ways
// the checker cannot see.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }
