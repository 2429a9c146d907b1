// The backward random-access scan: which keyframe shows time T in a container
// without a trustworthy seek index (MPEG transport and program streams, raw
// elementary streams). It seeks by time to a short window before T, reads
// forward through it collecting keyframes, and when the window holds no
// keyframe at or before T looks further back in windows that grow threefold,
// within limits on span, bytes and packets. When everything fails it falls
// back to the first keyframe at the head of the file.
//
// Every length read from the file is bounded by the limits: the scan never
// reads more than the byte and packet limits (half as much again once it has
// a candidate) plus one packet, and the fallback at most 4 MiB and 256
// packets of the stream.
//
// Threads: the caller's; the context belongs to it for the whole call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace qx {

struct QXTsRapLimits {
    std::int64_t maxSpanUs = 30'000'000;  // no window starts earlier than T minus this
    std::int64_t maxBytes = 33'554'432;   // bytes of the backward windows (x1.5 once a candidate exists)
    std::int64_t maxPackets = 4096;       // packets of the stream in the backward windows
};

// Optional packet source in place of av_read_frame.
struct QXTsRapPacketReader {
    // Reads the next packet with at most budget more bytes and reports the
    // bytes it consumed; an FFmpeg result (AVERROR_EOF at the end,
    // AVERROR_EXIT when aborted, another negative value on error).
    std::function<int(AVPacket* packet, std::int64_t budget, std::int64_t& bytesRead)> read;
    // Drops read-ahead state; called before every seek.
    std::function<void()> reset;
};

// One time range the scan read: from the first decoding time seen to the
// last time seen (µs).
struct QXTsRapWindow {
    std::int64_t fromUs = 0;
    std::int64_t toUs = 0;
    bool fromHead = false;  // the window started at byte 0
    bool toEnd = false;     // the window reached the end of the file
};

struct QXTsRapScanResult {
    std::int64_t keyPos = -1;          // byte position of the chosen keyframe; -1 none
    std::int64_t keyTimeUs = INT64_MIN;  // its presentation time; INT64_MIN none
    struct PacketFree {
        void operator()(AVPacket* packet) const;
    };
    std::unique_ptr<AVPacket, PacketFree> keyPacket;  // a reference to it, owned by the result
    bool capped = false;               // a limit or a read error stopped the scan
    bool aborted = false;              // the abort test fired or a read answered AVERROR_EXIT
    bool fromHead = false;             // the key came from the fallback at the head of the file
    bool reachedFloor = false;         // a backward window covered the floor to T
    bool spanExhausted = false;        // the windows reached T minus the span without a keyframe
    std::int64_t bytesRead = 0;        // both phases
    std::int64_t packetsRead = 0;      // packets of the stream in the backward windows
    std::int64_t maxDelayUs = 0;       // largest presentation-minus-decoding difference seen
    std::vector<std::pair<std::int64_t, std::int64_t>> keyframes;  // (pts µs, byte position) in reading order
    std::vector<QXTsRapWindow> windows;
};

// T and the floor in µs on the stream's time line; intervalEstimateUs (may be
// null) sizes the first window and is updated from what the scan saw;
// abortTest (may be null) is asked before every window and packet; reader
// (may be null) replaces av_read_frame. An invalid context or stream gives
// the empty result.
QXTsRapScanResult qxTsRapScanBackward(AVFormatContext* ctx, int streamIndex, std::int64_t targetUs,
                                      std::int64_t floorUs, const QXTsRapLimits& limits,
                                      std::int64_t* intervalEstimateUs, const std::function<bool()>* abortTest,
                                      const QXTsRapPacketReader* reader);

}  // namespace qx
