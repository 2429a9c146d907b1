// The errors the engine hands its host: a string domain, an integer code, the
// description looked up in the host bundle's string tables (a missing key
// shows as the key) and exactly three user-info entries besides it: the phase,
// the diagnosis word and whether the failure ended the session.
//
// Pure functions over the host bundle's tables: any thread.
#pragma once

#include "platform/Error.hpp"

#include <cstdint>
#include <string>

namespace qx {

// Preparation return codes besides 0 (prepared) and negative FFmpeg or demuxer errors.
inline constexpr int kPrepNoStreams = -9100;
inline constexpr int kPrepSizelessVideo = -9102;
inline constexpr int kPrepNoDecoder = -9103;
inline constexpr int kPrepOvertaken = -9104;
inline constexpr int kPrepRetryWithoutVideo = -9105;
inline constexpr int kPrepDoviUnsupported = -9106;

// Why a demuxer open failed, as the preparation derives it from the head of the file.
enum class OpenFailureHint : int { openFailed = 0, zeroHead = 1, missingMetadata = 2, indexAtTail = 3 };

platform::Error makeEngineError(const std::string& domain, std::int64_t code, std::string description,
                                const std::string& phase, const std::string& diagnosis, bool terminal);

// A URL that is not a file URL ("QXURLError", -1).
platform::Error urlError();

struct OpenFailureRow {
    const char* descriptionKey;
    const char* diagnosis;
};
// Codes -9106, -9103 and -9100 choose their rows by value, every other code by
// the hint; indexWaitKept picks "indexAtTailDownloading" for hint 3.
OpenFailureRow openFailureRow(int prepCode, OpenFailureHint hint, bool indexWaitKept);
// "QXDemuxerError", the preparation code itself, phase "open", terminal.
platform::Error openFailureError(int prepCode, OpenFailureHint hint, bool indexWaitKept);

// A read warning ("QXDemuxerError", the FFmpeg code, phase "read", not terminal):
// "error.operationFailedFmt" filled with the localized operation and the FFmpeg error text.
platform::Error readWarningError(int ffmpegError, const std::string& operationKey);

// Decode-phase terminal errors ("QXDecodeError"): -9106 Dolby Vision metadata, -102 decode failed.
platform::Error decodeError(int code);

// FFmpeg's text for an error code (64-byte buffer, as FFmpeg's own helpers use).
std::string ffmpegErrorText(int err);

}  // namespace qx
