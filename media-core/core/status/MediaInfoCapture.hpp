// What the media information is built from, taken at an open while the open
// queue still owns the demuxer: the video stream's description, the
// container's name, the first audio track's codec and channels, and the
// audio output's layout (MediaInformation.hpp builds the rows from it).
//
// Threads: a pure function over the caller's values; the preparation calls
// it on the open queue, which owns the demuxer and its format context then.
#pragma once

#include "core/status/MediaInformation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVFormatContext;

namespace qx {

struct StreamInfo;

// The open's facts the capture reads beside the demuxer's streams, copied
// from the preparation's record.
struct MediaInfoCaptureFacts {
    int videoStreamIndex = -1;
    int audioStreamIndex = -1;  // the track first selected; -1 none
    double durationSec = 0;
    bool doviIpt = false;       // the output maps Dolby Vision in IPT
    // The session's audio output plays and its channel mask (0: unknown).
    bool audioActive = false;
    std::uint64_t outputChannelMask = 0;
};

// None without a video stream the format context and the stream table both hold.
// containerFallback: the name when the context's input format has none.
std::optional<MediaInfoInputs> captureMediaInfoInputs(const std::vector<StreamInfo>& streams,
                                                      const AVFormatContext* ctx, const std::string& containerFallback,
                                                      const MediaInfoCaptureFacts& facts);

}  // namespace qx
