// Tests of permission errors need a process that file modes bind. The
// superuser's capabilities pass over them (CI runs as root), so such a test
// runs its body again in a child copy of the test program that lacks them.
#pragma once

#include <string>

namespace brimlo::testing {

// True when this process cannot read or write past a file's mode bits: it
// holds neither CAP_DAC_OVERRIDE nor CAP_DAC_READ_SEARCH in its effective set.
bool fileModesBind();

// Runs the current test again in a child process of this same program, with
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH dropped from its capability
// bounding set before exec (so the kernel does not grant them back to a
// process running as root). The child's verdict becomes this test's: a
// failure there is a failure here, with the child's output; where the
// capabilities cannot be dropped the test is skipped with the reason.
//
// Use at the top of a test, before anything that needs the modes to bind:
//     if (!brimlo::testing::fileModesBind()) return brimlo::testing::runCurrentTestBoundByFileModes();
void runCurrentTestBoundByFileModes();

}  // namespace brimlo::testing
