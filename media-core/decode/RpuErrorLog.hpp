// The route of libav's log lines: a title with damaged Dolby Vision metadata
// can make the decoder report every picture's RPU, which would bury the
// normal log. At the normal level a decoder's first RPU error becomes one
// summary line and the rest are dropped; with debug logging on, each goes
// out as libav wrote it. Every other line goes to libav's own route.
// Process-wide (libav has one log callback); any thread.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qx {

// The decision for one line, kept apart from libav so it can be tested.
class RpuErrorLog {
public:
    enum class Route { Forward, Summary, Drop };

    // Whether the line (its format or its text) is about Dolby Vision RPUs.
    static bool aboutRpu(const char* text);

    // What becomes of one line from `context` (a decoder's context; lines of
    // no context share one). Only lines about RPUs are summarised: the first
    // of each context at the normal level.
    Route route(const void* context, const char* text, bool debug);

    // The context is gone (its decoder closed): a later context at the same
    // address is a new decoder and gets its own summary line.
    void forget(const void* context);

    // The one line printed for a context's first RPU error.
    static std::string summaryLine(const char* firstMessage);

private:
    static constexpr std::size_t kContextsKept = 64;
    platform::Mutex mutex_;
    std::vector<const void*> summarised_ GUARDED_BY(mutex_);  // oldest first, at most kContextsKept
};

// Installs the route as libav's log callback (once per process).
void installRpuErrorLog();

// For a decoder about to free its codec context.
void forgetRpuErrorLogContext(const void* context);

}  // namespace qx
