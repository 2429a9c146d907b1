// The FLV repairs' state for one open file, kept by the demuxer and reset at
// every open: the walk of the AVC tags (what the configuration records taught
// and how far the tags were judged), the repairs made, and the streams the
// file had when opened, against which phantom streams are counted.
#pragma once

#include <array>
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

// The AVC packet-type check over the bytes the read path hands to the
// demultiplexer, as they arrive: each tag whose first bytes show the check
// has nothing to read or patch in it moves the judged offset on, so a clean
// file's tags are judged without reading them a second time. A tag the check
// has to read further (a configuration record, a payload that does not open
// with a NAL unit) stops it there; the read-time check walks on from there.
struct FlvAvcWatch {
    static constexpr int kHeadBytes = 21;  // tag header, five body bytes, five payload bytes
    std::int64_t next = -1;         // where the tag being gathered starts; -1: stopped
    std::int64_t deliveredTo = -1;  // where the last delivery ended
    std::array<std::uint8_t, kHeadBytes> partial{};
    std::int32_t partialLength = 0;
    std::int32_t judged = 0;  // tags the watch passed (the walks count theirs in FlvAvcState)
};

struct FlvRepairState {
    FlvAvcState avc;
    FlvAvcWatch avcWatch;
    // AVC packet-type repairs made, the one at open included.
    int avcRepairs = 0;
    // Streams of the open file after its stream analysis: the ones a later
    // stream-count check does not count as phantoms.
    int streamsAtOpen = 0;
};

}  // namespace qxresil
