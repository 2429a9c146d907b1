// Diagnostics. Lines go to standard error only in debug mode (the environment
// variable QX_DEBUG is present, any value); automation mode (QX_DEBUG or
// QX_AUTOMATION present) enables scripted self-test hooks. Both flags are read
// once per process and cached.
//
// Every line starts with a bracketed tag ("[Demux]"); engine classes put the
// core's log id before it ("[c%u][VT] ..."). Lines from different threads of
// the process never interleave, whatever their length; each goes out in a
// single write(2) when the destination takes it whole.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::log {

bool debugEnabled();
bool automationEnabled();

// Writes one line to standard error (a newline is added when missing),
// whatever the mode: callers test debugEnabled() for debug-only lines.
void writeLine(std::string_view line);

// printf-style: the format must be a literal of ours; untrusted text goes in
// as a %s argument, never as the format.
void printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Debug-mode only variants: nothing is formatted when debug mode is off.
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Same, prefixed with the core's log id as "[c%u]".
void debugCore(std::uint32_t logId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf into a std::string (no size limit).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// At program start: when QX_LOGFILE names a path, standard error goes to that
// file from here on; the file is created or emptied first. Returns false when
// the file cannot be opened (standard error is left as it was; callers do not
// report it). A symbolic link at the path is not followed.
bool redirectStderrFromEnvironment();

}  // namespace platform::log
