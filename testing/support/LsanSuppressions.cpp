// Leaks LeakSanitizer reports in libraries we link but do not build (only with
// -DBRIMLO_SANITIZE=address): fontconfig keeps its configuration caches for the
// life of the process, reached from libass through the subtitle renderer, and
// is never torn down. libdbus keeps its own process-wide state (the bus address
// it looked up, its machine id, its per-connection buffers) until
// dbus_shutdown(), which Qt's D-Bus module, its only user in our programs,
// never calls; its frames carry no frame pointers, so the report cannot name a
// caller of ours. LSAN_OPTIONS from the environment still applies on top.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
