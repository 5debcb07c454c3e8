// Fontconfig keeps its font configuration for the life of the process (Pango asks for it once
// and never gives it back); the leak checker is told so instead of reporting it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
