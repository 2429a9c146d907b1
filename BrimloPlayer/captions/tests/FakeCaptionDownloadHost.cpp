// A captions download host built only for the tests: it records each request
// and answers when the test says, or with the cancel error when cancelled.
// Built three ways: whole, without its entry table, and with a table of
// another version.
#include "FakeCaptionDownloadHost.hpp"

#include <algorithm>
#include <map>

namespace {

FakeCaptionDownloadHostState state;
struct Waiting {
    QXCaptionDownloadCompletion completion;
    void* context;
};
std::map<std::string, Waiting> waiting;

void answer(const std::string& id, const QXCaptionDownloadError* error) {
    const auto it = waiting.find(id);
    if (it == waiting.end()) return;
    const Waiting w = it->second;
    waiting.erase(it);
    state.pending.erase(std::remove(state.pending.begin(), state.pending.end(), id), state.pending.end());
    w.completion(w.context, error);
}

void downloadWithSource(const char* source, const char* target, void* window, const char* requestID,
                        QXCaptionDownloadCompletion completion, void* context) {
    state.calls.push_back({source, target, window, requestID});
    if (waiting.count(requestID)) {
        const QXCaptionDownloadError cancelled{"NSCocoaErrorDomain", 3072, ""};
        completion(context, &cancelled);
        return;
    }
    waiting[requestID] = {completion, context};
    state.pending.push_back(requestID);
}

void cancelWithRequestID(const char* requestID) {
    state.cancels.push_back(requestID);
    const QXCaptionDownloadError cancelled{"NSCocoaErrorDomain", 3072, ""};
    answer(requestID, &cancelled);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeCaptionDownloadHostState* fakeCaptionDownloadHostState() { return &state; }

__attribute__((visibility("default"))) void fakeCaptionDownloadHostComplete(const char* requestID,
                                                                            const QXCaptionDownloadError* error) {
    answer(requestID, error);
}

#ifndef FAKE_HOST_TABLE_VERSION
#define FAKE_HOST_TABLE_VERSION QX_CAPTION_DOWNLOAD_HOST_VERSION
#endif
// Without its table the library exports the same table under another name.
#ifdef FAKE_HOST_WITHOUT_TABLE
#define FAKE_HOST_TABLE_NAME "QXSomeOtherHost"
#else
#define FAKE_HOST_TABLE_NAME QX_CAPTION_DOWNLOAD_HOST_SYMBOL
#endif

extern const QXCaptionDownloadHostEntry fakeHostEntry __asm__(FAKE_HOST_TABLE_NAME) __attribute__((visibility("default")));
const QXCaptionDownloadHostEntry fakeHostEntry = {
    FAKE_HOST_TABLE_VERSION,
    sizeof(QXCaptionDownloadHostEntry),
    downloadWithSource,
    cancelWithRequestID,
};
}
