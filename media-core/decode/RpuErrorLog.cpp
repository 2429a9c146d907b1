/*
 * Takes over FFmpeg's log callback and, unless debug logging is on, reduces Dolby Vision metadata
 * messages to one summary line for as long as their logging context is remembered; other messages
 * go on to FFmpeg's default callback. A mutex guards the list of summarised contexts, since FFmpeg
 * may log from several threads.
 */
#include "decode/RpuErrorLog.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qx {
namespace {

RpuErrorLog& processLog() {
    static RpuErrorLog log;
    return log;
}

void routeLine(void* context, int level, const char* fmt, va_list vl) {
    // A custom callback must filter levels itself. Without this, a message too verbose to be
    // printed would use up its context's one summary.
    if (level > av_log_get_level()) return;
    // The match is against the format string, before its arguments are filled in.
    if (!RpuErrorLog::aboutRpu(fmt)) {
        av_log_default_callback(context, level, fmt, vl);
        return;
    }
    const bool debug = platform::log::debugEnabled();
    switch (processLog().route(context, fmt, debug)) {
    case RpuErrorLog::Route::Forward:
        av_log_default_callback(context, level, fmt, vl);
        return;
    case RpuErrorLog::Route::Summary: {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, vl);
        platform::log::writeLine(RpuErrorLog::summaryLine(text));
        return;
    }
    case RpuErrorLog::Route::Drop:
        return;
    }
}

}  // namespace

bool RpuErrorLog::aboutRpu(const char* text) {
    if (!text) return false;
    return std::strstr(text, "RPU") || std::strstr(text, "DOVI") || std::strstr(text, "DoVi") ||
           std::strstr(text, "Dolby Vision");
}

RpuErrorLog::Route RpuErrorLog::route(const void* context, const char* text, bool debug) {
    if (!aboutRpu(text) || debug) return Route::Forward;
    platform::MutexLock lock(mutex_);
    if (std::find(summarised_.begin(), summarised_.end(), context) != summarised_.end())
        return Route::Drop;
    // The oldest entry makes room, so a context pushed out gets a fresh summary on its next error.
    if (summarised_.size() >= kContextsKept) summarised_.erase(summarised_.begin());
    summarised_.push_back(context);
    return Route::Summary;
}

void RpuErrorLog::forget(const void* context) {
    platform::MutexLock lock(mutex_);
    // Contexts are compared by address, so a new one allocated where an old one lived would be
    // dropped silently unless the old entry is erased.
    summarised_.erase(std::remove(summarised_.begin(), summarised_.end(), context), summarised_.end());
}

std::string RpuErrorLog::summaryLine(const char* firstMessage) {
    std::string first = firstMessage ? firstMessage : "";
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    return "[Dovi] this stream's Dolby Vision metadata has errors (first: " + first +
           "); further ones are logged in debug mode";
}

void installRpuErrorLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(routeLine); });
}

void forgetRpuErrorLogContext(const void* context) {
    if (context) processLog().forget(context);
}

}  // namespace qx
