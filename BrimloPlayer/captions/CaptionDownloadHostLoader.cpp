/*
 * Turns one download call into a request record that the host's C callback later takes back.
 * download() finds or opens the bundle for the current folder, gets its entry table and gives the
 * host a raw Request pointer. completionResult() reclaims that pointer, turns the host's answer
 * into an optional error and frees the record. Stop requests travel apart from it, by request id.
 * Every outcome passes through finishLater(), so the caller's completion runs from a posted
 * main-thread block whichever step ended the call.
 */
#include "captions/CaptionDownloadHostLoader.hpp"

#include "captions/CaptionModel.hpp"

#include "CaptionDownloadHostEntry.h"

#include "platform/Bundle.hpp"
#include "platform/FrameworkBundle.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/Uuid.hpp"

#include <map>
#include <memory>

namespace CaptionDownloadHostLoader {

namespace {

constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kUserCancelledCode = 3072;

// Main thread only.
std::optional<std::filesystem::path>& folderOverride() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// Main thread only. One bundle per folder: a library is opened once and its
// entry table stays valid for the life of the process.
std::map<std::filesystem::path, std::shared_ptr<platform::FrameworkBundle>>& bundles() {
    static std::map<std::filesystem::path, std::shared_ptr<platform::FrameworkBundle>> opened;
    return opened;
}

// One request from the host's call until its completion ran.
struct Request {
    const QXCaptionDownloadHostEntry* entry = nullptr;
    std::string id;
    std::stop_token stop;
    Completion completion;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
};

void finishLater(Completion completion, std::optional<platform::Error> result) {
    platform::postToMain([completion = std::move(completion), result = std::move(result)]() mutable {
        if (completion) completion(std::move(result));
    });
}

// The host's completion: on the main thread, once per request.
void completionResult(void* context, const QXCaptionDownloadError* error) {
    // Takes back the ownership that download() released, so the record is freed when this function
    // returns. A second call with the same context would use freed memory.
    std::unique_ptr<Request> request(static_cast<Request*>(context));
    // Unregisters the stop callback first. The reset waits for a callback that is running on
    // another thread, so none touches the record while it is taken apart.
    request->onStop.reset();
    std::optional<platform::Error> result;
    if (error) {
        const std::string domain = error->domain ? error->domain : "";
        if (domain == kCocoaErrorDomain && error->code == kUserCancelledCode) {
            result = captionCancellationError();
        } else {
            platform::Error e;
            e.domain = domain;
            e.code = error->code;
            e.localizedDescription = error->description ? error->description : "";
            result = std::move(e);
        }
    } else if (request->stop.stop_requested()) {
        // The host reported success, but a stop came before its answer, so the caller still gets a
        // cancellation.
        result = captionCancellationError();
    }
    finishLater(std::move(request->completion), std::move(result));
}

// Any thread: the cancel reaches the host on the main thread.
void cancelHostRequest(const QXCaptionDownloadHostEntry* entry, std::string id) {
    // The block holds its own copy of the id and no pointer to the Request, so it may run after
    // the request has completed and been freed.
    platform::postToMain([entry, id = std::move(id)] {
        if (entry && entry->cancelWithRequestID) entry->cancelWithRequestID(id.c_str());
    });
}

}  // namespace

platform::Error loadError(LoadError code, std::string description) {
    platform::Error error;
    error.domain = kLoadErrorDomain;
    error.code = static_cast<std::int64_t>(code);
    error.localizedDescription = std::move(description);
    return error;
}

void setFrameworksFolderForTesting(std::optional<std::filesystem::path> folder) { folderOverride() = std::move(folder); }

void download(const CaptionLanguage& source, const CaptionLanguage& target, void* window, std::stop_token stop,
              Completion completion) {
    if (stop.stop_requested()) return finishLater(std::move(completion), captionCancellationError());

    const std::filesystem::path folder = folderOverride().value_or(platform::Bundle::main().privateFrameworksPath());
    // The reference points into the map, so a bundle opened below is cached at once. A failed open
    // leaves the slot null and the next call looks in the folder again.
    std::shared_ptr<platform::FrameworkBundle>& bundle = bundles()[folder];
    if (!bundle) bundle = platform::FrameworkBundle::inFolder(folder, QX_CAPTION_DOWNLOAD_HOST_FILE);
    if (!bundle) return finishLater(std::move(completion), loadError(LoadError::frameworkMissing));

    std::string why;
    if (!bundle->load(&why)) return finishLater(std::move(completion), loadError(LoadError::loadFailed, why));

    const auto* entry = bundle->entryTable<QXCaptionDownloadHostEntry>(QX_CAPTION_DOWNLOAD_HOST_SYMBOL,
                                                                      QX_CAPTION_DOWNLOAD_HOST_VERSION);
    if (!entry || !entry->downloadWithSource)
        return finishLater(std::move(completion), loadError(LoadError::classMissing));

    auto request = std::make_unique<Request>();
    request->entry = entry;
    request->id = platform::randomUuidString();
    request->stop = stop;
    request->completion = std::move(completion);
    // With a stop already requested, this constructor runs the callback at once. The cancel is
    // only posted, so it still reaches the host after the download call below.
    request->onStop.emplace(stop, std::function<void()>([entry, id = request->id] { cancelHostRequest(entry, id); }));

    const std::string sourceId = source.minimalIdentifier(), targetId = target.minimalIdentifier();
    Request* context = request.release();  // owned by the host's completion from here on
    entry->downloadWithSource(sourceId.c_str(), targetId.c_str(), window, context->id.c_str(), completionResult,
                              context);
}

}  // namespace CaptionDownloadHostLoader
