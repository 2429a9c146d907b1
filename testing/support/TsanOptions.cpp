// Default ThreadSanitizer options of the test programs and the programs they start (built only with
// -DBRIMLO_SANITIZE=thread); TSAN_OPTIONS from the environment still applies
// on top.
extern "C" const char* __tsan_default_options() {
    return "suppressions=" BRIMLO_TSAN_SUPPRESSIONS;
}
