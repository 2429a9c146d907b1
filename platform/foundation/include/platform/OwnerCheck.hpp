// What happens when state is touched off the thread that owns it. The
// checks themselves are thread-id compares made by the owners (the main
// thread's in platform/MainExecutor.hpp, the player core's in
// core/threads/ThreadOwner.hpp, the demuxer's around its format context);
// this is the one place a failed check goes.
//
// A violation is counted and logged in every build, the shipped one
// included; debug builds (no NDEBUG) and sanitizer builds
// (BRIMLO_OWNER_CHECKS_ABORT) abort as well, so that a test run under them
// stops at the first one.
//
// Threads: any; the count is an atomic.
#pragma once

#include <cstdint>

namespace platform {

// Whether a violation aborts the process in this build.
bool ownerViolationsAbort();

// A failed owner check: owner names the thread or queue that owns the state,
// where the entry that was called. Both are literals of ours.
void reportOwnerViolation(const char* owner, const char* where);

// Violations seen by this process so far.
std::uint64_t ownerViolationCount();

}  // namespace platform
