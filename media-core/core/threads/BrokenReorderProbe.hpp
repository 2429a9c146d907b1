// The broken B-frame reorder probe. Some MP4 and QuickTime files carry H.264
// or HEVC with B-frames but no composition time offsets: every packet's
// presentation time equals its decode time, so the pictures come out of the
// decoder in the right order but stamped in decode order, and playback
// stutters. The demux thread suspects such a file after 48 video packets in a
// row whose times are set and equal; this probe tells a broken reorder from a
// legitimate one (a stream without B-frames has equal times by right):
//   1. the declared reorder depth: a private decoder set up from the stream's
//      configuration bytes decodes one early packet; below 1 the file is
//      acquitted at once;
//   2. real B pictures: the file is opened privately (qx::openPrivateInput)
//      and at most 96 packets of its best video stream are decoded, until
//      the first B picture.
// A file with both is reopened by the coordinator at the current position
// with software decoding and the frame times restamped one frame interval
// apart.
//
// Bounded: 8 s for the file part, 96 video packets. The probe also ends as
// soon as its cancellation answers true (the coordinator's stop or next open),
// which libavformat's interrupt callback and the packet loop ask alike.
//
// Threads: any thread; the probe shares nothing but its input (copies).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx {

inline constexpr int kReorderProbeMaxPackets = 96;
inline constexpr std::int64_t kReorderProbeBudgetUs = 8000000;

struct ReorderProbeInput {
    int codecId = 0;                     // AVCodecID of the video stream
    std::vector<std::uint8_t> extradata; // its decoder configuration (may be empty)
    std::vector<std::uint8_t> packet;    // an early key packet of it
    std::string path;
};

struct ReorderProbeVerdict {
    int declaredDepth = -1;     // the decoder's reorder delay after the early packet (-1 failed)
    bool fileOpened = false;
    int packetsDecoded = 0;     // video packets of the file part
    bool bFrameFound = false;
    bool interrupted = false;   // cancelled, or out of time
    // The file needs the software reopen with restamped frame times.
    bool broken() const { return declaredDepth >= 1 && bFrameFound; }
};

// One run of the probe as its starter and the probe's thread share it.
struct ReorderProbeRun {
    std::atomic<bool> cancelled{false};  // the starter: end now, the verdict is not wanted
    std::atomic<bool> finished{false};   // the probe's thread: done, everything closed
};

// Whether a stream can have the broken reorder at all: H.264 or HEVC in the
// MP4 family (MP4 and QuickTime, libavformat's "mov" demuxer), whose
// composition offsets may be missing. Other containers carry presentation
// times of their own (a transport stream's PES times, FLV's composition
// time), so equal times there say nothing about the order.
bool brokenReorderPossible(const std::string& formatName, int codecId);

// Step 1 alone: the declared reorder depth (-1 when any step failed).
int declaredReorderDepth(int codecId, const std::vector<std::uint8_t>& extradata,
                         const std::vector<std::uint8_t>& packet);

// Both steps. cancelled may be empty; budgetUs bounds the file part.
ReorderProbeVerdict probeBrokenReorder(const ReorderProbeInput& input, const std::function<bool()>& cancelled,
                                       std::int64_t budgetUs = kReorderProbeBudgetUs);

}  // namespace qx
