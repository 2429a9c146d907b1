// What the download host built only for the tests saw, and how a test makes
// it answer: reached with dlsym on the loaded library.
#pragma once

#include "CaptionDownloadHostEntry.h"

#include <string>
#include <vector>

struct FakeCaptionDownloadHostState {
    struct Call {
        std::string source;
        std::string target;
        void* window = nullptr;
        std::string requestID;
    };
    std::vector<Call> calls;
    std::vector<std::string> cancels;
    std::vector<std::string> pending;  // ids of requests not answered yet
};

// Exported by the fake library under these names.
using FakeHostStateFunction = FakeCaptionDownloadHostState* (*)();
using FakeHostCompleteFunction = void (*)(const char* requestID, const QXCaptionDownloadError* error);
#define FAKE_HOST_STATE_SYMBOL "fakeCaptionDownloadHostState"
#define FAKE_HOST_COMPLETE_SYMBOL "fakeCaptionDownloadHostComplete"
