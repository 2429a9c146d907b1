// The stream table's records: what the player core reads of each stream of the
// open input to choose decoders and describe the media, and the PCR identity of
// an MPEG-TS stream that the transport repairs read.
//
// Plain values: copied freely; built by the demux owner, read by the core.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <string>

namespace qx {

// One stream of the open input, in stream order (the core indexes by stream index).
struct StreamInfo {
    std::int32_t index = -1;
    std::int32_t codecType = -1;  // AVMediaType; -1 when the stream has no codec parameters
    std::int64_t durationUs = 0;  // 0 when unknown
    std::int64_t startUs = 0;     // start minus the timeline origin; 0 when unknown
    double fps = 0;               // video only; 0 when unknown
    std::int32_t width = 0, height = 0;
    std::int32_t sarNum = 1, sarDen = 1;
    std::int64_t bitRate = 0;
    std::string decoderName;      // "" when libavcodec has no decoder for the codec
    std::string decoderLongName;
    AVRational timeBase{0, 1};
    std::int32_t colorPrimaries = 2, colorTransfer = 2, colorSpace = 2, colorRange = 0;
    std::int32_t bitDepth = 8;    // video luma depth; 8 for other streams
    std::uint32_t maxCll = 0, maxFall = 0;
    bool hasDovi = false;
    std::int32_t doviProfile = 0;
    std::int32_t doviCompatId = 0;
    bool hasHdr10Plus = false;
    std::uint8_t quarterTurns = 0, mirrored = 0;
    std::int32_t channels = 0;
    std::string channelLayout;    // at most 63 characters; empty when none
    std::string language;
    std::string title;
    bool textSubtitle = false;
};

// The PCR identity of one stream of an MPEG-TS program (16 bytes).
struct TsPcrIdentity {
    std::int32_t streamIndex = -1;
    std::int32_t pcrPid = -1;
    std::int32_t pmtPid = -1;
    std::int32_t pmtVersion = -1;
};

}  // namespace qx
