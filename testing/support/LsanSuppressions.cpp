// Leaks LeakSanitizer reports in libraries we link but do not build (only with
// -DBRIMLO_SANITIZE=address): fontconfig keeps its configuration caches for the
// life of the process, reached from libass through the subtitle renderer, and
// is never torn down. LSAN_OPTIONS from the environment still applies on top.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
