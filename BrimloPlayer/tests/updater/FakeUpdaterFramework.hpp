// What the test update framework records; read by the tests through the
// library's exported functions.
#pragma once

#include <stddef.h>

extern "C" {

struct FakeUpdaterStats {
    int controllersCreated = 0;
    int startedUpdater = -1;
    bool hadUserDriverDelegate = false;
    int checks = 0;
    int automaticChecks = -1;
};

using FakeUpdaterStatsFn = FakeUpdaterStats* (*)();
using FakeUpdaterSetFeedFn = void (*)(const char*);
using FakeUpdaterLastParametersFn = size_t (*)(const char**, size_t);
}
