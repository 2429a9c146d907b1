/*
 * Reads environment variables as a presence test, as text or as bounded numbers; a number that is
 * unset, malformed or out of range gives the caller's default and is not clamped.
 */
#include "platform/Env.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace platform::env {

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::int64_t integer(const char* name, std::int64_t def, std::int64_t min, std::int64_t max) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    // strtoll reports overflow through errno but never clears it, so an earlier error would reject
    // a good value.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // The whole text must be the number: "12ms" stops at 'm' and gives def.
    if (errno != 0 || end == v || *end != '\0') return def;
    if (n < min || n > max) return def;
    return n;
}

double number(const char* name, double def, double min, double max) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (errno != 0 || end == v || *end != '\0' || !std::isfinite(d)) return def;
    if (d < min || d > max) return def;
    return d;
}

}  // namespace platform::env
