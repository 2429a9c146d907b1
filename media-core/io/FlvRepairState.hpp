// The FLV repairs' state for one open file, kept by the demuxer and reset at
// every open: the walk of the AVC tags (what the configuration records taught
// and how far the tags were judged), the repairs made, and the streams the
// file had when opened, against which phantom streams are counted.
#pragma once

#include <cstdint>

namespace qxresil {

// The first tag of an FLV file: after the 9-byte header and PreviousTagSize0.
inline constexpr std::int64_t kFlvFirstTag = 13;

struct FlvAvcState {
    // The NAL length size of the last valid configuration record, once one was seen.
    std::int32_t nalLengthSize = 0;
    bool nalLengthKnown = false;
    // The tags were judged up to here; only moves forward.
    std::int64_t scannedTo = kFlvFirstTag;
    // Tags the walks examined.
    std::int32_t tagsWalked = 0;
};

struct FlvRepairState {
    FlvAvcState avc;
    // AVC packet-type repairs made, the one at open included.
    int avcRepairs = 0;
    // Streams of the open file after its stream analysis: the ones a later
    // stream-count check does not count as phantoms.
    int streamsAtOpen = 0;
};

}  // namespace qxresil
