// The library's one export: the entry table the application finds by name.
// C strings in, a C error record out; C++ never crosses the edge.
#include "CaptionDownloadHostEntry.h"

#include "CaptionDownloadHost.hpp"

#include "platform/PackageKitClient.hpp"
#include "platform/TranslationPackages.hpp"

#include <QWidget>

namespace {

// The library carries its own package lookup: it asks the package system as
// the application does (PackageKit's Resolve where it runs, on a worker
// thread), never `apt-cache policy` alone.
void askAsTheApplicationDoes() {
    static const bool installed = [] {
        platform::translation::setPackageQuery(platform::translation::systemPackageQuery);
        return true;
    }();
    (void)installed;
}

void downloadWithSource(const char* source, const char* target, void* window, const char* requestID,
                        QXCaptionDownloadCompletion completion, void* context) {
    askAsTheApplicationDoes();
    QXCaptionDownloadHost::downloadWithSource(
        source ? source : "", target ? target : "", static_cast<QWidget*>(window), requestID ? requestID : "",
        [completion, context](std::optional<platform::Error> error) {
            if (!completion) return;
            if (!error) {
                completion(context, nullptr);
                return;
            }
            const QXCaptionDownloadError record{error->domain.c_str(), error->code,
                                                error->localizedDescription.c_str()};
            completion(context, &record);
        });
}

void cancelWithRequestID(const char* requestID) {
    if (requestID) QXCaptionDownloadHost::cancelWithRequestID(requestID);
}

}  // namespace

// Exported under the host's class name; the C++ name stays free for the class.
extern "C" const QXCaptionDownloadHostEntry kCaptionDownloadHostEntry __asm__(QX_CAPTION_DOWNLOAD_HOST_SYMBOL)
    __attribute__((visibility("default")));
const QXCaptionDownloadHostEntry kCaptionDownloadHostEntry = {
    QX_CAPTION_DOWNLOAD_HOST_VERSION,
    sizeof(QXCaptionDownloadHostEntry),
    downloadWithSource,
    cancelWithRequestID,
};
