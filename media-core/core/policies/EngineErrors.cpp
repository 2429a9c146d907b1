/*
 * Builds the error objects handed to the host. Each builder picks a domain, a code and a
 * string-table key, looks the text up, and passes through makeEngineError, which fills the same
 * three user-info entries every time. Open failures first choose a row of key and diagnosis; read
 * warnings are the one kind marked as not ending the session.
 */
#include "core/policies/EngineErrors.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace qx {

// The description must arrive already localized; it is stored as given, while phase and diagnosis
// stay untranslated words.
platform::Error makeEngineError(const std::string& domain, std::int64_t code, std::string description,
                                const std::string& phase, const std::string& diagnosis, bool terminal) {
    platform::Error e;
    e.domain = domain;
    e.code = code;
    e.localizedDescription = std::move(description);
    e.userInfo[QXPlayerErrorPhaseKey] = phase;
    e.userInfo[QXPlayerErrorDiagnosisKey] = diagnosis;
    e.userInfo[QXPlayerErrorTerminalKey] = terminal;
    return e;
}

platform::Error urlError() {
    return makeEngineError("QXURLError", -1, platform::localizedString("error.localFilesOnly"), "open", "url", true);
}

OpenFailureRow openFailureRow(int prepCode, OpenFailureHint hint, bool indexWaitKept) {
    // The preparation code goes first: these three causes are specific, so a hint about the file's
    // head must not replace them.
    switch (prepCode) {
        case kPrepDoviUnsupported: return {"error.doviMetadataUnsupported", "doviMetadataUnsupported"};
        case kPrepNoDecoder: return {"error.decoderCreateFailed", "decoderCreate"};
        case kPrepNoStreams: return {"error.noPlayableTrack", "noPlayableTrack"};
        default: break;
    }
    switch (hint) {
        case OpenFailureHint::zeroHead: return {"error.openFailed.zeroHead", "zeroHead"};
        case OpenFailureHint::missingMetadata: return {"error.openFailed.missingMetadata", "missingMetadata"};
        case OpenFailureHint::indexAtTail:
            return {"error.openFailed.indexAtTail", indexWaitKept ? "indexAtTailDownloading" : "indexAtTail"};
        case OpenFailureHint::openFailed: break;
    }
    // Reached by the plain hint and by any value outside the enum.
    return {"error.openFailed", "openFailed"};
}

platform::Error openFailureError(int prepCode, OpenFailureHint hint, bool indexWaitKept) {
    // The row points at string literals, so its pointers stay valid after the call.
    const OpenFailureRow row = openFailureRow(prepCode, hint, indexWaitKept);
    return makeEngineError("QXDemuxerError", prepCode, platform::localizedString(row.descriptionKey), "open",
                           row.diagnosis, true);
}

std::string ffmpegErrorText(int err) {
    char buf[64] = {};
    // For a code it doesn't know, av_strerror still writes a generic text, so the result needs no
    // check.
    av_strerror(err, buf, sizeof buf);
    return buf;
}

platform::Error readWarningError(int ffmpegError, const std::string& operationKey) {
    // The table text is data: it is filled by formatLocalized, never by printf.
    const std::string text = platform::formatLocalized(platform::localizedString("error.operationFailedFmt"),
                                                       platform::localizedString(operationKey),
                                                       ffmpegErrorText(ffmpegError));
    return makeEngineError("QXDemuxerError", ffmpegError, text, "read", "readWarning", false);
}

platform::Error decodeError(int code) {
    if (code == kPrepDoviUnsupported)
        return makeEngineError("QXDecodeError", code, platform::localizedString("error.doviMetadataUnsupported"),
                               "decode", "doviMetadataUnsupported", true);
    // Every other incoming code is dropped and reported as -102.
    return makeEngineError("QXDecodeError", -102, platform::localizedString("error.decodeFailed"), "decode",
                           "decodeFailed", true);
}

}  // namespace qx
